#include "mf_client.h"

#include <codecapi.h>
#include <mferror.h>
#include <stdio.h>
#include <string.h>

namespace mfclient {

const CLSID kClassIds[2] = {
    {0x5e1a7a10, 0x6c2b, 0x4f4e, {0x9d, 0x35, 0x7e, 0x2a, 0x0b, 0x51, 0xc0, 0xa1}},
    {0x5e1a7a10, 0x6c2b, 0x4f4e, {0x9d, 0x35, 0x7e, 0x2a, 0x0b, 0x51, 0xc0, 0xa2}},
};
const char *class_name(int cls) { return cls == kHardware ? "hardware" : "software"; }

namespace {

const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kLowLatency = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};

template <typename T> void release(T *&object) {
    if (object) object->Release();
    object = nullptr;
}

std::string failed(const char *call, HRESULT hr) { return std::string(call) + " failed: " + hresult_text(hr); }

HRESULT set_value(IMFTransform *transform, const GUID &api, VARTYPE vt, ULONG value) {
    ICodecAPI *codec = nullptr;
    HRESULT hr = transform->QueryInterface(kIidCodecApi, reinterpret_cast<void **>(&codec));
    if (FAILED(hr)) return hr;
    VARIANT v;
    VariantInit(&v);
    v.vt = vt;
    if (vt == VT_BOOL) v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    else v.ulVal = value;
    hr = codec->SetValue(&api, &v);
    codec->Release();
    return hr;
}

}  // namespace

std::string guid_text(const GUID &guid) {
    char text[40];
    snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
             static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
             guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

std::string hresult_text(HRESULT hr) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

Startup::Startup() : hr_(MFStartup(MF_VERSION, MFSTARTUP_FULL)) {}
Startup::~Startup() {
    if (SUCCEEDED(hr_)) MFShutdown();
}

Settings::Settings() : input(MFVideoFormat_NV12) {}

std::vector<Listed> enumerate(UINT32 flags, const GUID &input, HRESULT *result) {
    MFT_REGISTER_TYPE_INFO in = {MFMediaType_Video, input};
    MFT_REGISTER_TYPE_INFO out = {MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate **activates = nullptr;
    UINT32 count = 0;
    const HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, &in, &out, &activates, &count);
    if (result) *result = hr;
    std::vector<Listed> listed;
    if (FAILED(hr)) return listed;
    for (UINT32 i = 0; i < count; ++i) {
        Listed item;
        GUID clsid = GUID_NULL;
        if (SUCCEEDED(activates[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid))) item.clsid = guid_text(clsid);
        activates[i]->GetUINT32(MF_TRANSFORM_FLAGS_Attribute, &item.flags);
        UINT32 length = 0;
        item.hasName = SUCCEEDED(activates[i]->GetStringLength(MFT_FRIENDLY_NAME_Attribute, &length));
        listed.push_back(item);
        activates[i]->Release();
    }
    CoTaskMemFree(activates);
    return listed;
}

std::string server_path(int cls) {
    const std::string key = "CLSID\\" + guid_text(kClassIds[cls]) + "\\InprocServer32";
    char path[MAX_PATH];
    DWORD size = sizeof path;
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path, &size) != ERROR_SUCCESS)
        return "";
    return path;
}

unsigned machine_of(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file) return 0;
    unsigned char dos[64] = {}, header[6] = {};
    unsigned machine = 0;
    if (fread(dos, 1, sizeof dos, file) == sizeof dos) {
        const long offset = long(dos[60]) | long(dos[61]) << 8 | long(dos[62]) << 16 | long(dos[63]) << 24;
        if (fseek(file, offset, SEEK_SET) == 0 && fread(header, 1, sizeof header, file) == sizeof header &&
            memcmp(header, "PE\0\0", 4) == 0)
            machine = unsigned(header[4]) | unsigned(header[5]) << 8;
    }
    fclose(file);
    return machine;
}

IMFMediaType *output_type(const Settings &s) {
    IMFMediaType *type = nullptr;
    if (FAILED(MFCreateMediaType(&type))) return nullptr;
    type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    type->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    type->SetUINT32(MF_MT_AVG_BITRATE, s.bitrate);
    MFSetAttributeRatio(type, MF_MT_FRAME_RATE, s.rateNum, s.rateDen);
    MFSetAttributeSize(type, MF_MT_FRAME_SIZE, UINT32(s.width), UINT32(s.height));
    type->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    type->SetUINT32(MF_MT_MPEG2_PROFILE, s.profile);
    if (s.parNum) MFSetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, s.parNum, s.parDen);
    return type;
}

std::vector<uint8_t> to_nv12(const std::vector<uint8_t> &planar, int width, int height) {
    std::vector<uint8_t> nv12(planar.size());
    const size_t luma = size_t(width) * height, chroma = luma / 4;
    memcpy(nv12.data(), planar.data(), luma);
    for (size_t i = 0; i < chroma; ++i) {
        nv12[luma + 2 * i] = planar[luma + i];
        nv12[luma + 2 * i + 1] = planar[luma + chroma + i];
    }
    return nv12;
}

Encoder::~Encoder() {
    if (!closed_) close();
}

std::string Encoder::activate(bool throughCom) {
    if (throughCom) {
        const HRESULT hr = CoCreateInstance(kClassIds[cls_], nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                                            reinterpret_cast<void **>(&transform_));
        return FAILED(hr) ? failed("CoCreateInstance", hr) : "";
    }
    MFT_REGISTER_TYPE_INFO out = {MFMediaType_Video, MFVideoFormat_H264};
    const UINT32 flags = cls_ == kHardware ? MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT : MFT_ENUM_FLAG_SYNCMFT;
    IMFActivate **activates = nullptr;
    UINT32 count = 0;
    HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, nullptr, &out, &activates, &count);
    if (FAILED(hr)) return failed("MFTEnumEx", hr);
    for (UINT32 i = 0; i < count; ++i) {
        GUID clsid = GUID_NULL;
        if (!activate_ && SUCCEEDED(activates[i]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &clsid)) &&
            IsEqualGUID(clsid, kClassIds[cls_])) {
            activate_ = activates[i];
            continue;
        }
        activates[i]->Release();
    }
    CoTaskMemFree(activates);
    if (!activate_) return std::string("MFTEnumEx did not list the ") + class_name(cls_) + " double";
    hr = activate_->ActivateObject(IID_IMFTransform, reinterpret_cast<void **>(&transform_));
    return FAILED(hr) ? failed("ActivateObject", hr) : "";
}

std::string Encoder::unlock() {
    if (cls_ != kHardware) return "";
    IMFAttributes *attributes = nullptr;
    HRESULT hr = transform_->GetAttributes(&attributes);
    if (FAILED(hr)) return failed("GetAttributes", hr);
    UINT32 async = 0;
    attributes->GetUINT32(MF_TRANSFORM_ASYNC, &async);
    hr = attributes->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, TRUE);
    attributes->Release();
    if (!async) return "MF_TRANSFORM_ASYNC is not set";
    if (FAILED(hr)) return failed("SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK)", hr);
    hr = transform_->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void **>(&events_));
    return FAILED(hr) ? failed("QueryInterface(IMFMediaEventGenerator)", hr) : "";
}

std::string Encoder::set_output(const Settings &s) {
    IMFMediaType *type = output_type(s);
    if (!type) return "MFCreateMediaType failed";
    const HRESULT hr = transform_->SetOutputType(0, type, 0);
    type->Release();
    return FAILED(hr) ? failed("SetOutputType", hr) : "";
}

std::string Encoder::set_input(const Settings &s) {
    // The type as the MFT lists it, the one with this subtype.
    for (DWORD i = 0;; ++i) {
        IMFMediaType *type = nullptr;
        HRESULT hr = transform_->GetInputAvailableType(0, i, &type);
        if (hr == MF_E_NO_MORE_TYPES) return "the MFT does not list the input subtype " + guid_text(s.input);
        if (FAILED(hr)) return failed("GetInputAvailableType", hr);
        GUID subtype = GUID_NULL;
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (IsEqualGUID(subtype, s.input)) {
            MFSetAttributeSize(type, MF_MT_FRAME_SIZE, UINT32(s.width), UINT32(s.height));
            MFSetAttributeRatio(type, MF_MT_FRAME_RATE, s.rateNum, s.rateDen);
            hr = transform_->SetInputType(0, type, 0);
            type->Release();
            return FAILED(hr) ? failed("SetInputType", hr) : "";
        }
        type->Release();
    }
}

std::string Encoder::set_types(const Settings &s) {
    settings_ = s;
    if (s.gop >= 0) {
        const HRESULT hr = set_value(transform_, kGopSize, VT_UI4, ULONG(s.gop));
        if (FAILED(hr)) return failed("ICodecAPI::SetValue(GOP size)", hr);
    }
    if (s.lowLatency) {
        const HRESULT hr = set_value(transform_, kLowLatency, VT_BOOL, 1);
        if (FAILED(hr)) return failed("ICodecAPI::SetValue(low latency)", hr);
    }
    std::string error;
    if (s.inputFirst) {
        // Whatever the MFT wants first; the other order after MF_E_TRANSFORM_TYPE_NOT_SET.
        error = set_input(s);
        if (error.find(hresult_text(MF_E_TRANSFORM_TYPE_NOT_SET)) != std::string::npos) {
            error = set_output(s);
            if (error.empty()) error = set_input(s);
        } else if (error.empty()) {
            error = set_output(s);
        }
    } else {
        error = set_output(s);
        if (error.find(hresult_text(MF_E_TRANSFORM_TYPE_NOT_SET)) != std::string::npos) {
            error = set_input(s);
            if (error.empty()) error = set_output(s);
        } else if (error.empty()) {
            error = set_input(s);
        }
    }
    if (!error.empty()) return error;
    const HRESULT hr = transform_->GetOutputStreamInfo(0, &outputInfo_);
    return FAILED(hr) ? failed("GetOutputStreamInfo", hr) : "";
}

std::string Encoder::start() {
    HRESULT hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    if (FAILED(hr)) return failed("ProcessMessage(BEGIN_STREAMING)", hr);
    hr = transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);
    return FAILED(hr) ? failed("ProcessMessage(START_OF_STREAM)", hr) : "";
}

std::string Encoder::open(const Settings &settings) {
    std::string error = activate(settings.throughCom);
    if (error.empty()) error = unlock();
    if (error.empty()) error = set_types(settings);
    if (error.empty()) error = start();
    return error;
}

MediaEventType Encoder::next_event(DWORD timeoutMs, std::string *error) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        IMFMediaEvent *event = nullptr;
        const HRESULT hr = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
        if (SUCCEEDED(hr)) {
            MediaEventType type = MEUnknown;
            event->GetType(&type);
            event->Release();
            return type;
        }
        if (hr != MF_E_NO_EVENTS_AVAILABLE) {
            *error = failed("GetEvent", hr);
            return MEUnknown;
        }
        if (GetTickCount64() >= deadline) {
            *error = "no event within " + std::to_string(timeoutMs) + " ms";
            return MEUnknown;
        }
        Sleep(1);
    }
}

void Encoder::release_held_sample() { release(held_); }

std::string Encoder::pull(Packet *packet) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        MFT_OUTPUT_DATA_BUFFER output = {};
        IMFSample *sample = nullptr;
        if (!(outputInfo_.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES)) {
            IMFMediaBuffer *buffer = nullptr;
            HRESULT hr = MFCreateSample(&sample);
            if (SUCCEEDED(hr)) {
                const DWORD alignment = outputInfo_.cbAlignment > 1 ? outputInfo_.cbAlignment - 1 : 0;
                hr = MFCreateAlignedMemoryBuffer(outputInfo_.cbSize, alignment, &buffer);
            }
            if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
            release(buffer);
            if (FAILED(hr)) {
                release(sample);
                return failed("the output sample", hr);
            }
            output.pSample = sample;
        }
        DWORD status = 0;
        HRESULT hr = transform_->ProcessOutput(0, 1, &output, &status);
        if (output.pEvents) output.pEvents->Release();
        if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
            ++streamChanges_;
            release(sample);
            IMFMediaType *type = nullptr;
            hr = transform_->GetOutputAvailableType(0, 0, &type);
            if (FAILED(hr)) return failed("GetOutputAvailableType after the stream change", hr);
            hr = transform_->SetOutputType(0, type, 0);
            type->Release();
            if (FAILED(hr)) return failed("SetOutputType after the stream change", hr);
            hr = transform_->GetOutputStreamInfo(0, &outputInfo_);
            if (FAILED(hr)) return failed("GetOutputStreamInfo", hr);
            continue;
        }
        if (FAILED(hr)) {
            release(sample);
            return failed("ProcessOutput", hr);
        }
        if (!sample) sample = output.pSample;
        if (!sample) return "ProcessOutput gave no sample";
        IMFMediaBuffer *buffer = nullptr;
        hr = sample->ConvertToContiguousBuffer(&buffer);
        if (SUCCEEDED(hr)) {
            BYTE *data = nullptr;
            DWORD length = 0;
            hr = buffer->Lock(&data, nullptr, &length);
            if (SUCCEEDED(hr)) {
                packet->bytes.assign(data, data + length);
                buffer->Unlock();
            }
            buffer->Release();
        }
        UINT32 clean = 0;
        packet->cleanPoint = SUCCEEDED(sample->GetUINT32(MFSampleExtension_CleanPoint, &clean)) && clean != 0;
        if (FAILED(sample->GetSampleTime(&packet->time))) packet->time = -1;
        if (FAILED(sample->GetSampleDuration(&packet->duration))) packet->duration = -1;
        if (outputInfo_.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) {
            release(held_);
            held_ = sample;
        } else {
            sample->Release();
        }
        return FAILED(hr) ? failed("reading the packet", hr) : "";
    }
    return "stream changes without end";
}

std::string Encoder::push(const std::vector<uint8_t> &planar, LONGLONG time, Packet *packet, bool forceKey) {
    if (forceKey) {
        const HRESULT hr = set_value(transform_, kForceKeyFrame, VT_UI4, 1);
        if (FAILED(hr)) return failed("ICodecAPI::SetValue(force key frame)", hr);
    }
    const std::vector<uint8_t> picture = IsEqualGUID(settings_.input, MFVideoFormat_NV12)
                                             ? to_nv12(planar, settings_.width, settings_.height)
                                             : planar;
    IMFSample *sample = nullptr;
    IMFMediaBuffer *buffer = nullptr;
    HRESULT hr = MFCreateSample(&sample);
    if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(DWORD(picture.size()), &buffer);
    BYTE *data = nullptr;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        memcpy(data, picture.data(), picture.size());
        buffer->Unlock();
        hr = buffer->SetCurrentLength(DWORD(picture.size()));
    }
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime(time);
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(LONGLONG(10000000) * settings_.rateDen / settings_.rateNum);
    release(buffer);
    if (FAILED(hr)) {
        release(sample);
        return failed("the input sample", hr);
    }
    std::string error;
    if (cls_ == kHardware) {
        const MediaEventType need = next_event(10000, &error);
        if (error.empty() && need != METransformNeedInput)
            error = "the event before the input is " + std::to_string(need) + ", not METransformNeedInput";
        if (error.empty()) {
            hr = transform_->ProcessInput(0, sample, 0);
            if (FAILED(hr)) error = failed("ProcessInput", hr);
        }
        if (error.empty()) {
            const MediaEventType have = next_event(10000, &error);
            if (error.empty() && have != METransformHaveOutput)
                error = "the event after the input is " + std::to_string(have) + ", not METransformHaveOutput";
        }
        if (error.empty()) error = pull(packet);
    } else {
        hr = transform_->ProcessInput(0, sample, 0);
        if (FAILED(hr)) error = failed("ProcessInput", hr);
        if (error.empty()) error = pull(packet);
        // One picture, one packet: the loop ends with MF_E_TRANSFORM_NEED_MORE_INPUT.
        if (error.empty()) {
            Packet more;
            const std::string after = pull(&more);
            if (after.find(hresult_text(MF_E_TRANSFORM_NEED_MORE_INPUT)) == std::string::npos)
                error = "after the packet ProcessOutput answered " + (after.empty() ? std::string("a second packet") : after);
        }
    }
    sample->Release();
    return error;
}

std::string Encoder::output_sequence_header() {
    IMFMediaType *type = nullptr;
    if (FAILED(transform_->GetOutputCurrentType(0, &type))) return "";
    UINT32 size = 0;
    std::string bytes;
    if (SUCCEEDED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size)) && size > 0) {
        bytes.resize(size);
        type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, reinterpret_cast<UINT8 *>(&bytes[0]), size, nullptr);
    }
    type->Release();
    return bytes;
}

void Encoder::release_without_shutdown() {
    release(held_);
    release(events_);
    release(transform_);
    if (activate_) activate_->ShutdownObject();
}

std::string Encoder::close() {
    closed_ = true;
    std::string error;
    release(held_);
    release(events_);
    if (transform_) {
        IMFShutdown *shutdown = nullptr;
        if (SUCCEEDED(transform_->QueryInterface(IID_IMFShutdown, reinterpret_cast<void **>(&shutdown)))) {
            const HRESULT hr = shutdown->Shutdown();
            if (FAILED(hr)) error = failed("IMFShutdown::Shutdown", hr);
            shutdown->Release();
        }
        release(transform_);
    }
    if (activate_) {
        activate_->ShutdownObject();
        release(activate_);
    }
    return error;
}

}  // namespace mfclient
