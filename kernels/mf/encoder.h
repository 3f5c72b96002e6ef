// One H.264 encoder MFT behind both kernel contracts. Every COM and Media Foundation call of
// an encoder runs on a thread the encoder owns, initialised as COM's multithreaded apartment
// (with mfplat loaded and MFStartup called there, balanced at close): a host's own threads,
// single-threaded COM ones included, are never initialised or changed. Each failing call
// refuses the step it belongs to and says why in one line on the debugger output channel.
#pragma once

#include <stdint.h>

#include <string>

#include "choice.h"
#include "encoder_entries.h"
#include "library.h"
#include "nvidia/session_thread.h"
#include "session.h"

namespace mf {

using Packet = kernel::Packet;

// The COM thread's Media Foundation: COM in the multithreaded apartment, mfplat loaded and
// started; taken on that thread by start() and given back by stop().
class Platform {
public:
    bool start(std::string &why);
    void stop() noexcept;
    const Library &library() const { return library_; }

private:
    Library library_;
    bool com_ = false;
    bool started_ = false;
};

class Encoder {
public:
    // Reads the kernel's knobs from the environment; null when memory ran out.
    static Encoder *create() noexcept;
    ~Encoder();

    bool configure(const Settings &settings) noexcept;
    bool headers(const uint8_t **data, int32_t *size) noexcept;
    bool push(const uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) noexcept;

private:
    Encoder() = default;

    std::string choiceKnob_;
    std::string pictureMsKnob_;
    nvidia::SessionThread thread_;
    Platform platform_;  // on the thread
    Session session_;    // on the thread
    bool opened_ = false;
    bool failed_ = false;  // a picture failed and the MFT was shut down
};

// SupportEncode: 1 when an encoder MFT that VELOSTRA_MF_ENCODER allows opens for a 640x480
// stream at 25 pictures per second (its headers included), 0 otherwise; leaves nothing open.
int32_t support_encode() noexcept;

}  // namespace mf
