// One encoder MFT, chosen, set up and driven: everything here runs on the encoder's own COM
// thread (multithreaded apartment), which encoder.cpp owns. Each failing call gives its words
// in why and leaves the session as it was before open (close() gives back all it took).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "choice.h"
#include "encoder_entries.h"
#include "library.h"

namespace mf {

using Settings = kernel::Settings;

// A COM reference that releases itself.
template <typename T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    Com(Com &&other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Com &operator=(Com &&other) noexcept {
        if (this != &other) {
            reset();
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T **out() {
        reset();
        return &p_;
    }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() noexcept {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T *p_ = nullptr;
};

class EventWaiter;

// One encoder MFT found by MFTEnumEx.
struct Candidate {
    Com<IMFActivate> activate;
    ClassId id;
    std::string name;  // "{CLSID} (friendly name), hardware"
    bool hardware = false;
    bool async = false;  // registered as async (every hardware MFT is)
};

// Every encoder MFT that gives H.264 and (where its registration says) takes NV12, I420 or
// IYUV, as choice allows: async (hardware) ones first, then sync ones, each once.
bool find_encoders(const Library &library, const Choice &choice, std::vector<Candidate> *found, std::string &why);

class Session {
public:
    Session() = default;
    ~Session() { close(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Tries each encoder choice allows until one activates and takes the types; then starts
    // the stream, priming it for its headers where the MFT gives none. why names each MFT
    // passed over and the reason.
    bool open(const Library &library, const Choice &choice, uint32_t pictureMs, const Settings &settings,
              std::string &why);
    bool opened() const { return mft_.get() != nullptr; }
    const std::vector<uint8_t> &headers() const { return headers_; }
    int64_t picture_bytes() const { return static_cast<int64_t>(width_) * height_ * 3 / 2; }
    std::string size_text() const { return std::to_string(width_) + "x" + std::to_string(height_); }
    // The name of the MFT in use.
    const std::string &name() const { return name_; }

    // One picture (packed planar 4:2:0 of the opened size) in, its coded picture out in
    // packet(); picType 1 for a key picture, else 2.
    bool encode(const uint8_t *picture, std::string &why);
    const std::vector<uint8_t> &packet() const { return packet_; }
    int32_t picture_type() const { return key_ ? 1 : 2; }

    void close() noexcept;

private:
    bool open_one(Candidate &candidate, const Settings &settings, std::string &why);
    bool set_codec_values(const Settings &settings, std::string &why);
    bool set_types(const Settings &settings, std::string &why);
    bool output_type(const Settings &settings, uint32_t profile, Com<IMFMediaType> *type, std::string &why);
    bool input_type(const Settings &settings, const GUID &subtype, Com<IMFMediaType> *type, std::string &why);
    bool choose_input(GUID *subtype, std::string &why);
    bool read_sequence_header(std::string &why);
    bool stream_info(std::string &why);
    bool prime(std::string &why);
    bool push_sample(const uint8_t *picture, std::string &why);
    bool drive_sync(IMFSample *sample, std::string &why);
    bool drive_async(IMFSample *sample, std::string &why);
    // One ProcessOutput: *got tells whether a coded picture came (appended to packet_);
    // false with why on failure. *needMore when the MFT asks for input instead.
    bool pull(bool *got, bool *needMore, std::string &why);
    bool renegotiate(std::string &why);
    bool set_value(const GUID &property, const char *name, uint32_t value, bool *supported, std::string &why,
                   VARTYPE type = VT_UI4);

    const Library *library_ = nullptr;
    uint32_t pictureMs_ = kDefaultPictureMs;
    Com<IMFActivate> activate_;
    Com<IMFTransform> mft_;
    Com<ICodecAPI> codec_;
    Com<IMFMediaEventGenerator> events_;
    EventWaiter *waiter_ = nullptr;
    std::string name_;
    bool async_ = false;
    bool streaming_ = false;
    bool forceKey_ = false;     // ICodecAPI takes CODECAPI_AVEncVideoForceKeyFrame
    bool keyPending_ = false;   // the next picture must be a key picture (after priming)
    DWORD inputId_ = 0, outputId_ = 0;
    GUID subtype_{};  // NV12, I420 or IYUV
    int32_t width_ = 0, height_ = 0, rate_ = 0;
    int64_t gop_ = 1;
    int64_t index_ = 0;  // pictures pushed since the stream began
    uint32_t needInput_ = 0;
    bool providesSamples_ = false;
    DWORD outputSize_ = 0, outputAlignment_ = 0, inputAlignment_ = 0;
    Com<IMFSample> outputSample_;  // reused when the client provides them
    // Input samples with a picture-sized buffer each, reused once the MFT has let go of them:
    // a fresh buffer per picture costs a page fault per page, more than the copy itself.
    static constexpr int kInputSamples = 4;
    Com<IMFSample> inputs_[kInputSamples];
    Com<IMFMediaBuffer> inputBuffers_[kInputSamples];
    Com<IMFSample> spare_;  // a picture's sample when the pool is all held
    Com<IMFMediaBuffer> spareBuffer_;
    bool input_sample(IMFSample **sample, IMFMediaBuffer **buffer, std::string &why);
    std::vector<uint8_t> headers_;
    std::vector<uint8_t> packet_;
    bool key_ = false;
};

}  // namespace mf
