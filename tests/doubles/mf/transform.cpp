// One encoder MFT object of either class: the synchronous software one, or the asynchronous
// hardware one with Microsoft's rules for async MFTs enforced (README.md). Each picture is
// written by the lossless I_PCM writer, so what comes out decodes to what went in.
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "mf_double.h"
#include "pcm_stream_extended.h"

namespace mfdouble {

volatile LONG g_liveTransforms = 0, g_liveSamples = 0;

namespace {

// Objects on the C heap: the DLL links no C++ runtime (CMakeLists.txt), so no operator new.
template <typename T, typename... Args> T *make(Args... args) {
    void *memory = malloc(sizeof(T));
    return memory ? new (memory) T(args...) : nullptr;
}
template <typename T> void destroy(T *object) {
    object->~T();
    free(object);
}

// ICodecAPI's IID, which mingw-w64's libraries do not define.
const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

// Marks a sample the double made: released with the sample, so the live count follows it.
// {5E1A7A10-6C2B-4F4E-9D35-7E2A0B51C0B1}
const GUID kSampleMarker = {0x5e1a7a10, 0x6c2b, 0x4f4e, {0x9d, 0x35, 0x7e, 0x2a, 0x0b, 0x51, 0xc0, 0xb1}};

class SampleMarker final : public IUnknown {
public:
    SampleMarker() { InterlockedIncrement(&g_liveSamples); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown)) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            InterlockedDecrement(&g_liveSamples);
            destroy(this);
        }
        return ULONG(left);
    }

private:
    volatile LONG refs_ = 1;
};

// A subtype's FOURCC, or its GUID's first word in hex.
void subtype_word(const GUID &subtype, char *out, size_t size) {
    char fourcc[5];
    bool printable = true;
    for (int i = 0; i < 4; ++i) {
        fourcc[i] = char((subtype.Data1 >> (8 * i)) & 0xFF);
        printable = printable && fourcc[i] >= 0x20 && fourcc[i] < 0x7F;
    }
    fourcc[4] = '\0';
    if (printable) snprintf(out, size, "%s", fourcc);
    else snprintf(out, size, "%08lX", static_cast<unsigned long>(subtype.Data1));
}

HRESULT copy_type(IMFMediaType *from, IMFMediaType **to) {
    IMFMediaType *type = nullptr;
    HRESULT hr = MFCreateMediaType(&type);
    if (SUCCEEDED(hr)) hr = from->CopyAllItems(type);
    if (FAILED(hr)) {
        if (type) type->Release();
        return hr;
    }
    *to = type;
    return S_OK;
}

template <typename T> void release(T *&object) {
    if (object) object->Release();
    object = nullptr;
}

// Bytes on the C heap, grown as needed.
struct Bytes {
    uint8_t *data = nullptr;
    size_t size = 0, capacity = 0;
    ~Bytes() { free(data); }
    bool reserve(size_t wanted) {
        if (wanted <= capacity) return true;
        uint8_t *grown = static_cast<uint8_t *>(realloc(data, wanted));
        if (!grown) return false;
        data = grown;
        capacity = wanted;
        return true;
    }
    bool assign(const uint8_t *from, size_t n) {
        size = 0;
        return append(from, n);
    }
    bool append(const uint8_t *from, size_t n) {
        if (!reserve(size + n)) return false;
        memcpy(data + size, from, n);
        size += n;
        return true;
    }
};

// The one small slice of cheap=1: valid Annex-B framing, no pixels.
const uint8_t kCheapSlice[] = {0x88, 0x84, 0x21, 0xa0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x80};

struct OutputParams {
    UINT32 width = 0, height = 0, rateNum = 0, rateDen = 0, bitrate = 0, interlace = 0, profile = 0;
    UINT32 parNum = 0, parDen = 0;
};

}  // namespace

class Transform final : public IMFTransform, public IMFMediaEventGenerator, public IMFShutdown, public ICodecAPI {
public:
    explicit Transform(int cls) : cls_(cls), async_(cls == kHardware) {
        InitializeCriticalSection(&lock_);
        InterlockedIncrement(&g_liveTransforms);
    }

    // An object that failed to start was never handed out: it owes no Shutdown.
    void abandon() { shutdown_ = true; }

    HRESULT init() {
        config_ = config_for_new_object(cls_);
        HRESULT hr = MFCreateAttributes(&attributes_, 4);
        if (FAILED(hr)) return hr;
        if (async_) {
            hr = attributes_->SetUINT32(MF_TRANSFORM_ASYNC, TRUE);
            if (SUCCEEDED(hr)) hr = attributes_->SetUINT32(MFT_SUPPORT_DYNAMIC_FORMAT_CHANGE, TRUE);
            if (SUCCEEDED(hr)) hr = MFCreateEventQueue(&events_);
            if (FAILED(hr)) return hr;
            wake_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (!wake_) return HRESULT_FROM_WIN32(GetLastError());
        }
        return S_OK;
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMFTransform)) {
            *object = static_cast<IMFTransform *>(this);
        } else if (IsEqualIID(iid, kIidCodecApi)) {
            *object = static_cast<ICodecAPI *>(this);
        } else if (async_ && IsEqualIID(iid, IID_IMFMediaEventGenerator)) {
            *object = static_cast<IMFMediaEventGenerator *>(this);
        } else if (async_ && IsEqualIID(iid, IID_IMFShutdown)) {
            *object = static_cast<IMFShutdown *>(this);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            if (async_ && !shutdown_) violation(cls_, kShutdown, "released without IMFShutdown::Shutdown");
            this->~Transform();
            free(this);
        }
        return ULONG(left);
    }

    // IMFTransform
    HRESULT STDMETHODCALLTYPE GetStreamLimits(DWORD *inMin, DWORD *inMax, DWORD *outMin, DWORD *outMax) override {
        HRESULT hr = begin(kGetStreamLimits);
        if (FAILED(hr)) return hr;
        if (!inMin || !inMax || !outMin || !outMax) return pointer_fault(kGetStreamLimits);
        *inMin = *inMax = *outMin = *outMax = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamCount(DWORD *inputs, DWORD *outputs) override {
        HRESULT hr = begin(kGetStreamCount);
        if (FAILED(hr)) return hr;
        if (!inputs || !outputs) return pointer_fault(kGetStreamCount);
        *inputs = *outputs = 1;
        return S_OK;
    }
    // Fixed stream ids 0: the documented answer is E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE GetStreamIDs(DWORD, DWORD *, DWORD, DWORD *) override {
        HRESULT hr = begin(kGetStreamIDs);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamInfo(DWORD id, MFT_INPUT_STREAM_INFO *info) override {
        HRESULT hr = begin(kGetInputStreamInfo);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetInputStreamInfo, id);
        if (!info) return pointer_fault(kGetInputStreamInfo);
        Lock lock(this);
        info->hnsMaxLatency = 0;
        info->dwFlags = MFT_INPUT_STREAM_WHOLE_SAMPLES | MFT_INPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                        MFT_INPUT_STREAM_FIXED_SAMPLE_SIZE;
        info->cbSize = inputType_ ? picture_size() : 0;
        info->cbMaxLookahead = 0;
        info->cbAlignment = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamInfo(DWORD id, MFT_OUTPUT_STREAM_INFO *info) override {
        HRESULT hr = begin(kGetOutputStreamInfo);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetOutputStreamInfo, id);
        if (!info) return pointer_fault(kGetOutputStreamInfo);
        Lock lock(this);
        info->dwFlags = MFT_OUTPUT_STREAM_WHOLE_SAMPLES | MFT_OUTPUT_STREAM_SINGLE_SAMPLE_PER_BUFFER |
                        (config_.mftSamples ? MFT_OUTPUT_STREAM_PROVIDES_SAMPLES : 0);
        info->cbSize = outputType_ || lastOutputType_ ? packet_bound() : 0;
        info->cbAlignment = kOutputAlignment;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAttributes(IMFAttributes **attributes) override {
        HRESULT hr = begin(kGetAttributes);
        if (FAILED(hr)) return hr;
        if (!attributes) return pointer_fault(kGetAttributes);
        *attributes = attributes_;
        attributes_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetInputStreamAttributes(DWORD, IMFAttributes **) override {
        HRESULT hr = begin(kGetInputStreamAttributes);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStreamAttributes(DWORD, IMFAttributes **) override {
        HRESULT hr = begin(kGetOutputStreamAttributes);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DeleteInputStream(DWORD) override {
        HRESULT hr = begin(kDeleteInputStream);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE AddInputStreams(DWORD, DWORD *) override {
        HRESULT hr = begin(kAddInputStreams);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE GetInputAvailableType(DWORD id, DWORD index, IMFMediaType **type) override {
        HRESULT hr = begin(kGetInputAvailableType);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetInputAvailableType, id);
        if (!type) return pointer_fault(kGetInputAvailableType);
        *type = nullptr;
        Lock lock(this);
        if (config_.order == Order::OutputFirst && !outputType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        const GUID *subtypes[3];
        const DWORD count = listed_inputs(subtypes);
        if (index >= count) return MF_E_NO_MORE_TYPES;
        IMFMediaType *offered = nullptr;
        hr = MFCreateMediaType(&offered);
        if (SUCCEEDED(hr)) hr = offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        if (SUCCEEDED(hr)) hr = offered->SetGUID(MF_MT_SUBTYPE, *subtypes[index]);
        if (SUCCEEDED(hr)) hr = offered->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
        if (SUCCEEDED(hr) && outputType_) {
            hr = MFSetAttributeSize(offered, MF_MT_FRAME_SIZE, out_.width, out_.height);
            if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(offered, MF_MT_FRAME_RATE, out_.rateNum, out_.rateDen);
        }
        if (FAILED(hr)) {
            release(offered);
            return hr;
        }
        *type = offered;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetOutputAvailableType(DWORD id, DWORD index, IMFMediaType **type) override {
        HRESULT hr = begin(kGetOutputAvailableType);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetOutputAvailableType, id);
        if (!type) return pointer_fault(kGetOutputAvailableType);
        *type = nullptr;
        Lock lock(this);
        if (index > 0) return MF_E_NO_MORE_TYPES;
        if (outputType_) return copy_type(outputType_, type);
        if (lastOutputType_) return copy_type(lastOutputType_, type);
        IMFMediaType *offered = nullptr;
        hr = MFCreateMediaType(&offered);
        if (SUCCEEDED(hr)) hr = offered->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
        if (SUCCEEDED(hr)) hr = offered->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
        if (SUCCEEDED(hr) && inputType_) hr = MFSetAttributeSize(offered, MF_MT_FRAME_SIZE, inWidth_, inHeight_);
        if (FAILED(hr)) {
            release(offered);
            return hr;
        }
        *type = offered;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetInputType(DWORD id, IMFMediaType *type, DWORD flags) override {
        HRESULT hr = begin(kSetInputType);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kSetInputType, id);
        Lock lock(this);
        if (pending_) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        if (!type) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY)) release(inputType_);
            return S_OK;
        }
        if (config_.order == Order::OutputFirst && !outputType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        GUID major = GUID_NULL, subtype = GUID_NULL;
        type->GetGUID(MF_MT_MAJOR_TYPE, &major);
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        if (!IsEqualGUID(major, MFMediaType_Video)) {
            violation(cls_, kSetInputType, "the major type is not video");
            return MF_E_INVALIDMEDIATYPE;
        }
        const GUID *subtypes[3];
        const DWORD count = listed_inputs(subtypes);
        bool listed = false;
        for (DWORD i = 0; i < count; ++i) listed = listed || IsEqualGUID(subtype, *subtypes[i]);
        if (!listed) return MF_E_INVALIDMEDIATYPE;
        UINT32 width = 0, height = 0;
        if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height)) || width == 0 || height == 0) {
            violation(cls_, kSetInputType, "no MF_MT_FRAME_SIZE");
            return MF_E_INVALIDMEDIATYPE;
        }
        if (!size_taken(width, height)) return MF_E_INVALIDMEDIATYPE;
        if ((outputType_ || lastOutputType_) && (width != out_.width || height != out_.height))
            return MF_E_INVALIDMEDIATYPE;
        UINT32 stride = 0;
        if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) && stride != width) return MF_E_INVALIDMEDIATYPE;
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;

        IMFMediaType *copy = nullptr;
        hr = copy_type(type, &copy);
        if (FAILED(hr)) return hr;
        release(inputType_);
        inputType_ = copy;
        inWidth_ = width;
        inHeight_ = height;
        inSubtype_ = subtype;
        char words[64], text[160];
        subtype_word(subtype, words, sizeof words);
        UINT32 num = 0, den = 0;
        const int used = snprintf(text, sizeof text, "subtype=%s size=%ux%u", words, width, height);
        if (SUCCEEDED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den)))
            snprintf(text + used, sizeof text - size_t(used), " rate=%u/%u", num, den);
        record_type(cls_, false, text);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetOutputType(DWORD id, IMFMediaType *type, DWORD flags) override {
        HRESULT hr = begin(kSetOutputType);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kSetOutputType, id);
        Lock lock(this);
        // Only a stream change's renegotiation may set it with a picture inside.
        if (pending_ && outputType_) return MF_E_TRANSFORM_CANNOT_CHANGE_MEDIATYPE_WHILE_PROCESSING;
        if (!type) {
            if (!(flags & MFT_SET_TYPE_TEST_ONLY) && !pending_) {
                release(outputType_);
                release(lastOutputType_);
            }
            return S_OK;
        }
        if (config_.order == Order::InputFirst && !inputType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        OutputParams p;
        hr = check_output(type, &p);
        if (FAILED(hr)) return hr;
        if (pending_ && (p.width != out_.width || p.height != out_.height)) return MF_E_INVALIDMEDIATYPE;
        if (flags & MFT_SET_TYPE_TEST_ONLY) return S_OK;

        const bool same = lastOutputType_ && p.width == out_.width && p.height == out_.height &&
                          p.rateNum == out_.rateNum && p.rateDen == out_.rateDen && p.parNum == out_.parNum &&
                          p.parDen == out_.parDen;
        if (!same) {
            lossless::StreamOptions options;
            options.frameRateDen = int32_t(p.rateDen);
            options.predicted = true;
            options.sarWidth = p.parNum;
            options.sarHeight = p.parDen;
            if (!stream_.configure(int32_t(p.width), int32_t(p.height), int32_t(p.rateNum), options)) {
                // The writer is unconfigured now: so is the type it was set up for.
                release(outputType_);
                release(lastOutputType_);
                return MF_E_INVALIDMEDIATYPE;
            }
        }
        IMFMediaType *copy = nullptr;
        hr = copy_type(type, &copy);
        if (SUCCEEDED(hr) && config_.header == Header::AtOnce) hr = publish_header(copy);
        if (FAILED(hr)) {
            release(copy);
            return hr;
        }
        release(outputType_);
        release(lastOutputType_);
        outputType_ = copy;
        lastOutputType_ = copy;
        lastOutputType_->AddRef();
        out_ = p;
        if (!same) {
            idrNext_ = true;
            headerPublished_ = config_.header == Header::AtOnce;
        } else if (headerPublished_ && config_.header != Header::AtOnce) {
            publish_header(outputType_);
        }
        char text[256];
        int used = snprintf(text, sizeof text, "subtype=H264 size=%ux%u rate=%u/%u bitrate=%u interlace=%u profile=%u",
                            p.width, p.height, p.rateNum, p.rateDen, p.bitrate, p.interlace, p.profile);
        if (p.parNum) snprintf(text + used, sizeof text - size_t(used), " par=%u/%u", p.parNum, p.parDen);
        record_type(cls_, true, text);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetInputCurrentType(DWORD id, IMFMediaType **type) override {
        HRESULT hr = begin(kGetInputCurrentType);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetInputCurrentType, id);
        if (!type) return pointer_fault(kGetInputCurrentType);
        Lock lock(this);
        *type = nullptr;
        return inputType_ ? copy_type(inputType_, type) : MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    HRESULT STDMETHODCALLTYPE GetOutputCurrentType(DWORD id, IMFMediaType **type) override {
        HRESULT hr = begin(kGetOutputCurrentType);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetOutputCurrentType, id);
        if (!type) return pointer_fault(kGetOutputCurrentType);
        Lock lock(this);
        *type = nullptr;
        return outputType_ ? copy_type(outputType_, type) : MF_E_TRANSFORM_TYPE_NOT_SET;
    }
    HRESULT STDMETHODCALLTYPE GetInputStatus(DWORD id, DWORD *flags) override {
        HRESULT hr = begin(kGetInputStatus);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kGetInputStatus, id);
        if (!flags) return pointer_fault(kGetInputStatus);
        Lock lock(this);
        if (!inputType_ || !outputType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *flags = (async_ ? needInputs_ > 0 : !pending_) ? MFT_INPUT_STATUS_ACCEPT_DATA : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetOutputStatus(DWORD *flags) override {
        HRESULT hr = begin(kGetOutputStatus);
        if (FAILED(hr)) return hr;
        if (!flags) return pointer_fault(kGetOutputStatus);
        Lock lock(this);
        if (!inputType_ || !outputType_) return MF_E_TRANSFORM_TYPE_NOT_SET;
        *flags = pending_ ? MFT_OUTPUT_STATUS_SAMPLE_READY : 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetOutputBounds(LONGLONG, LONGLONG) override {
        HRESULT hr = begin(kSetOutputBounds);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ProcessEvent(DWORD, IMFMediaEvent *) override {
        HRESULT hr = begin(kProcessEvent);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE ProcessMessage(MFT_MESSAGE_TYPE message, ULONG_PTR param) override {
        HRESULT hr = begin(kProcessMessage);
        if (FAILED(hr)) return hr;
        Lock lock(this);
        switch (message) {
        case MFT_MESSAGE_COMMAND_FLUSH:
            pending_ = false;
            needInputs_ = haveOutputs_ = 0;
            drainPending_ = false;
            streaming_ = false;
            ++generation_;
            return S_OK;
        case MFT_MESSAGE_COMMAND_DRAIN:
            if (!async_) return S_OK;
            streaming_ = false;
            needInputs_ = 0;
            if (pending_) drainPending_ = true;
            else queue(METransformDrainComplete, true);
            return S_OK;
        case MFT_MESSAGE_SET_D3D_MANAGER:
            return E_NOTIMPL;
        case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
            if (async_ && !streaming_) {
                streaming_ = true;
                if (!pending_ && needInputs_ == 0) {
                    ++needInputs_;
                    queue(METransformNeedInput, true);
                }
            }
            return S_OK;
        case MFT_MESSAGE_COMMAND_MARKER:
            if (async_) {
                IMFMediaEvent *event = nullptr;
                if (SUCCEEDED(MFCreateMediaEvent(METransformMarker, GUID_NULL, S_OK, nullptr, &event))) {
                    event->SetUINT64(MF_EVENT_MFT_CONTEXT, param);
                    events_->QueueEvent(event);
                    event->Release();
                }
            }
            return S_OK;
        default:
            return S_OK;
        }
    }

    HRESULT STDMETHODCALLTYPE ProcessInput(DWORD id, IMFSample *sample, DWORD) override {
        HRESULT hr = begin(kProcessInput);
        if (FAILED(hr)) return hr;
        if (id != 0) return stream_fault(kProcessInput, id);
        if (!sample) return pointer_fault(kProcessInput);
        Lock lock(this);
        if (!inputType_ || !outputType_) {
            violation(cls_, kProcessInput, "the input and output types are not both set");
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        if (async_ && needInputs_ == 0) {
            violation(cls_, kProcessInput, "no METransformNeedInput outstanding");
            return MF_E_NOTACCEPTING;
        }
        if (pending_) return MF_E_NOTACCEPTING;
        IMFMediaBuffer *buffer = nullptr;
        hr = sample->ConvertToContiguousBuffer(&buffer);
        if (FAILED(hr)) {
            violation(cls_, kProcessInput, "the sample has no buffer (0x%08lX)", static_cast<unsigned long>(hr));
            return E_INVALIDARG;
        }
        BYTE *data = nullptr;
        DWORD capacity = 0, length = 0;
        hr = buffer->Lock(&data, &capacity, &length);
        if (FAILED(hr)) {
            buffer->Release();
            return hr;
        }
        if (length < picture_size()) {
            buffer->Unlock();
            buffer->Release();
            violation(cls_, kProcessInput, "the buffer holds %lu bytes, a picture is %lu", static_cast<unsigned long>(length),
                      static_cast<unsigned long>(picture_size()));
            return E_INVALIDARG;
        }
        hr = encode(data);
        buffer->Unlock();
        buffer->Release();
        if (FAILED(hr)) return hr;
        hasTime_ = SUCCEEDED(sample->GetSampleTime(&time_));
        hasDuration_ = SUCCEEDED(sample->GetSampleDuration(&duration_));
        pending_ = true;
        if (async_) {
            --needInputs_;
            if (config_.delayMs == 0 || !start_delayed_output()) {
                ++haveOutputs_;
                queue(METransformHaveOutput, false);
            }
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ProcessOutput(DWORD, DWORD count, MFT_OUTPUT_DATA_BUFFER *buffers, DWORD *status) override {
        HRESULT hr = begin(kProcessOutput);
        if (FAILED(hr)) return hr;
        if (count != 1 || !buffers || !status) {
            violation(cls_, kProcessOutput, "one output buffer and a status are needed");
            return E_INVALIDARG;
        }
        if (buffers[0].dwStreamID != 0) return stream_fault(kProcessOutput, buffers[0].dwStreamID);
        *status = 0;
        if (!async_ && config_.delayMs > 0) {
            bool waiting;
            {
                Lock lock(this);
                waiting = pending_;
            }
            if (waiting) {
                Sleep(DWORD(config_.delayMs));
                // Recorded after the sleep, before the packet goes out: a test reads that
                // the packet was held back without a clock of its own.
                record_delay(cls_, config_.delayMs);
            }
        }
        Lock lock(this);
        if (async_ && haveOutputs_ == 0) {
            violation(cls_, kProcessOutput, "no METransformHaveOutput outstanding");
            return E_UNEXPECTED;
        }
        if (!pending_) return MF_E_TRANSFORM_NEED_MORE_INPUT;
        if (!outputType_) {
            violation(cls_, kProcessOutput, "the output type is not set again after the stream change");
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        if (config_.streamChange && !streamChanged_) {
            streamChanged_ = true;
            release(outputType_);
            buffers[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_FORMAT_CHANGE;
            return MF_E_TRANSFORM_STREAM_CHANGE;
        }
        IMFSample *sample = buffers[0].pSample;
        if (config_.mftSamples) {
            if (sample) {
                violation(cls_, kProcessOutput, "a sample given where the MFT provides them");
                return E_INVALIDARG;
            }
            hr = make_sample(&sample);
            if (FAILED(hr)) return hr;
        } else {
            if (!sample) {
                violation(cls_, kProcessOutput, "no output sample given");
                return E_INVALIDARG;
            }
            hr = fill_client_sample(sample);
            if (FAILED(hr)) return hr;
        }
        if (hasTime_) sample->SetSampleTime(time_);
        if (hasDuration_) sample->SetSampleDuration(duration_);
        if (packetIdr_) sample->SetUINT32(MFSampleExtension_CleanPoint, TRUE);
        else sample->DeleteItem(MFSampleExtension_CleanPoint);
        if (config_.mftSamples) buffers[0].pSample = sample;
        buffers[0].dwStatus = 0;
        pending_ = false;
        if (config_.header == Header::AfterFirst && !headerPublished_) {
            headerPublished_ = true;
            publish_header(outputType_);
            if (lastOutputType_ != outputType_) publish_header(lastOutputType_);
        }
        if (async_) {
            --haveOutputs_;
            if (drainPending_) {
                drainPending_ = false;
                queue(METransformDrainComplete, true);
            } else if (streaming_) {
                ++needInputs_;
                queue(METransformNeedInput, true);
            }
        }
        return S_OK;
    }

    // IMFMediaEventGenerator (async only): the event queue's, counted.
    HRESULT STDMETHODCALLTYPE GetEvent(DWORD flags, IMFMediaEvent **event) override {
        HRESULT hr = enter(cls_, kGetEvent);
        return FAILED(hr) ? hr : events_->GetEvent(flags, event);
    }
    HRESULT STDMETHODCALLTYPE BeginGetEvent(IMFAsyncCallback *callback, IUnknown *state) override {
        HRESULT hr = enter(cls_, kBeginGetEvent);
        return FAILED(hr) ? hr : events_->BeginGetEvent(callback, state);
    }
    HRESULT STDMETHODCALLTYPE EndGetEvent(IMFAsyncResult *result, IMFMediaEvent **event) override {
        HRESULT hr = enter(cls_, kEndGetEvent);
        return FAILED(hr) ? hr : events_->EndGetEvent(result, event);
    }
    HRESULT STDMETHODCALLTYPE QueueEvent(MediaEventType type, REFGUID extended, HRESULT status,
                                         const PROPVARIANT *value) override {
        HRESULT hr = enter(cls_, kQueueEvent);
        return FAILED(hr) ? hr : events_->QueueEventParamVar(type, extended, status, value);
    }

    // IMFShutdown (async only). A shutdown made to fail still shuts down.
    HRESULT STDMETHODCALLTYPE Shutdown() override {
        const HRESULT injected = enter(cls_, kShutdown);
        {
            Lock lock(this);
            if (!shutdown_) {
                shutdown_ = true;
                pending_ = false;
                needInputs_ = haveOutputs_ = 0;
                ++generation_;
                events_->Shutdown();
                SetEvent(wake_);
            }
        }
        return injected;
    }
    HRESULT STDMETHODCALLTYPE GetShutdownStatus(MFSHUTDOWN_STATUS *status) override {
        HRESULT hr = enter(cls_, kGetShutdownStatus);
        if (FAILED(hr)) return hr;
        if (!status) return pointer_fault(kGetShutdownStatus);
        Lock lock(this);
        if (!shutdown_) return MF_E_INVALIDREQUEST;
        *status = MFSHUTDOWN_COMPLETED;
        return S_OK;
    }

    // ICodecAPI
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID *api) override {
        HRESULT hr = begin(kIsSupported);
        if (FAILED(hr)) return hr;
        if (!api) return pointer_fault(kIsSupported);
        return supported(*api) >= 0 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID *api) override {
        HRESULT hr = begin(kIsModifiable);
        if (FAILED(hr)) return hr;
        if (!api) return pointer_fault(kIsModifiable);
        return supported(*api) >= 0 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID *, VARIANT *, VARIANT *, VARIANT *) override {
        HRESULT hr = begin(kGetParameterRange);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID *, VARIANT **, ULONG *) override {
        HRESULT hr = begin(kGetParameterValues);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID *, VARIANT *) override {
        HRESULT hr = begin(kGetDefaultValue);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID *api, VARIANT *value) override {
        HRESULT hr = begin(kGetValue);
        if (FAILED(hr)) return hr;
        if (!api || !value) return pointer_fault(kGetValue);
        const int property = supported(*api);
        if (property < 0) return E_NOTIMPL;
        Lock lock(this);
        if (!valueSet_[property]) return E_FAIL;
        if (property == kLowLatency) {
            value->vt = VT_BOOL;
            value->boolVal = values_[property] ? VARIANT_TRUE : VARIANT_FALSE;
        } else {
            value->vt = VT_UI4;
            value->ulVal = ULONG(values_[property]);
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID *api, VARIANT *value) override {
        HRESULT hr = begin(kSetValue);
        if (FAILED(hr)) return hr;
        if (!api || !value) return pointer_fault(kSetValue);
        const int property = supported(*api);
        if (property < 0) return E_NOTIMPL;
        uint64_t number = 0;
        switch (value->vt) {
        case VT_UI4: number = value->ulVal; break;
        case VT_UI8: number = value->ullVal; break;
        case VT_I4:
            if (value->lVal < 0) return E_INVALIDARG;
            number = uint64_t(value->lVal);
            break;
        case VT_BOOL: number = value->boolVal != VARIANT_FALSE ? 1 : 0; break;
        default: return E_INVALIDARG;
        }
        if (property == kBPictureCount && number != 0) return E_INVALIDARG;
        Lock lock(this);
        if (property == kForceKeyFrame) {
            idrNext_ = true;
            number = ++forcedKeys_;
        }
        if (property == kGopSize) gop_ = number;
        valueSet_[property] = true;
        values_[property] = number;
        record_codecapi(cls_, property, number);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID *, LONG_PTR) override {
        HRESULT hr = begin(kRegisterForEvent);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID *) override {
        HRESULT hr = begin(kUnregisterForEvent);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override {
        HRESULT hr = begin(kSetAllDefaults);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID *, VARIANT *, GUID **, ULONG *) override {
        HRESULT hr = begin(kSetValueWithNotify);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID **, ULONG *) override {
        HRESULT hr = begin(kSetAllDefaultsWithNotify);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IStream *) override {
        HRESULT hr = begin(kGetAllSettings);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IStream *) override {
        HRESULT hr = begin(kSetAllSettings);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream *, GUID **, ULONG *) override {
        HRESULT hr = begin(kSetAllSettingsWithNotify);
        return FAILED(hr) ? hr : E_NOTIMPL;
    }

private:
    static constexpr DWORD kOutputAlignment = 16;

    struct Lock {
        explicit Lock(Transform *t) : t_(t) { EnterCriticalSection(&t_->lock_); }
        ~Lock() { LeaveCriticalSection(&t_->lock_); }
        Transform *t_;
    };

    ~Transform() {
        if (events_) {
            events_->Shutdown();
            events_->Release();
        }
        release(inputType_);
        release(outputType_);
        release(lastOutputType_);
        release(attributes_);
        if (wake_) CloseHandle(wake_);
        DeleteCriticalSection(&lock_);
        InterlockedDecrement(&g_liveTransforms);
    }

    // Counts the call, answers an injected failure, and holds an async object to its rules:
    // nothing after Shutdown, nothing but GetAttributes before the unlock.
    HRESULT begin(int method) {
        HRESULT hr = enter(cls_, method);
        if (FAILED(hr) || !async_) return hr;
        Lock lock(this);
        if (shutdown_) {
            violation(cls_, method, "called after IMFShutdown::Shutdown");
            return MF_E_SHUTDOWN;
        }
        if (method == kGetAttributes || unlocked_) return S_OK;
        UINT32 unlock = 0;
        if (SUCCEEDED(attributes_->GetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, &unlock)) && unlock != 0) {
            unlocked_ = true;
            return S_OK;
        }
        violation(cls_, method, "called before MF_TRANSFORM_ASYNC_UNLOCK");
        return MF_E_TRANSFORM_ASYNC_LOCKED;
    }
    HRESULT pointer_fault(int method) {
        violation(cls_, method, "a NULL pointer");
        return E_POINTER;
    }
    HRESULT stream_fault(int method, DWORD id) {
        violation(cls_, method, "stream %lu: the only stream is 0", static_cast<unsigned long>(id));
        return MF_E_INVALIDSTREAMNUMBER;
    }

    // The property an ICodecAPI GUID names when this configuration supports it, or -1.
    int supported(const GUID &api) const {
        const int property = property_of(api);
        return property >= 0 && !(config_.unsupported & (1u << property)) ? property : -1;
    }

    DWORD listed_inputs(const GUID *subtypes[3]) const {
        DWORD n = 0;
        if (config_.input != InputMode::I420) subtypes[n++] = &MFVideoFormat_NV12;
        if (config_.input != InputMode::Nv12) {
            subtypes[n++] = &MFVideoFormat_I420;
            subtypes[n++] = &MFVideoFormat_IYUV;
        }
        return n;
    }

    bool size_taken(UINT32 width, UINT32 height) const {
        return width % 2 == 0 && height % 2 == 0 && width <= UINT32(config_.maxWidth) &&
               height <= UINT32(config_.maxHeight);
    }

    HRESULT check_output(IMFMediaType *type, OutputParams *p) {
        GUID major = GUID_NULL, subtype = GUID_NULL;
        type->GetGUID(MF_MT_MAJOR_TYPE, &major);
        type->GetGUID(MF_MT_SUBTYPE, &subtype);
        const char *missing = nullptr;
        if (!IsEqualGUID(major, MFMediaType_Video)) missing = "the major type is not video";
        else if (!IsEqualGUID(subtype, MFVideoFormat_H264)) missing = "the subtype is not H.264";
        else if (FAILED(type->GetUINT32(MF_MT_AVG_BITRATE, &p->bitrate)) || p->bitrate == 0)
            missing = "no MF_MT_AVG_BITRATE above 0";
        else if (FAILED(MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &p->rateNum, &p->rateDen)) || p->rateNum == 0 ||
                 p->rateDen == 0)
            missing = "no MF_MT_FRAME_RATE above 0";
        else if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &p->width, &p->height)) || p->width == 0 ||
                 p->height == 0)
            missing = "no MF_MT_FRAME_SIZE";
        else if (FAILED(type->GetUINT32(MF_MT_INTERLACE_MODE, &p->interlace)))
            missing = "no MF_MT_INTERLACE_MODE";
        else if (FAILED(type->GetUINT32(MF_MT_MPEG2_PROFILE, &p->profile)))
            missing = "no MF_MT_MPEG2_PROFILE";
        if (missing) {
            violation(cls_, kSetOutputType, "%s", missing);
            return MF_E_INVALIDMEDIATYPE;
        }
        if (p->interlace != MFVideoInterlace_Progressive) return MF_E_INVALIDMEDIATYPE;
        const bool profile = p->profile == eAVEncH264VProfile_Base || p->profile == eAVEncH264VProfile_Main ||
                             (p->profile == eAVEncH264VProfile_High && config_.high);
        if (!profile || !size_taken(p->width, p->height) || p->rateNum > 0x7FFFFFFF || p->rateDen > 0x7FFFFFFF)
            return MF_E_INVALIDMEDIATYPE;
        if (inputType_ && (p->width != inWidth_ || p->height != inHeight_)) return MF_E_INVALIDMEDIATYPE;
        if (SUCCEEDED(MFGetAttributeRatio(type, MF_MT_PIXEL_ASPECT_RATIO, &p->parNum, &p->parDen)) &&
            (p->parNum == 0 || p->parDen == 0 || p->parNum > 0xFFFF || p->parDen > 0xFFFF))
            return MF_E_INVALIDMEDIATYPE;
        return S_OK;
    }

    HRESULT publish_header(IMFMediaType *type) {
        return type->SetBlob(MF_MT_MPEG_SEQUENCE_HEADER, stream_.headers(), UINT32(stream_.headers_size()));
    }

    DWORD picture_size() const { return DWORD(inWidth_) * inHeight_ / 2 * 3; }
    // The largest packet of the output size: the headers, the I_PCM macroblocks and an
    // emulation prevention byte after every second payload byte.
    DWORD packet_bound() const {
        const uint64_t mbs = uint64_t((out_.width + 15) / 16) * ((out_.height + 15) / 16);
        const uint64_t payload = 16 + mbs * (2 + 384) + 1;
        return DWORD(128 + 5 + payload + payload / 2 + 64);
    }

    // One picture into packet_, from NV12 or I420 at stride width.
    HRESULT encode(const BYTE *data) {
        const bool idr = idrNext_ || (gop_ > 0 && sinceIdr_ >= gop_);
        idrNext_ = false;
        sinceIdr_ = idr ? 1 : sinceIdr_ + 1;
        packetIdr_ = idr;
        if (config_.cheap) {
            packet_.size = 0;
            const uint8_t start[] = {0, 0, 0, 1, uint8_t(idr ? 0x65 : 0x41)};
            const bool made = (!idr || packet_.append(stream_.headers(), size_t(stream_.headers_size()))) &&
                              packet_.append(start, sizeof start) && packet_.append(kCheapSlice, sizeof kCheapSlice);
            return made ? S_OK : E_OUTOFMEMORY;
        }
        const size_t w = inWidth_, h = inHeight_, cw = w / 2, ch = h / 2;
        lossless::Planes planes{};
        planes.y = data;
        planes.lumaPitch = w;
        planes.chromaPitch = cw;
        if (IsEqualGUID(inSubtype_, MFVideoFormat_NV12)) {
            if (!chroma_.reserve(cw * ch * 2)) return E_OUTOFMEMORY;
            const BYTE *uv = data + w * h;
            for (size_t i = 0; i < cw * ch; ++i) {
                chroma_.data[i] = uv[2 * i];
                chroma_.data[cw * ch + i] = uv[2 * i + 1];
            }
            planes.u = chroma_.data;
            planes.v = chroma_.data + cw * ch;
        } else {
            planes.u = data + w * h;
            planes.v = planes.u + cw * ch;
        }
        const uint8_t *out = nullptr;
        int32_t outSize = 0;
        const auto kind = idr ? lossless::PictureKind::Idr : lossless::PictureKind::Predicted;
        if (!stream_.encode_picture(planes, kind, idr, &out, &outSize)) return E_FAIL;
        return packet_.assign(out, size_t(outSize)) ? S_OK : E_OUTOFMEMORY;
    }

    HRESULT fill_client_sample(IMFSample *sample) {
        IMFMediaBuffer *buffer = nullptr;
        HRESULT hr = sample->GetBufferByIndex(0, &buffer);
        if (FAILED(hr)) {
            violation(cls_, kProcessOutput, "the output sample has no buffer");
            return E_INVALIDARG;
        }
        BYTE *data = nullptr;
        DWORD capacity = 0, length = 0;
        hr = buffer->Lock(&data, &capacity, &length);
        if (FAILED(hr)) {
            buffer->Release();
            return hr;
        }
        if (capacity < packet_.size) {
            hr = MF_E_BUFFERTOOSMALL;
            violation(cls_, kProcessOutput, "the output buffer holds %lu bytes, the packet is %lu",
                      static_cast<unsigned long>(capacity), static_cast<unsigned long>(packet_.size));
        } else if (reinterpret_cast<uintptr_t>(data) % kOutputAlignment != 0) {
            hr = E_INVALIDARG;
            violation(cls_, kProcessOutput, "the output buffer is not %lu-byte aligned",
                      static_cast<unsigned long>(kOutputAlignment));
        } else {
            memcpy(data, packet_.data, packet_.size);
        }
        buffer->Unlock();
        if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(DWORD(packet_.size));
        buffer->Release();
        return hr;
    }

    HRESULT make_sample(IMFSample **made) {
        IMFSample *sample = nullptr;
        IMFMediaBuffer *buffer = nullptr;
        HRESULT hr = MFCreateSample(&sample);
        if (SUCCEEDED(hr)) hr = MFCreateAlignedMemoryBuffer(DWORD(packet_.size), kOutputAlignment - 1, &buffer);
        BYTE *data = nullptr;
        if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
        if (SUCCEEDED(hr)) {
            memcpy(data, packet_.data, packet_.size);
            buffer->Unlock();
            hr = buffer->SetCurrentLength(DWORD(packet_.size));
        }
        if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
        if (SUCCEEDED(hr)) {
            SampleMarker *marker = make<SampleMarker>();
            hr = marker ? sample->SetUnknown(kSampleMarker, marker) : E_OUTOFMEMORY;
            if (marker) marker->Release();
        }
        release(buffer);
        if (FAILED(hr)) {
            release(sample);
            return hr;
        }
        *made = sample;
        return S_OK;
    }

    // An event of the stream, with the input stream id where the documentation gives one.
    void queue(MediaEventType type, bool withStream) {
        IMFMediaEvent *event = nullptr;
        if (FAILED(MFCreateMediaEvent(type, GUID_NULL, S_OK, nullptr, &event))) return;
        if (withStream) event->SetUINT32(MF_EVENT_MFT_INPUT_STREAM_ID, 0);
        events_->QueueEvent(event);
        event->Release();
    }

    // delay=N on an async object: a thread of its own queues METransformHaveOutput after N
    // ms. It holds the object and the DLL until it ends. False when it could not start.
    bool start_delayed_output() {
        HMODULE module = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&delayed_output),
                                &module))
            return false;
        Delayed *job = make<Delayed>(this, generation_);
        if (!job) {
            FreeLibrary(module);
            return false;
        }
        AddRef();
        HANDLE thread = CreateThread(nullptr, 0, delayed_output, job, 0, nullptr);
        if (!thread) {
            destroy(job);
            InterlockedDecrement(&refs_);  // the caller holds a reference: never the last
            FreeLibrary(module);
            return false;
        }
        CloseHandle(thread);
        return true;
    }
    struct Delayed {
        Delayed(Transform *t, unsigned g) : transform(t), generation(g) {}
        Transform *transform;
        unsigned generation;
    };
    static DWORD WINAPI delayed_output(void *argument) {
        Delayed *job = static_cast<Delayed *>(argument);
        Transform *t = job->transform;
        const DWORD waited = WaitForSingleObject(t->wake_, DWORD(t->config_.delayMs));
        {
            Lock lock(t);
            if (!t->shutdown_ && t->generation_ == job->generation && t->pending_) {
                // Before the event is queued: whoever sees it sees the record too.
                if (waited == WAIT_TIMEOUT) record_delay(t->cls_, t->config_.delayMs);
                ++t->haveOutputs_;
                t->queue(METransformHaveOutput, false);
            }
        }
        destroy(job);
        t->Release();
        FreeLibraryAndExitThread(g_module, 0);
    }

    volatile LONG refs_ = 1;
    const int cls_;
    const bool async_;
    Config config_;
    CRITICAL_SECTION lock_;
    IMFAttributes *attributes_ = nullptr;
    IMFMediaEventQueue *events_ = nullptr;
    HANDLE wake_ = nullptr;  // set at shutdown: a delayed output stops waiting
    bool unlocked_ = false, shutdown_ = false;

    IMFMediaType *inputType_ = nullptr, *outputType_ = nullptr;
    // The output type last set, kept through a stream change until it is set again.
    IMFMediaType *lastOutputType_ = nullptr;
    UINT32 inWidth_ = 0, inHeight_ = 0;
    GUID inSubtype_ = GUID_NULL;
    OutputParams out_;
    lossless::ExtendedPcmStream stream_;
    bool headerPublished_ = false, streamChanged_ = false;

    Bytes packet_, chroma_;
    bool pending_ = false, packetIdr_ = false, hasTime_ = false, hasDuration_ = false;
    LONGLONG time_ = 0, duration_ = 0;
    bool idrNext_ = true;
    uint64_t gop_ = 0, sinceIdr_ = 0, forcedKeys_ = 0;
    bool valueSet_[kPropertyCount] = {};
    uint64_t values_[kPropertyCount] = {};

    // Async: the stream started, the events outstanding, a drain waiting for its packet.
    bool streaming_ = false, drainPending_ = false;
    int needInputs_ = 0, haveOutputs_ = 0;
    unsigned generation_ = 0;
};

HRESULT create_transform(int cls, REFIID iid, void **object) {
    Transform *transform = make<Transform>(cls);
    if (!transform) return E_OUTOFMEMORY;
    HRESULT hr = transform->init();
    if (SUCCEEDED(hr)) hr = transform->QueryInterface(iid, object);
    if (FAILED(hr)) transform->abandon();
    transform->Release();
    return hr;
}

}  // namespace mfdouble
