// One NVENC H.264 session on a CUDA context behind both kernel contracts: synchronous, no
// B pictures, every push answered by its own picture, every driver call of the session on
// the encoder's own thread. Each failing driver call refuses the step it belongs to and says
// why in one line on the debugger output channel.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "device.h"
#include "encoder_entries.h"
#include "session_thread.h"

namespace nvidia {

using Settings = kernel::Settings;
using Packet = kernel::Packet;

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
    // These run on the session's thread.
    bool open(const Settings &settings);
    bool fetch_headers(std::string &why);
    bool push_current(const uint8_t *picture, int32_t timeStamp, Packet *packet);
    bool encode(const uint8_t *picture, int32_t timeStamp, Packet *packet, std::string &why);
    void release() noexcept;

    std::string presetKnob_;
    std::string tuningKnob_;
    std::string deviceKnob_;
    Driver driver_;
    SessionThread thread_;
    CUcontext context_ = nullptr;
    void *session_ = nullptr;
    NV_ENC_INPUT_PTR input_ = nullptr;
    NV_ENC_OUTPUT_PTR bitstream_ = nullptr;
    bool initialised_ = false;
    bool current_ = false;  // the context is current on the session thread (during configure)
    NV_ENC_BUFFER_FORMAT format_ = NV_ENC_BUFFER_FORMAT_UNDEFINED;  // NV12 or IYUV
    int32_t width_ = 0;
    int32_t height_ = 0;
    std::vector<uint8_t> headers_;
    std::vector<uint8_t> packet_;
};

// The display aspect ratio as a fraction within 16 bits; false when there is none worth
// writing (0, negative, not finite, or beyond what 16 bits hold).
bool display_aspect(double aspect, uint32_t *num, uint32_t *den);

// Copies a planar 4:2:0 picture of even size into a locked input buffer of the given pitch:
// luma rows, then for NV12 height / 2 rows of U and V interleaved at the same pitch, for IYUV
// a U and then a V plane of height / 2 rows each at half the pitch.
void copy_picture(const uint8_t *picture, int32_t width, int32_t height, NV_ENC_BUFFER_FORMAT format, uint8_t *target,
                  uint32_t pitch);

}  // namespace nvidia
