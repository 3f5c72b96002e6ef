/*
 * Sets up the encoder sessions that get measured, with kernels scripted to return one fixed
 * packet. prepare() has to run before Session::open(), which looks the codec up by name, and
 * open() must succeed before the copies or encode calls, since they dereference encoder_.
 */
#include "encode_rig.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "encoder/encoder_private.h"
#include "scripted/scripted_kernel.h"
#include "velostra/velostra.h"

// These declarations come first so that the plain definitions below take on their linkage.
SCRIPTED_HOST_EXPORT ScriptedKernel velostra_cuda_script;
SCRIPTED_HOST_EXPORT ScriptedKernel velostra_nvenc_script;
ScriptedKernel velostra_cuda_script;
ScriptedKernel velostra_nvenc_script;

namespace bench {

namespace {
uint8_t packet[kPacketSize];
}

void prepare() {
    // The cast wraps modulo 256: byte 36 is 253, byte 37 is 260 - 256 = 4.
    for (int i = 0; i < kPacketSize; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 1);
    for (ScriptedKernel *script : {&velostra_cuda_script, &velostra_nvenc_script}) {
        *script = ScriptedKernel();
        script->packetSize = kPacketSize;
        script->packetData = packet;
        script->picType = 1;
    }
    register_cuda_codec();
    register_nvenc_codec();
}

void Session::copy_as_encode_does() {
    memcpy(encoder_private(encoder_->ctx())->frameBuffer, encoder_->picture(), kPictureBytes);
    memcpy(encoder_->output(), packet, kPacketSize);
}

bool Session::open(const char *codecName) {
    // Replaces any earlier encoder, and stays set even when a check below returns false.
    encoder_ = std::make_unique<test::HostEncoder>(codecName, kWidth, kHeight, kOutputSize);
    if (encoder_->codec() == nullptr) {
        fprintf(stderr, "no encoder named %s\n", codecName);
        return false;
    }
    if (!encoder_->allocated()) {
        fprintf(stderr, "out of memory for a %s session\n", codecName);
        return false;
    }
    int opened = encoder_->open();
    if (opened < 0) {
        fprintf(stderr, "%s did not open: %d\n", codecName, opened);
        return false;
    }
    for (int i = 0; i < kPictureBytes; ++i) encoder_->picture()[i] = static_cast<uint8_t>(i * 13);
    return true;
}

}  // namespace bench
