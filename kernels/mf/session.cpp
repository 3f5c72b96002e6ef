#include "session.h"

#include <codecapi.h>
#include <strmif.h>
#include <mferror.h>

#include <new>

#include "fraction.h"
#include "parameter_sets.h"
#include "picture_copy.h"
#include "stamps.h"

namespace mf {

namespace {

const GUID kRateControlMode = {STATIC_CODECAPI_AVEncCommonRateControlMode};
const GUID kQuality = {STATIC_CODECAPI_AVEncCommonQuality};
const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kBPictures = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
const GUID kLowLatency = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};
// strmif.h declares ICodecAPI without its interface id.
const IID kCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

// The quality of a bit rate of 0 (1 to 100): about x264's default rate factor, as the other
// pairs choose.
constexpr uint32_t kConstantQuality = 70;

ClassId class_id(const GUID &guid) {
    ClassId id;
    id.data1 = guid.Data1;
    id.data2 = guid.Data2;
    id.data3 = guid.Data3;
    for (int i = 0; i < 8; ++i) id.data4[i] = guid.Data4[i];
    return id;
}

std::string narrow(const wchar_t *text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return "";
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    out.resize(static_cast<size_t>(length - 1));
    return out;
}

const char *subtype_name(const GUID &subtype) {
    if (IsEqualGUID(subtype, MFVideoFormat_NV12)) return "NV12";
    if (IsEqualGUID(subtype, MFVideoFormat_I420)) return "I420";
    if (IsEqualGUID(subtype, MFVideoFormat_IYUV)) return "IYUV";
    return nullptr;
}

uint64_t pack(uint32_t high, uint32_t low) { return static_cast<uint64_t>(high) << 32 | low; }

}  // namespace

// The bounded wait for an async MFT's next event: one already queued, else BeginGetEvent with
// this callback, whose Invoke (on a Media Foundation work queue) only keeps the result and
// signals; EndGetEvent is called by the waiting thread, so every call of the MFT stays on the
// encoder's own thread. A wait that times out leaves the request outstanding; the next wait
// takes its answer. Reference-counted, as the queue may hold it past the session.
class EventWaiter final : public IMFAsyncCallback {
public:
    static EventWaiter *create() {
        EventWaiter *waiter = new (std::nothrow) EventWaiter;
        if (waiter != nullptr && waiter->ready_ == nullptr) {
            waiter->Release();
            waiter = nullptr;
        }
        return waiter;
    }

    // The next event within ms; false with why on a timeout or a failed request. One already
    // queued is taken at once, without a trip through the work queue.
    bool next(IMFMediaEventGenerator *events, uint32_t ms, Com<IMFMediaEvent> *event, std::string &why) {
        if (!pending_) {
            const HRESULT queued = events->GetEvent(MF_EVENT_FLAG_NO_WAIT, event->out());
            if (SUCCEEDED(queued)) return true;
            if (queued != MF_E_NO_EVENTS_AVAILABLE)
                return succeeded(queued, "IMFMediaEventGenerator::GetEvent", why);
            if (!succeeded(events->BeginGetEvent(this, nullptr), "IMFMediaEventGenerator::BeginGetEvent", why))
                return false;
            pending_ = true;
        }
        if (WaitForSingleObject(ready_, ms) != WAIT_OBJECT_0) {
            why = "no event from the MFT within " + std::to_string(ms) + " ms (VELOSTRA_MF_PICTURE_MS)";
            return false;
        }
        pending_ = false;
        IMFAsyncResult *result = result_;
        result_ = nullptr;
        const HRESULT hr = events->EndGetEvent(result, event->out());
        result->Release();
        return succeeded(hr, "IMFMediaEventGenerator::EndGetEvent", why);
    }

    STDMETHODIMP QueryInterface(REFIID iid, void **object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IMFAsyncCallback))) {
            *object = static_cast<IMFAsyncCallback *>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }
    STDMETHODIMP GetParameters(DWORD *, DWORD *) override { return E_NOTIMPL; }
    // One request is outstanding at a time: written here before the signal, read by the
    // waiter after it, the event ordering both.
    STDMETHODIMP Invoke(IMFAsyncResult *result) override {
        result->AddRef();
        result_ = result;
        SetEvent(ready_);
        return S_OK;
    }

private:
    EventWaiter() : ready_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
    ~EventWaiter() {
        if (result_ != nullptr) result_->Release();
        if (ready_ != nullptr) CloseHandle(ready_);
    }

    LONG references_ = 1;
    HANDLE ready_;
    bool pending_ = false;
    IMFAsyncResult *result_ = nullptr;
};

// Whether an activation object's registered input types (where it carries them) include one
// the pair can give.
bool takes_our_input(IMFActivate *activate) {
    UINT32 size = 0;
    if (FAILED(activate->GetBlobSize(MFT_INPUT_TYPES_Attributes, &size)) || size == 0) return true;
    std::vector<MFT_REGISTER_TYPE_INFO> types(size / sizeof(MFT_REGISTER_TYPE_INFO) + 1);
    if (FAILED(activate->GetBlob(MFT_INPUT_TYPES_Attributes, reinterpret_cast<UINT8 *>(types.data()),
                                 static_cast<UINT32>(types.size() * sizeof(MFT_REGISTER_TYPE_INFO)), &size)))
        return true;
    for (size_t i = 0; i < size / sizeof(MFT_REGISTER_TYPE_INFO); ++i) {
        const GUID &subtype = types[i].guidSubtype;
        if (IsEqualGUID(subtype, MFVideoFormat_NV12) || IsEqualGUID(subtype, MFVideoFormat_I420) ||
            IsEqualGUID(subtype, MFVideoFormat_IYUV))
            return true;
    }
    return false;
}

bool find_encoders(const Library &library, const Choice &choice, std::vector<Candidate> *found, std::string &why) {
    // One enumeration for all that choice allows, the input types judged from each object:
    // Wine 8's MFTEnumEx keeps one handle per call.
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    UINT32 flags = MFT_ENUM_FLAG_SORTANDFILTER;
    if (choice.kind != Choice::Software) flags |= MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT;
    if (choice.kind != Choice::Hardware) flags |= MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT;
    IMFActivate **list = nullptr;
    UINT32 count = 0;
    if (!succeeded(library.MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &output, &list, &count), "MFTEnumEx",
                   why))
        return false;
    std::vector<Candidate> software;
    for (UINT32 i = 0; i < count; ++i) {
        Candidate candidate;
        *candidate.activate.out() = list[i];
        GUID clsid{};
        if (FAILED(list[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) || !takes_our_input(list[i])) continue;
        candidate.id = class_id(clsid);
        UINT32 registered = 0;
        list[i]->GetUINT32(MF_TRANSFORM_FLAGS_Attribute, &registered);
        candidate.hardware = (registered & MFT_ENUM_FLAG_HARDWARE) != 0;
        candidate.async = (registered & (MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT)) != 0;
        // A system that matches flags loosely lists what the choice excludes.
        if ((choice.kind == Choice::Hardware && !candidate.async) || (choice.kind == Choice::Software && candidate.async))
            continue;
        if (choice.kind == Choice::Class && !(candidate.id == choice.id)) continue;
        bool seen = false;
        for (const Candidate &known : *found) seen = seen || known.id == candidate.id;
        for (const Candidate &known : software) seen = seen || known.id == candidate.id;
        if (seen) continue;
        candidate.name = class_id_text(candidate.id);
        wchar_t *friendly = nullptr;
        UINT32 length = 0;
        if (SUCCEEDED(list[i]->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &friendly, &length))) {
            const std::string text = narrow(friendly);
            if (!text.empty()) candidate.name += " (" + text + ")";
            CoTaskMemFree(friendly);
        }
        candidate.name += candidate.hardware ? ", hardware" : ", software";
        // Async (hardware) ones first, each kind in the system's order.
        (candidate.async ? *found : software).push_back(std::move(candidate));
    }
    CoTaskMemFree(list);
    for (Candidate &candidate : software) found->push_back(std::move(candidate));
    return true;
}

bool Session::open(const Library &library, const Choice &choice, uint32_t pictureMs, const Settings &settings,
                   std::string &why) {
    close();
    library_ = &library;
    pictureMs_ = pictureMs;
    std::vector<Candidate> candidates;
    if (!find_encoders(library, choice, &candidates, why)) return false;
    if (candidates.empty()) {
        why = choice.kind == Choice::Class
                  ? "no H.264 encoder MFT of class " + class_id_text(choice.id) + " is registered"
                  : std::string("no ") +
                        (choice.kind == Choice::Hardware   ? "hardware "
                         : choice.kind == Choice::Software ? "software "
                                                           : "") +
                        "H.264 encoder MFT taking NV12, I420 or IYUV is registered";
        if (on_wow64())
            why += "; one registered for 64-bit processes only is reached through the release's kernels\\mf-x64 folder";
        return false;
    }
    std::string passed;
    for (Candidate &candidate : candidates) {
        std::string reason;
        if (open_one(candidate, settings, reason)) return true;
        close();
        library_ = &library;
        passed += (passed.empty() ? "" : "; ") + candidate.name + ": " + reason;
    }
    why = "no encoder MFT would open: " + passed;
    return false;
}

bool Session::open_one(Candidate &candidate, const Settings &s, std::string &why) {
    name_ = candidate.name;
    activate_ = std::move(candidate.activate);
    if (!succeeded(activate_->ActivateObject(__uuidof(IMFTransform), reinterpret_cast<void **>(mft_.out())),
                   "IMFActivate::ActivateObject", why))
        return false;
    Com<IMFAttributes> attributes;
    // Sync MFTs need not have attributes; an async one is locked without them.
    const HRESULT got = mft_->GetAttributes(attributes.out());
    if (FAILED(got) && candidate.async && !succeeded(got, "IMFTransform::GetAttributes", why)) return false;
    if (SUCCEEDED(got) && attributes) {
        UINT32 async = FALSE;
        if (SUCCEEDED(attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async)) && async) {
            if (!succeeded(attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE),
                           "IMFAttributes::SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK)", why))
                return false;
            async_ = true;
        }
        attributes->SetUINT32(MF_LOW_LATENCY, TRUE);  // a hint; MFTs that know it not ignore it
    }
    if (async_) {
        if (!succeeded(mft_->QueryInterface(__uuidof(IMFMediaEventGenerator), reinterpret_cast<void **>(events_.out())),
                       "IMFTransform::QueryInterface(IMFMediaEventGenerator)", why))
            return false;
        waiter_ = EventWaiter::create();
        if (waiter_ == nullptr) {
            why = "out of memory";
            return false;
        }
    }
    const HRESULT ids = mft_->GetStreamIDs(1, &inputId_, 1, &outputId_);
    if (ids == E_NOTIMPL) {
        inputId_ = outputId_ = 0;
    } else if (!succeeded(ids, "IMFTransform::GetStreamIDs", why)) {
        return false;
    }
    width_ = s.width;
    height_ = s.height;
    rate_ = s.frameRate;
    const int64_t gop = static_cast<int64_t>(s.keyIntervalSec) * s.frameRate;
    gop_ = gop < UINT32_MAX ? gop : UINT32_MAX;
    if (!set_codec_values(s, why) || !set_types(s, why) || !stream_info(why)) return false;
    if (!succeeded(mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0),
                   "IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING)", why) ||
        !succeeded(mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                   "IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM)", why))
        return false;
    streaming_ = true;
    if (headers_.empty() && !prime(why)) return false;
    return true;
}

// ICodecAPI's values before any type, each where IsSupported says so; a value the MFT says
// it takes but then refuses is a failure.
bool Session::set_codec_values(const Settings &s, std::string &why) {
    if (FAILED(mft_->QueryInterface(kCodecApi, reinterpret_cast<void **>(codec_.out())))) return true;
    bool supported = false;
    if (s.bitRate > 0) {
        if (!set_value(kRateControlMode, "CODECAPI_AVEncCommonRateControlMode", eAVEncCommonRateControlMode_CBR,
                       &supported, why) ||
            !set_value(kMeanBitRate, "CODECAPI_AVEncCommonMeanBitRate", static_cast<uint32_t>(s.bitRate), &supported,
                       why))
            return false;
    } else {
        if (!set_value(kRateControlMode, "CODECAPI_AVEncCommonRateControlMode", eAVEncCommonRateControlMode_Quality,
                       &supported, why) ||
            !set_value(kQuality, "CODECAPI_AVEncCommonQuality", kConstantQuality, &supported, why))
            return false;
    }
    // Always set: some GPUs send one key picture only when it is left at 0.
    if (!set_value(kGopSize, "CODECAPI_AVEncMPVGOPSize", static_cast<uint32_t>(gop_), &supported, why) ||
        !set_value(kBPictures, "CODECAPI_AVEncMPVDefaultBPictureCount", 0, &supported, why) ||
        // A boolean property, as Microsoft's encoder documents it.
        !set_value(kLowLatency, "CODECAPI_AVLowLatencyMode", 1, &supported, why, VT_BOOL))
        return false;
    forceKey_ = codec_->IsSupported(&kForceKeyFrame) == S_OK;
    return true;
}

bool Session::set_value(const GUID &property, const char *name, uint32_t value, bool *supported, std::string &why,
                        VARTYPE type) {
    *supported = codec_->IsSupported(&property) == S_OK;
    if (!*supported) return true;
    VARIANT variant;
    ZeroMemory(&variant, sizeof variant);
    variant.vt = type;
    if (type == VT_BOOL) variant.boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    else variant.ulVal = value;
    return succeeded(codec_->SetValue(&property, &variant), (std::string("ICodecAPI::SetValue(") + name + ")").c_str(),
                     why);
}

bool Session::output_type(const Settings &s, uint32_t profile, Com<IMFMediaType> *type, std::string &why) {
    if (!succeeded(library_->MFCreateMediaType(type->out()), "MFCreateMediaType", why)) return false;
    IMFMediaType *t = type->get();
    const int64_t estimate = static_cast<int64_t>(s.width) * s.height * s.frameRate / 4;
    const uint32_t bitRate = s.bitRate > 0 ? static_cast<uint32_t>(s.bitRate)
                             : estimate > 0 && estimate < UINT32_MAX ? static_cast<uint32_t>(estimate)
                                                                      : UINT32_MAX;
    long num = 1, den = 1;
    if (s.aspect > 0 && !nearest_fraction16(s.aspect * s.height / s.width, &num, &den)) num = den = 1;
    const HRESULT results[] = {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video),
        t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264),
        t->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height))),
        t->SetUINT64(MF_MT_FRAME_RATE, pack(static_cast<uint32_t>(s.frameRate), 1)),
        t->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, pack(static_cast<uint32_t>(num), static_cast<uint32_t>(den))),
        t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
        t->SetUINT32(MF_MT_AVG_BITRATE, bitRate),
        t->SetUINT32(MF_MT_MPEG2_PROFILE, profile),
    };
    for (HRESULT hr : results)
        if (!succeeded(hr, "IMFMediaType::SetUINT64", why)) return false;
    return true;
}

bool Session::input_type(const Settings &s, const GUID &subtype, Com<IMFMediaType> *type, std::string &why) {
    if (!succeeded(library_->MFCreateMediaType(type->out()), "MFCreateMediaType", why)) return false;
    IMFMediaType *t = type->get();
    const HRESULT results[] = {
        t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video),
        t->SetGUID(MF_MT_SUBTYPE, subtype),
        t->SetUINT64(MF_MT_FRAME_SIZE, pack(static_cast<uint32_t>(s.width), static_cast<uint32_t>(s.height))),
        t->SetUINT64(MF_MT_FRAME_RATE, pack(static_cast<uint32_t>(s.frameRate), 1)),
        t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive),
        t->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<uint32_t>(s.width)),
    };
    for (HRESULT hr : results)
        if (!succeeded(hr, "IMFMediaType::SetUINT64", why)) return false;
    return true;
}

// NV12 where the MFT lists it, else I420, else IYUV; an MFT that lists nothing is offered
// NV12, which every encoder MFT takes.
bool Session::choose_input(GUID *subtype, std::string &why) {
    bool nv12 = false, i420 = false, iyuv = false, listed = false;
    for (DWORD i = 0;; ++i) {
        Com<IMFMediaType> type;
        const HRESULT hr = mft_->GetInputAvailableType(inputId_, i, type.out());
        if (hr == MF_E_NO_MORE_TYPES || hr == E_NOTIMPL || hr == MF_E_TRANSFORM_TYPE_NOT_SET) break;
        if (!succeeded(hr, "IMFTransform::GetInputAvailableType", why)) return false;
        GUID offered{};
        if (FAILED(type->GetGUID(MF_MT_SUBTYPE, &offered))) continue;
        listed = true;
        nv12 = nv12 || IsEqualGUID(offered, MFVideoFormat_NV12);
        i420 = i420 || IsEqualGUID(offered, MFVideoFormat_I420);
        iyuv = iyuv || IsEqualGUID(offered, MFVideoFormat_IYUV);
    }
    if (!listed || nv12) *subtype = MFVideoFormat_NV12;
    else if (i420) *subtype = MFVideoFormat_I420;
    else if (iyuv) *subtype = MFVideoFormat_IYUV;
    else {
        why = "the MFT lists none of NV12, I420 and IYUV among its input types";
        return false;
    }
    return true;
}

// The output type first (Microsoft's encoder needs it so), High profile and then Main; the
// input type after it, or before it where the MFT answers MF_E_TRANSFORM_TYPE_NOT_SET.
bool Session::set_types(const Settings &s, std::string &why) {
    Com<IMFMediaType> output;
    bool outputSet = false;
    for (uint32_t profile : {static_cast<uint32_t>(eAVEncH264VProfile_High), static_cast<uint32_t>(eAVEncH264VProfile_Main)}) {
        if (!output_type(s, profile, &output, why)) return false;
        const HRESULT hr = mft_->SetOutputType(outputId_, output.get(), 0);
        if (hr == MF_E_TRANSFORM_TYPE_NOT_SET) break;
        if (SUCCEEDED(hr)) {
            outputSet = true;
            break;
        }
        if (!succeeded(hr, "IMFTransform::SetOutputType", why) && profile == eAVEncH264VProfile_Main) return false;
    }
    if (!choose_input(&subtype_, why)) return false;
    Com<IMFMediaType> input;
    if (!input_type(s, subtype_, &input, why) ||
        !succeeded(mft_->SetInputType(inputId_, input.get(), 0),
                   (std::string("IMFTransform::SetInputType(") + subtype_name(subtype_) + ")").c_str(), why))
        return false;
    if (!outputSet) {
        bool done = false;
        for (uint32_t profile : {static_cast<uint32_t>(eAVEncH264VProfile_High), static_cast<uint32_t>(eAVEncH264VProfile_Main)}) {
            if (!output_type(s, profile, &output, why)) return false;
            const HRESULT hr = mft_->SetOutputType(outputId_, output.get(), 0);
            if (SUCCEEDED(hr)) {
                done = true;
                break;
            }
            if (!succeeded(hr, "IMFTransform::SetOutputType", why) && profile == eAVEncH264VProfile_Main) return false;
        }
        if (!done) return false;
    }
    return read_sequence_header(why);
}

// MF_MT_MPEG_SEQUENCE_HEADER of the output type as set, where the MFT gives one now.
bool Session::read_sequence_header(std::string &why) {
    Com<IMFMediaType> current;
    if (!succeeded(mft_->GetOutputCurrentType(outputId_, current.out()), "IMFTransform::GetOutputCurrentType", why))
        return false;
    UINT32 size = 0;
    if (FAILED(current->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) || size == 0) return true;
    std::vector<uint8_t> blob(size);
    if (FAILED(current->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &size))) return true;
    std::vector<uint8_t> sets;
    if (parameter_sets(blob.data(), size, &sets)) headers_ = std::move(sets);
    return true;
}

bool Session::stream_info(std::string &why) {
    MFT_OUTPUT_STREAM_INFO output{};
    if (!succeeded(mft_->GetOutputStreamInfo(outputId_, &output), "IMFTransform::GetOutputStreamInfo", why))
        return false;
    providesSamples_ = (output.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // Room for any coded picture of the size when the MFT names none: raw macroblocks and
    // their headers stay below twice the picture.
    const int64_t worst = static_cast<int64_t>((width_ + 15) / 16 * 16) * ((height_ + 15) / 16 * 16) * 2 + 65536;
    outputSize_ = output.cbSize > 0 ? output.cbSize : static_cast<DWORD>(worst < INT32_MAX ? worst : INT32_MAX);
    outputAlignment_ = output.cbAlignment;
    MFT_INPUT_STREAM_INFO input{};
    if (!succeeded(mft_->GetInputStreamInfo(inputId_, &input), "IMFTransform::GetInputStreamInfo", why)) return false;
    inputAlignment_ = input.cbAlignment;
    return true;
}

// One grey picture through the stream for its parameter sets, then a flush and a new start,
// the next picture forced to a key picture: the host's stream never holds this one.
bool Session::prime(std::string &why) {
    std::vector<uint8_t> grey(static_cast<size_t>(width_) * height_ * 3 / 2, 0x80);
    if (!push_sample(grey.data(), why)) return false;
    if (!parameter_sets(packet_.data(), packet_.size(), &headers_)) {
        headers_.clear();
        if (!read_sequence_header(why)) return false;
    }
    if (headers_.empty()) {
        why = "the MFT gives no sequence header (MF_MT_MPEG_SEQUENCE_HEADER), nor SPS and PPS in its first picture";
        return false;
    }
    if (!succeeded(mft_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0),
                   "IMFTransform::ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH)", why))
        return false;
    // The flush cancels every request queued before it: those events are stale. No request
    // of ours is outstanding here (the last wait was answered).
    for (Com<IMFMediaEvent> stale; async_ && SUCCEEDED(events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, stale.out()));) {
    }
    if (!succeeded(mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                   "IMFTransform::ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM)", why))
        return false;
    needInput_ = 0;
    index_ = 0;
    keyPending_ = true;
    packet_.clear();
    return true;
}

bool Session::encode(const uint8_t *picture, std::string &why) {
    if (!push_sample(picture, why)) return false;
    if (keyPending_ && !key_) {
        why = "the first picture after the priming picture is no key picture, and the MFT was asked for one";
        return false;
    }
    keyPending_ = false;
    return true;
}

bool Session::push_sample(const uint8_t *picture, std::string &why) {
    packet_.clear();
    key_ = false;
    const size_t size = static_cast<size_t>(width_) * height_ * 3 / 2;
    IMFSample *sample = nullptr;
    IMFMediaBuffer *buffer = nullptr;
    if (!input_sample(&sample, &buffer, why)) return false;
    BYTE *bytes = nullptr;
    DWORD room = 0;
    if (!succeeded(buffer->Lock(&bytes, &room, nullptr), "IMFMediaBuffer::Lock", why)) return false;
    if (room < size) {
        buffer->Unlock();
        why = "MFCreateAlignedMemoryBuffer gave " + std::to_string(room) + " bytes for a picture of " +
              std::to_string(size);
        return false;
    }
    const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
    if (IsEqualGUID(subtype_, MFVideoFormat_NV12)) picture::copy_nv12(picture, w, h, bytes, w);
    else picture::copy_planar(picture, w, h, bytes, w, w / 2);
    if (!succeeded(buffer->Unlock(), "IMFMediaBuffer::Unlock", why) ||
        !succeeded(buffer->SetCurrentLength(static_cast<DWORD>(size)), "IMFMediaBuffer::SetCurrentLength", why) ||
        !succeeded(sample->SetSampleTime(sample_time(index_, rate_)), "IMFSample::SetSampleTime", why) ||
        !succeeded(sample->SetSampleDuration(sample_duration(index_, rate_)), "IMFSample::SetSampleDuration", why))
        return false;
    if (index_ == 0 &&
        !succeeded(sample->SetUINT32(MFSampleExtension_Discontinuity, TRUE),
                   "IMFSample::SetUINT32(MFSampleExtension_Discontinuity)", why))
        return false;
    bool supported = false;
    if (forceKey_ && (keyPending_ || key_due(index_, gop_)) &&
        !set_value(kForceKeyFrame, "CODECAPI_AVEncVideoForceKeyFrame", 1, &supported, why))
        return false;
    if (!(async_ ? drive_async(sample, why) : drive_sync(sample, why))) return false;
    ++index_;
    return true;
}

// A pooled sample that only the pool holds (the sample and its buffer at their own counts),
// its attributes cleared; else a new one, kept in the pool while it has room.
bool Session::input_sample(IMFSample **sample, IMFMediaBuffer **buffer, std::string &why) {
    auto references = [](IUnknown *object) {
        object->AddRef();
        return object->Release();
    };
    int room = -1;
    for (int i = 0; i < kInputSamples; ++i) {
        if (!inputs_[i]) {
            if (room < 0) room = i;
            continue;
        }
        // Ours, and the sample's own reference to its buffer.
        if (references(inputs_[i].get()) == 1 && references(inputBuffers_[i].get()) == 2) {
            if (!succeeded(inputs_[i]->DeleteAllItems(), "IMFSample::DeleteAllItems", why)) return false;
            *sample = inputs_[i].get();
            *buffer = inputBuffers_[i].get();
            return true;
        }
    }
    Com<IMFSample> made;
    Com<IMFMediaBuffer> madeBuffer;
    const DWORD size = static_cast<DWORD>(picture_bytes());
    const DWORD alignment = inputAlignment_ > 1 ? inputAlignment_ - 1 : MF_16_BYTE_ALIGNMENT;
    if (!succeeded(library_->MFCreateSample(made.out()), "MFCreateSample", why) ||
        !succeeded(library_->MFCreateAlignedMemoryBuffer(size, alignment, madeBuffer.out()),
                   "MFCreateAlignedMemoryBuffer", why) ||
        !succeeded(made->AddBuffer(madeBuffer.get()), "IMFSample::AddBuffer", why))
        return false;
    // With every pooled one still held by the MFT, a new sample serves this picture alone.
    if (room < 0) {
        spare_ = std::move(made);
        spareBuffer_ = std::move(madeBuffer);
        *sample = spare_.get();
        *buffer = spareBuffer_.get();
        return true;
    }
    inputs_[room] = std::move(made);
    inputBuffers_[room] = std::move(madeBuffer);
    *sample = inputs_[room].get();
    *buffer = inputBuffers_[room].get();
    return true;
}

bool Session::drive_sync(IMFSample *sample, std::string &why) {
    HRESULT hr = mft_->ProcessInput(inputId_, sample, 0);
    bool got = false, needMore = false;
    if (hr == MF_E_NOTACCEPTING) {
        // Output is owed first; take it, then the picture.
        while (!needMore)
            if (!pull(&got, &needMore, why)) return false;
        packet_.clear();
        hr = mft_->ProcessInput(inputId_, sample, 0);
    }
    if (!succeeded(hr, "IMFTransform::ProcessInput", why)) return false;
    bool any = false;
    for (needMore = false; !needMore;) {
        if (!pull(&got, &needMore, why)) return false;
        any = any || got;
    }
    if (!any) {
        why = "the MFT gave no coded picture for the picture it took (it delays pictures: no low-latency mode)";
        return false;
    }
    return true;
}

bool Session::drive_async(IMFSample *sample, std::string &why) {
    bool fed = false, out = false;
    while (!fed || !out) {
        if (!fed && needInput_ > 0) {
            const HRESULT hr = mft_->ProcessInput(inputId_, sample, 0);
            if (hr == MF_E_NOTACCEPTING) {
                needInput_ = 0;  // back-pressure: wait for its next request
                continue;
            }
            if (!succeeded(hr, "IMFTransform::ProcessInput", why)) return false;
            --needInput_;
            fed = true;
            continue;
        }
        Com<IMFMediaEvent> event;
        if (!waiter_->next(events_.get(), pictureMs_, &event, why)) {
            if (!fed) why += " asking for the picture";
            else why += " giving the coded picture";
            return false;
        }
        MediaEventType type = MEUnknown;
        HRESULT status = S_OK;
        if (!succeeded(event->GetType(&type), "IMFMediaEvent::GetType", why) ||
            !succeeded(event->GetStatus(&status), "IMFMediaEvent::GetStatus", why))
            return false;
        if (FAILED(status) || type == MEError) {
            why = "the MFT sent event " + std::to_string(type) + " with " + hresult_text(status);
            return false;
        }
        if (type == METransformNeedInput) {
            ++needInput_;
        } else if (type == METransformHaveOutput) {
            bool got = false, needMore = false;
            if (!pull(&got, &needMore, why)) return false;
            out = out || (got && fed);
        }
    }
    return true;
}

bool Session::pull(bool *got, bool *needMore, std::string &why) {
    *got = *needMore = false;
    for (int changes = 0;; ++changes) {
        if (!providesSamples_ && !outputSample_) {
            Com<IMFMediaBuffer> buffer;
            const DWORD alignment = outputAlignment_ > 1 ? outputAlignment_ - 1 : MF_16_BYTE_ALIGNMENT;
            if (!succeeded(library_->MFCreateSample(outputSample_.out()), "MFCreateSample", why) ||
                !succeeded(library_->MFCreateAlignedMemoryBuffer(outputSize_, alignment, buffer.out()),
                           "MFCreateAlignedMemoryBuffer", why) ||
                !succeeded(outputSample_->AddBuffer(buffer.get()), "IMFSample::AddBuffer", why)) {
                outputSample_.reset();
                return false;
            }
        }
        if (outputSample_) {
            Com<IMFMediaBuffer> buffer;
            if (SUCCEEDED(outputSample_->GetBufferByIndex(0, buffer.out()))) buffer->SetCurrentLength(0);
        }
        MFT_OUTPUT_DATA_BUFFER data{};
        data.dwStreamID = outputId_;
        data.pSample = providesSamples_ ? nullptr : outputSample_.get();
        DWORD status = 0;
        const HRESULT hr = mft_->ProcessOutput(0, 1, &data, &status);
        if (data.pEvents != nullptr) data.pEvents->Release();
        Com<IMFSample> given;
        if (providesSamples_) *given.out() = data.pSample;
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
            *needMore = true;
            return true;
        }
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE && changes == 0) {
            if (!renegotiate(why)) return false;
            continue;
        }
        if (!succeeded(hr, "IMFTransform::ProcessOutput", why)) return false;
        IMFSample *sample = providesSamples_ ? given.get() : outputSample_.get();
        if (sample == nullptr) {
            why = "IMFTransform::ProcessOutput gave no sample";
            return false;
        }
        Com<IMFMediaBuffer> contiguous;
        if (!succeeded(sample->ConvertToContiguousBuffer(contiguous.out()), "IMFSample::ConvertToContiguousBuffer",
                       why))
            return false;
        BYTE *bytes = nullptr;
        DWORD length = 0;
        if (!succeeded(contiguous->Lock(&bytes, nullptr, &length), "IMFMediaBuffer::Lock", why)) return false;
        try {
            packet_.insert(packet_.end(), bytes, bytes + length);
        } catch (...) {
            contiguous->Unlock();
            why = "out of memory";
            return false;
        }
        contiguous->Unlock();
        UINT32 clean = FALSE;
        if (packet_.size() == length) key_ = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean;
        *got = length > 0;
        return true;
    }
}

// The MFT changed its output: take the type it offers first, and its headers where it now
// gives them.
bool Session::renegotiate(std::string &why) {
    Com<IMFMediaType> offered;
    if (!succeeded(mft_->GetOutputAvailableType(outputId_, 0, offered.out()), "IMFTransform::GetOutputAvailableType",
                   why) ||
        !succeeded(mft_->SetOutputType(outputId_, offered.get(), 0), "IMFTransform::SetOutputType", why))
        return false;
    if (!headers_.empty()) return true;
    return read_sequence_header(why);
}

void Session::close() noexcept {
    if (mft_) {
        if (streaming_) mft_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
        Com<IMFShutdown> shutdown;
        if (SUCCEEDED(mft_->QueryInterface(__uuidof(IMFShutdown), reinterpret_cast<void **>(shutdown.out()))))
            shutdown->Shutdown();
    }
    outputSample_.reset();
    for (int i = 0; i < kInputSamples; ++i) {
        inputs_[i].reset();
        inputBuffers_[i].reset();
    }
    spare_.reset();
    spareBuffer_.reset();
    codec_.reset();
    events_.reset();
    if (waiter_ != nullptr) {
        waiter_->Release();
        waiter_ = nullptr;
    }
    mft_.reset();
    if (activate_) activate_->ShutdownObject();
    activate_.reset();
    name_.clear();
    async_ = streaming_ = forceKey_ = keyPending_ = providesSamples_ = key_ = false;
    inputId_ = outputId_ = 0;
    width_ = height_ = rate_ = 0;
    index_ = 0;
    needInput_ = 0;
    headers_.clear();
    packet_.clear();
}

}  // namespace mf
