#include "encoder.h"

#include <math.h>
#include <stdlib.h>

#include <memory>

extern "C" {
#include <x264.h>
}

#include "fraction.h"

namespace x264 {
namespace {

constexpr int kMaxThreads = 128;  // x264's own ceiling
constexpr int kQualityRf = 23;    // x264's default constant rate factor
constexpr int kMaxSide = 16384;

std::string knob(const char *name, const char *fallback) {
    const char *value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : fallback;
}

// The module cannot ask for delayed packets, so zero latency is always part of the tune.
std::string with_zero_latency(const std::string &tune) {
    const char *delimiters = ",./-+";  // how x264 splits a tune list
    size_t start = 0;
    while (start <= tune.size()) {
        size_t end = tune.find_first_of(delimiters, start);
        if (end == std::string::npos) end = tune.size();
        if (tune.compare(start, end - start, "zerolatency") == 0) return tune;
        start = end + 1;
    }
    return tune + ",zerolatency";
}

bool parse_threads(const std::string &text, int *threads) {
    if (text.empty() || text.size() > 3) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > kMaxThreads) return false;
    *threads = value;
    return true;
}

int32_t picture_type(int x264Type) {
    switch (x264Type) {
        case X264_TYPE_IDR:
        case X264_TYPE_I:
        case X264_TYPE_KEYFRAME:
            return 1;
        case X264_TYPE_P:
            return 2;
        case X264_TYPE_B:
        case X264_TYPE_BREF:
            return 3;
        default:
            return 0;
    }
}

}  // namespace

bool sample_aspect(double aspect, int32_t width, int32_t height, int *num, int *den) {
    if (width <= 0 || height <= 0) return false;
    long n, d;
    if (!nearest_fraction16(aspect * height / width, &n, &d)) return false;
    *num = static_cast<int>(n);
    *den = static_cast<int>(d);
    return true;
}

Encoder *Encoder::create() noexcept {
    try {
        std::unique_ptr<Encoder> encoder(new Encoder);
        encoder->preset_ = knob("VELOSTRA_X264_PRESET", "veryfast");
        encoder->tune_ = with_zero_latency(knob("VELOSTRA_X264_TUNE", "zerolatency"));
        encoder->threads_ = knob("VELOSTRA_X264_THREADS", "0");
        return encoder.release();
    } catch (...) {
        return nullptr;
    }
}

Encoder::~Encoder() { release(); }

void Encoder::release() noexcept {
    if (x264_ != nullptr) x264_encoder_close(x264_);
    x264_ = nullptr;
    width_ = height_ = 0;
    headers_.clear();
}

bool Encoder::configure(const Settings &s) noexcept {
    release();
    if (s.width <= 0 || s.height <= 0 || s.width % 2 != 0 || s.height % 2 != 0) return false;
    // x264's own limit, checked here because a failed x264_encoder_open leaks inside x264.
    if (s.width > kMaxSide || s.height > kMaxSide) return false;
    if (s.frameRate <= 0 || s.keyIntervalSec <= 0 || s.bitRate < 0) return false;
    int threads = 0;
    if (!parse_threads(threads_, &threads)) return false;

    x264_param_t param;
    if (x264_param_default_preset(&param, preset_.c_str(), tune_.c_str()) < 0) return false;
    param.i_log_level = X264_LOG_WARNING;
    param.i_threads = threads;
    param.i_width = s.width;
    param.i_height = s.height;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = static_cast<uint32_t>(s.frameRate);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = static_cast<uint32_t>(s.frameRate);
    const int64_t keyint = static_cast<int64_t>(s.keyIntervalSec) * s.frameRate;
    param.i_keyint_max = keyint < X264_KEYINT_MAX_INFINITE ? static_cast<int>(keyint)
                                                          : X264_KEYINT_MAX_INFINITE;
    param.b_annexb = 1;
    param.b_repeat_headers = 1;  // streams without global headers must decode on their own
    param.analyse.b_psnr = 0;
    param.analyse.b_ssim = 0;
    if (s.bitRate > 0) {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = s.bitRate / 1000 > 0 ? s.bitRate / 1000 : 1;  // kbit/s
    } else {
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant = kQualityRf;
    }
    int sarNum = 0, sarDen = 0;
    if (sample_aspect(s.aspect, s.width, s.height, &sarNum, &sarDen)) {
        param.vui.i_sar_width = sarNum;
        param.vui.i_sar_height = sarDen;
    }

    x264_ = x264_encoder_open(&param);
    if (x264_ == nullptr) return false;
    width_ = s.width;
    height_ = s.height;
    // Every picture must come back from the push that brought it.
    if (x264_encoder_maximum_delayed_frames(x264_) != 0) {
        release();
        return false;
    }

    x264_nal_t *nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(x264_, &nals, &count) < 0) {
        release();
        return false;
    }
    try {
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
            headers_.insert(headers_.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
        }
    } catch (...) {
        release();
        return false;
    }
    return !headers_.empty();
}

bool Encoder::headers(const uint8_t **data, int32_t *size) const noexcept {
    if (x264_ == nullptr || data == nullptr || size == nullptr) return false;
    *data = headers_.data();
    *size = static_cast<int32_t>(headers_.size());
    return true;
}

bool Encoder::push(uint8_t *picture, int32_t size, int32_t timeStamp, Packet *packet) noexcept {
    if (x264_ == nullptr || picture == nullptr || packet == nullptr) return false;
    const int32_t lumaSize = width_ * height_;
    if (size != lumaSize * 3 / 2) return false;

    // x264 copies the planes into its own frame inside the call: no copy of ours.
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = picture;
    in.img.plane[1] = picture + lumaSize;
    in.img.plane[2] = picture + lumaSize + lumaSize / 4;
    in.img.i_stride[0] = width_;
    in.img.i_stride[1] = in.img.i_stride[2] = width_ / 2;
    in.i_pts = timeStamp;

    x264_picture_t out;
    x264_nal_t *nals = nullptr;
    int count = 0;
    const int bytes = x264_encoder_encode(x264_, &nals, &count, &in, &out);
    if (bytes < 0) return false;
    *packet = Packet{nullptr, 0, 0, 0};
    if (bytes == 0 || count == 0) return true;
    packet->data = nals[0].p_payload;
    packet->size = bytes;
    packet->picType = picture_type(out.i_type);
    packet->dts = static_cast<int32_t>(out.i_dts);
    return true;
}

}  // namespace x264
