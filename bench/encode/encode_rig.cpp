#include "encode_rig.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

extern "C" {
#include <libavutil/mem.h>
}

#include "encoder/encoder_private.h"
#include "scripted/scripted_kernel.h"
#include "velostra/velostra.h"

SCRIPTED_HOST_EXPORT ScriptedKernel velostra_cuda_script;
SCRIPTED_HOST_EXPORT ScriptedKernel velostra_nvenc_script;
ScriptedKernel velostra_cuda_script;
ScriptedKernel velostra_nvenc_script;

namespace bench {

namespace {
uint8_t packet[kPacketSize];
}

void prepare() {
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

Session::~Session() {
    if (ctx_ != nullptr) {
        avcodec_close(ctx_);
        av_free(ctx_);
    }
    avpicture_free(&picture_);
    av_free(output_);
}

void Session::copy_as_encode_does() {
    memcpy(encoder_private(ctx_)->frameBuffer, picture_.data[0], kPictureBytes);
    memcpy(output_, packet, kPacketSize);
}

bool Session::open(const char *codecName) {
    codec_ = avcodec_find_encoder_by_name(codecName);
    if (codec_ == nullptr) {
        fprintf(stderr, "no encoder named %s\n", codecName);
        return false;
    }
    ctx_ = avcodec_alloc_context3(codec_);
    output_ = static_cast<uint8_t *>(av_malloc(kOutputSize));
    if (ctx_ == nullptr || output_ == nullptr ||
        avpicture_alloc(&picture_, PIX_FMT_YUV420P, kWidth, kHeight) < 0) {
        fprintf(stderr, "out of memory for a %s session\n", codecName);
        return false;
    }
    ctx_->width = kWidth;
    ctx_->height = kHeight;
    ctx_->pix_fmt = PIX_FMT_YUV420P;
    ctx_->time_base = AVRational{1, 25};
    int opened = avcodec_open2(ctx_, codec_, nullptr);
    if (opened < 0) {
        fprintf(stderr, "%s did not open: %d\n", codecName, opened);
        av_free(ctx_);
        ctx_ = nullptr;
        return false;
    }
    for (int i = 0; i < kPictureBytes; ++i) picture_.data[0][i] = static_cast<uint8_t>(i * 13);
    avcodec_get_frame_defaults(&frame_);
    for (int plane = 0; plane < 4; ++plane) {
        frame_.data[plane] = picture_.data[plane];
        frame_.linesize[plane] = picture_.linesize[plane];
    }
    return true;
}

}  // namespace bench
