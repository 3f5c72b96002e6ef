#include "encoder.h"

#include <string.h>

#include <memory>
#include <new>

#include "fraction.h"
#include "picture_copy.h"

namespace nvidia {

namespace {

constexpr uint32_t kConstantQp = 23;  // x264's default rate factor, as the quality of a bit rate of 0

std::string knob(const char *name, const char *fallback) {
    const std::string value = knob_value(name);
    return !value.empty() ? value : fallback;
}

bool preset_guid(const std::string &name, GUID *guid) {
    static const GUID *const presets[] = {&NV_ENC_PRESET_P1_GUID, &NV_ENC_PRESET_P2_GUID, &NV_ENC_PRESET_P3_GUID,
                                          &NV_ENC_PRESET_P4_GUID, &NV_ENC_PRESET_P5_GUID, &NV_ENC_PRESET_P6_GUID,
                                          &NV_ENC_PRESET_P7_GUID};
    if (name.size() != 2 || (name[0] != 'p' && name[0] != 'P') || name[1] < '1' || name[1] > '7') return false;
    *guid = *presets[name[1] - '1'];
    return true;
}

bool tuning_info(const std::string &name, NV_ENC_TUNING_INFO *tuning) {
    if (name == "ll") *tuning = NV_ENC_TUNING_INFO_LOW_LATENCY;
    else if (name == "ull") *tuning = NV_ENC_TUNING_INFO_ULTRA_LOW_LATENCY;
    else return false;
    return true;
}

int32_t picture_type(NV_ENC_PIC_TYPE type) {
    switch (type) {
        case NV_ENC_PIC_TYPE_IDR:
        case NV_ENC_PIC_TYPE_I:
            return 1;
        case NV_ENC_PIC_TYPE_P:
        case NV_ENC_PIC_TYPE_NONREF_P:
        case NV_ENC_PIC_TYPE_INTRA_REFRESH:
            return 2;
        case NV_ENC_PIC_TYPE_B:
        case NV_ENC_PIC_TYPE_BI:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

bool display_aspect(double aspect, uint32_t *num, uint32_t *den) {
    long n, d;
    if (!nearest_fraction16(aspect, &n, &d)) return false;
    *num = static_cast<uint32_t>(n);
    *den = static_cast<uint32_t>(d);
    return true;
}

void copy_picture(const uint8_t *picture, int32_t width, int32_t height, NV_ENC_BUFFER_FORMAT format, uint8_t *target,
                  uint32_t pitch) {
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    if (format == NV_ENC_BUFFER_FORMAT_NV12) {
        picture::copy_nv12(picture, w, h, target, pitch);
        return;
    }
    // IYUV: the header gives one pitch; the chroma planes lie at half of it, as planar
    // 4:2:0 buffers do.
    picture::copy_planar(picture, w, h, target, pitch, pitch / 2);
}

Encoder *Encoder::create() noexcept {
    try {
        std::unique_ptr<Encoder> encoder(new Encoder);
        encoder->presetKnob_ = knob("VELOSTRA_NVENC_PRESET", "p4");
        encoder->tuningKnob_ = knob("VELOSTRA_NVENC_TUNING", "ll");
        encoder->deviceKnob_ = knob_value("VELOSTRA_NVENC_DEVICE");
        return encoder.release();
    } catch (...) {
        return nullptr;
    }
}

Encoder::~Encoder() {
    auto job = [this] { release(); };
    thread_.run(job);
    thread_.stop();
}

bool Encoder::configure(const Settings &settings) noexcept {
    std::string why;
    if (!thread_.start(why)) return refuse(kEntryNames.SetParameters, why);
    bool ok = false;
    auto job = [&] {
        release();
        try {
            ok = open(settings);
        } catch (...) {
            say(kEntryNames.SetParameters, "out of memory");
        }
        if (!ok) release();
    };
    thread_.run(job);
    return ok;
}

bool Encoder::open(const Settings &s) {
    const char *entry = kEntryNames.SetParameters;
    GUID preset;
    NV_ENC_TUNING_INFO tuning;
    if (!preset_guid(presetKnob_, &preset))
        return refuse(entry, "VELOSTRA_NVENC_PRESET \"" + presetKnob_ + "\" is none of p1 to p7");
    if (!tuning_info(tuningKnob_, &tuning))
        return refuse(entry, "VELOSTRA_NVENC_TUNING \"" + tuningKnob_ + "\" is neither ll nor ull");
    int device = -1;
    if (!device_number(deviceKnob_, &device))
        return refuse(entry, "VELOSTRA_NVENC_DEVICE \"" + deviceKnob_ + "\" is no device number");
    if (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0 || s.frameRate <= 0 ||
        s.keyIntervalSec <= 0 || s.bitRate < 0) {
        return refuse(entry, "refused " + std::to_string(s.width) + "x" + std::to_string(s.height) + " at " +
                                 std::to_string(s.frameRate) + " pictures per second, keys every " +
                                 std::to_string(s.keyIntervalSec) + " s, " + std::to_string(s.bitRate) +
                                 " bit/s: sizes must be even and above 0, rate and key interval above 0, bit rate "
                                 "not negative");
    }

    std::string why;
    int opened = 0;
    if (!driver_.load(why) || !open_device(driver_, device, &context_, &session_, &opened, why))
        return refuse(entry, why);
    current_ = true;
    Calls call{driver_, why, session_};
    const NV_ENCODE_API_FUNCTION_LIST &nv = driver_.nv;

    int caps[4] = {};
    const NV_ENC_CAPS queries[4] = {NV_ENC_CAPS_WIDTH_MIN, NV_ENC_CAPS_HEIGHT_MIN, NV_ENC_CAPS_WIDTH_MAX,
                                    NV_ENC_CAPS_HEIGHT_MAX};
    for (int i = 0; i < 4; ++i) {
        NV_ENC_CAPS_PARAM query{};
        query.version = NV_ENC_CAPS_PARAM_VER;
        query.capsToQuery = queries[i];
        if (!call.nv(nv.nvEncGetEncodeCaps(session_, NV_ENC_CODEC_H264_GUID, &query, &caps[i]), "nvEncGetEncodeCaps"))
            return refuse(entry, why);
    }
    if (s.width < caps[0] || s.height < caps[1] || s.width > caps[2] || s.height > caps[3]) {
        return refuse(entry, "the device encodes sizes from " + std::to_string(caps[0]) + "x" +
                                 std::to_string(caps[1]) + " to " + std::to_string(caps[2]) + "x" +
                                 std::to_string(caps[3]) + ", not " + std::to_string(s.width) + "x" +
                                 std::to_string(s.height));
    }
    if (!input_format(driver_, session_, &format_, why)) return refuse(entry, why);

    auto presetConfig = std::make_unique<NV_ENC_PRESET_CONFIG>();
    *presetConfig = NV_ENC_PRESET_CONFIG{};
    presetConfig->version = NV_ENC_PRESET_CONFIG_VER;
    presetConfig->presetCfg.version = NV_ENC_CONFIG_VER;
    if (!call.nv(nv.nvEncGetEncodePresetConfigEx(session_, NV_ENC_CODEC_H264_GUID, preset, tuning, presetConfig.get()),
                 "nvEncGetEncodePresetConfigEx"))
        return refuse(entry, why);
    NV_ENC_CONFIG &config = presetConfig->presetCfg;
    config.version = NV_ENC_CONFIG_VER;
    const int64_t gop = static_cast<int64_t>(s.keyIntervalSec) * s.frameRate;
    config.gopLength = gop < NVENC_INFINITE_GOPLENGTH ? static_cast<uint32_t>(gop) : NVENC_INFINITE_GOPLENGTH;
    config.frameIntervalP = 1;  // no B pictures: every picture comes back from its own push
    NV_ENC_RC_PARAMS &rc = config.rcParams;
    if (s.bitRate > 0) {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CBR;
        rc.averageBitRate = static_cast<uint32_t>(s.bitRate);
        rc.maxBitRate = static_cast<uint32_t>(s.bitRate);
    } else {
        rc.rateControlMode = NV_ENC_PARAMS_RC_CONSTQP;
        rc.averageBitRate = rc.maxBitRate = 0;
        rc.constQP = {kConstantQp, kConstantQp, kConstantQp};
    }
    rc.zeroReorderDelay = 1;
    NV_ENC_CONFIG_H264 &h264 = config.encodeCodecConfig.h264Config;
    h264.idrPeriod = config.gopLength;
    h264.repeatSPSPPS = 1;  // streams without global headers must decode on their own
    h264.disableSPSPPS = 0;

    auto init = std::make_unique<NV_ENC_INITIALIZE_PARAMS>();
    *init = NV_ENC_INITIALIZE_PARAMS{};
    init->version = NV_ENC_INITIALIZE_PARAMS_VER;
    init->encodeGUID = NV_ENC_CODEC_H264_GUID;
    init->presetGUID = preset;
    init->tuningInfo = tuning;
    init->encodeWidth = static_cast<uint32_t>(s.width);
    init->encodeHeight = static_cast<uint32_t>(s.height);
    uint32_t darWidth = 0, darHeight = 0;
    if (display_aspect(s.aspect, &darWidth, &darHeight)) {
        init->darWidth = darWidth;
        init->darHeight = darHeight;
    }
    init->frameRateNum = static_cast<uint32_t>(s.frameRate);
    init->frameRateDen = 1;
    init->enableEncodeAsync = 0;
    init->enablePTD = 1;
    init->encodeConfig = &config;
    if (!call.nv(nv.nvEncInitializeEncoder(session_, init.get()), "nvEncInitializeEncoder")) return refuse(entry, why);
    initialised_ = true;

    NV_ENC_CREATE_INPUT_BUFFER input{};
    input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
    input.width = static_cast<uint32_t>(s.width);
    input.height = static_cast<uint32_t>(s.height);
    input.bufferFmt = format_;
    if (!call.nv(nv.nvEncCreateInputBuffer(session_, &input), "nvEncCreateInputBuffer")) return refuse(entry, why);
    input_ = input.inputBuffer;
    NV_ENC_CREATE_BITSTREAM_BUFFER bitstream{};
    bitstream.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
    if (!call.nv(nv.nvEncCreateBitstreamBuffer(session_, &bitstream), "nvEncCreateBitstreamBuffer"))
        return refuse(entry, why);
    bitstream_ = bitstream.bitstreamBuffer;
    CUcontext popped = nullptr;
    current_ = false;
    if (!call.cu(driver_.cu.cuCtxPopCurrent_v2(&popped), "cuCtxPopCurrent_v2")) return refuse(entry, why);
    width_ = s.width;
    height_ = s.height;
    return true;
}

void Encoder::release() noexcept {
    if (context_ != nullptr) {
        const NV_ENCODE_API_FUNCTION_LIST &nv = driver_.nv;
        {
            CurrentContext current(driver_, context_, current_);
            if (session_ != nullptr) {
                if (initialised_) {
                    // The header asks for a flush before anything is freed; nothing is pending
                    // without B pictures, so its answer changes nothing here.
                    NV_ENC_PIC_PARAMS *flush = new (std::nothrow) NV_ENC_PIC_PARAMS();
                    if (flush != nullptr) {
                        flush->version = NV_ENC_PIC_PARAMS_VER;
                        flush->encodePicFlags = NV_ENC_PIC_FLAG_EOS;
                        nv.nvEncEncodePicture(session_, flush);
                        delete flush;
                    }
                }
                if (input_ != nullptr) nv.nvEncDestroyInputBuffer(session_, input_);
                if (bitstream_ != nullptr) nv.nvEncDestroyBitstreamBuffer(session_, bitstream_);
                nv.nvEncDestroyEncoder(session_);
            }
        }
        driver_.cu.cuCtxDestroy_v2(context_);
    }
    context_ = nullptr;
    session_ = nullptr;
    input_ = nullptr;
    bitstream_ = nullptr;
    initialised_ = current_ = false;
    format_ = NV_ENC_BUFFER_FORMAT_UNDEFINED;
    width_ = height_ = 0;
}

bool Encoder::headers(const uint8_t **data, int32_t *size) noexcept {
    const char *entry = kEntryNames.GetExtensionData;
    if (bitstream_ == nullptr || data == nullptr || size == nullptr)
        return refuse(entry, "no encoder: its parameters were never accepted");
    std::string why;
    bool ok = false;
    auto job = [&] { ok = fetch_headers(why); };
    thread_.run(job);
    if (!ok) return refuse(entry, why);
    *data = headers_.data();
    *size = static_cast<int32_t>(headers_.size());
    return true;
}

bool Encoder::fetch_headers(std::string &why) {
    CurrentContext current(driver_, context_);
    if (!current.pushed(why)) return false;
    uint8_t buffer[NV_MAX_SEQ_HDR_LEN];
    uint32_t length = 0;
    NV_ENC_SEQUENCE_PARAM_PAYLOAD payload{};
    payload.version = NV_ENC_SEQUENCE_PARAM_PAYLOAD_VER;
    payload.inBufferSize = sizeof buffer;
    payload.spsppsBuffer = buffer;
    payload.outSPSPPSPayloadSize = &length;
    Calls call{driver_, why, session_};
    bool ok = call.nv(driver_.nv.nvEncGetSequenceParams(session_, &payload), "nvEncGetSequenceParams");
    if (ok && (length == 0 || length > sizeof buffer)) {
        why = "nvEncGetSequenceParams gave " + std::to_string(length) + " bytes";
        ok = false;
    }
    if (ok) {
        try {
            headers_.assign(buffer, buffer + length);
        } catch (...) {
            why = "out of memory";
            ok = false;
        }
    }
    return current.pop(ok, why);
}

bool Encoder::push(const uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) noexcept {
    const char *entry = kEntryNames.PushFrame;
    if (bitstream_ == nullptr || picture == nullptr || packet == nullptr)
        return refuse(entry, bitstream_ == nullptr ? "no encoder: its parameters were never accepted" : "no picture");
    const int64_t expected = static_cast<int64_t>(width_) * height_ * 3 / 2;
    if (size != expected) {
        return refuse(entry, "a picture of " + std::to_string(size) + " bytes, not the " + std::to_string(expected) +
                                 " of " + std::to_string(width_) + "x" + std::to_string(height_));
    }
    bool ok = false;
    auto job = [&] { ok = push_current(picture, timeStamp, packet); };
    thread_.run(job);
    return ok;
}

// With the context current around the encode; says why on any failure. A failure that
// throws writes no line.
bool Encoder::push_current(const uint8_t *picture, int32_t timeStamp, Packet *packet) {
    std::string why;
    CurrentContext current(driver_, context_);
    bool ok = current.pushed(why);
    if (ok) {
        try {
            ok = encode(picture, timeStamp, packet, why);
        } catch (...) {
            return false;
        }
        ok = current.pop(ok, why);
    }
    return ok || refuse(kEntryNames.PushFrame, why);
}

// Lock, copy, unlock, encode, lock the bitstream, copy it out, unlock: each failure gives
// why and leaves nothing locked that the driver let us unlock.
bool Encoder::encode(const uint8_t *picture, int32_t timeStamp, Packet *packet, std::string &why) {
    const NV_ENCODE_API_FUNCTION_LIST &nv = driver_.nv;
    Calls call{driver_, why, session_};

    NV_ENC_LOCK_INPUT_BUFFER lock{};
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = input_;
    if (!call.nv(nv.nvEncLockInputBuffer(session_, &lock), "nvEncLockInputBuffer")) return false;
    bool ok = true;
    if (lock.bufferDataPtr == nullptr || lock.pitch < static_cast<uint32_t>(width_)) {
        why = "nvEncLockInputBuffer gave a pitch of " + std::to_string(lock.pitch) + " for a width of " +
              std::to_string(width_);
        ok = false;
    } else {
        copy_picture(picture, width_, height_, format_, static_cast<uint8_t *>(lock.bufferDataPtr), lock.pitch);
    }
    const uint32_t pitch = lock.pitch;
    std::string unlockWhy;
    Calls unlockCall{driver_, unlockWhy, session_};
    if (!unlockCall.nv(nv.nvEncUnlockInputBuffer(session_, input_), "nvEncUnlockInputBuffer") && ok) {
        why = unlockWhy;
        ok = false;
    }
    if (!ok) return false;

    auto params = std::make_unique<NV_ENC_PIC_PARAMS>();
    *params = NV_ENC_PIC_PARAMS{};
    params->version = NV_ENC_PIC_PARAMS_VER;
    params->inputWidth = static_cast<uint32_t>(width_);
    params->inputHeight = static_cast<uint32_t>(height_);
    params->inputPitch = pitch;
    params->inputBuffer = input_;
    params->outputBitstream = bitstream_;
    params->bufferFmt = format_;
    params->pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
    params->inputTimeStamp = static_cast<uint64_t>(static_cast<int64_t>(timeStamp));
    if (!call.nv(nv.nvEncEncodePicture(session_, params.get()), "nvEncEncodePicture")) return false;

    NV_ENC_LOCK_BITSTREAM out{};
    out.version = NV_ENC_LOCK_BITSTREAM_VER;
    out.outputBitstream = bitstream_;
    if (!call.nv(nv.nvEncLockBitstream(session_, &out), "nvEncLockBitstream")) return false;
    const uint8_t *bytes = static_cast<const uint8_t *>(out.bitstreamBufferPtr);
    if (out.bitstreamSizeInBytes > INT32_MAX || (out.bitstreamSizeInBytes > 0 && bytes == nullptr)) {
        why = "nvEncLockBitstream gave " + std::to_string(out.bitstreamSizeInBytes) + " bytes at " +
              (bytes == nullptr ? "no address" : "an address");
        ok = false;
    } else {
        try {
            packet_.assign(bytes, bytes + out.bitstreamSizeInBytes);
        } catch (...) {
            why = "out of memory";
            ok = false;
        }
    }
    const NV_ENC_PIC_TYPE type = out.pictureType;
    if (!unlockCall.nv(nv.nvEncUnlockBitstream(session_, bitstream_), "nvEncUnlockBitstream") && ok) {
        why = unlockWhy;
        ok = false;
    }
    if (!ok) return false;
    packet->data = packet_.data();
    packet->size = static_cast<int32_t>(packet_.size());
    packet->picType = picture_type(type);
    return true;
}

}  // namespace nvidia
