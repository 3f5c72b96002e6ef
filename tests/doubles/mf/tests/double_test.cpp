// The MFT double driven as a Media Foundation client drives a vendor's encoder: found by
// MFTEnumEx in the right order, activated, its pictures decoding (by Debian's ffmpeg) to
// exactly the pushed ones in every mode; the async rules refusing what they must; every
// knob, the injected failure and the report.
#include <gtest/gtest.h>
#include <windows.h>

#include <codecapi.h>
#include <mferror.h>
#include <objbase.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "checks.h"
#include "mf_double_control.h"
#include "support/media.h"
#include "support/os.h"

namespace mfdouble_test {
namespace {

using mfclient::Encoder;
using mfclient::kHardware;
using mfclient::kSoftware;
using mfclient::Settings;

const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2, {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};

class MftDoubleTest : public testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_TRUE(SUCCEEDED(startup.result())) << mfclient::hresult_text(startup.result());
        ASSERT_TRUE(mft.loaded()) << mft.error();
        ASSERT_EQ(mft.configure(""), 0);
    }
    void TearDown() override { EXPECT_EQ(mft.live(), "") << "left alive in the double"; }
    ~MftDoubleTest() override { CoUninitialize(); }
    mfclient::Startup startup;
    MftDouble mft;
};

std::vector<std::string> clsids(const std::vector<mfclient::Listed> &listed) {
    std::vector<std::string> ids;
    for (const auto &item : listed) ids.push_back(item.clsid + " " + std::to_string(item.flags));
    return ids;
}

// Registered as a vendor registers: both classes for each input it names, the hardware one
// first, each found by its flags, and COM's path to each is the installed copy in the
// system directory of this process's kind.
TEST_F(MftDoubleTest, MftEnumExListsBothClassesHardwareFirst) {
    const std::string hardware = std::string(kHardwareClsid) + " 6", software = std::string(kSoftwareClsid) + " 0";
    for (const GUID &input : {MFVideoFormat_NV12, MFVideoFormat_I420, MFVideoFormat_IYUV}) {
        SCOPED_TRACE(mfclient::guid_text(input));
        HRESULT hr = E_FAIL;
        const UINT32 all = MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_ASYNCMFT | MFT_ENUM_FLAG_SYNCMFT;
        EXPECT_EQ(clsids(mfclient::enumerate(all, input, &hr)), (std::vector<std::string>{hardware, software}));
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(clsids(mfclient::enumerate(MFT_ENUM_FLAG_HARDWARE, input)), std::vector<std::string>{hardware});
        EXPECT_EQ(clsids(mfclient::enumerate(MFT_ENUM_FLAG_SYNCMFT, input)), std::vector<std::string>{software});
    }
    EXPECT_TRUE(mfclient::enumerate(MFT_ENUM_FLAG_HARDWARE, MFVideoFormat_YUY2).empty()) << "YUY2 is not registered";
    const std::string installed = lower(os::system_directory() + "\\VelostraMftDouble.dll");
    EXPECT_EQ(lower(mfclient::server_path(kHardware)), installed);
    EXPECT_EQ(lower(mfclient::server_path(kSoftware)), installed);
    EXPECT_EQ(lower(mft.path()), installed);
}

struct EncodeCase {
    const char *name;
    int cls;
    const char *input;  // nv12, i420, iyuv
    const char *config;
    int width, height;
    int gop;  // -1: left unset
    std::vector<int> forceAt;
    int pictures;
    const char *kinds;
    bool inputFirst;
    int streamChanges;
};
void PrintTo(const EncodeCase &c, std::ostream *out) { *out << c.name; }

const GUID &subtype_of(const char *input) {
    const std::string word = input;
    return word == "nv12" ? MFVideoFormat_NV12 : word == "i420" ? MFVideoFormat_I420 : MFVideoFormat_IYUV;
}

const EncodeCase kEncodeCases[] = {
    // GOP unset: one IDR only, as some GPUs give.
    {"SoftwareNv12GopUnset", kSoftware, "nv12", "", 176, 144, -1, {}, 4, "RPPP", false, 0},
    {"HardwareI420Gop3", kHardware, "i420", "", 176, 144, 3, {}, 7, "RPPRPPR", false, 0},
    {"HardwareIyuvForcedKey", kHardware, "iyuv", "input=i420", 64, 48, 0, {2}, 4, "RPRP", false, 0},
    {"SoftwareMftSamples", kSoftware, "i420", "samples=mft", 64, 48, 2, {}, 3, "RPR", false, 0},
    {"HardwareMftSamplesStreamChange", kHardware, "nv12", "samples=mft,stream-change=1", 64, 48, 2, {}, 3, "RPR",
     false, 1},
    {"SoftwareStreamChange", kSoftware, "nv12", "stream-change=1", 64, 48, -1, {}, 2, "RP", false, 1},
    // The client sets the output first and retries after MF_E_TRANSFORM_TYPE_NOT_SET.
    {"SoftwareInputFirst", kSoftware, "i420", "order=input-first", 64, 48, -1, {}, 2, "RP", false, 0},
    {"HardwareAnyOrderInputSetFirst", kHardware, "nv12", "order=any", 64, 48, -1, {}, 2, "RP", true, 0},
    // Off the macroblock grid: the stream is cropped.
    {"HardwareOffTheGrid", kHardware, "nv12", "", 100, 58, 4, {}, 5, "RPPPR", false, 0},
    {"SoftwareHeaderNever", kSoftware, "nv12", "header=never", 64, 48, -1, {}, 2, "RP", false, 0},
};

class EncodeTest : public MftDoubleTest, public testing::WithParamInterface<EncodeCase> {};

TEST_P(EncodeTest, DecodesToThePushedPictures) {
    const EncodeCase &c = GetParam();
    ASSERT_EQ(mft.configure(c.config), 0);
    Settings settings;
    settings.width = c.width;
    settings.height = c.height;
    settings.gop = c.gop;
    settings.input = subtype_of(c.input);
    settings.inputFirst = c.inputFirst;
    const Encoded encoded = encode(c.cls, settings, c.pictures, c.forceAt);
    ASSERT_EQ(encoded.error, "");
    EXPECT_EQ(encoded.kinds, c.kinds);
    EXPECT_EQ(encoded.streamChanges, c.streamChanges);
    EXPECT_EQ(encoded.mftSamples, contains(c.config, "samples=mft"));
    for (size_t i = 0; i < encoded.packets.size(); ++i) {
        const auto &packet = encoded.packets[i];
        EXPECT_EQ(packet.time, 1000 + LONGLONG(i) * 400000) << "picture " << i;
        EXPECT_EQ(packet.duration, 400000) << "picture " << i;
        // SPS and PPS in front of each IDR picture, in every header mode.
        const std::vector<int> nals = media::nal_types(packet.bytes.data(), packet.bytes.size());
        EXPECT_EQ(nals, packet.cleanPoint ? (std::vector<int>{7, 8, 5}) : std::vector<int>{1}) << "picture " << i;
    }
    EXPECT_TRUE(decodes_to(encoded.stream(), encoded.pictures, c.width, c.height, std::string("encode-") + c.name));
    EXPECT_EQ(mft.violation(), "");
    EXPECT_EQ(mft.field("created " + std::string(mfclient::class_name(c.cls))), "1");
}

INSTANTIATE_TEST_SUITE_P(Modes, EncodeTest, testing::ValuesIn(kEncodeCases),
                         [](const testing::TestParamInfo<EncodeCase> &info) { return std::string(info.param.name); });

// MF_MT_MPEG_SEQUENCE_HEADER on the output type: at once, after the first packet, or never;
// where it is, it is the SPS and PPS in front of the first packet.
TEST_F(MftDoubleTest, SequenceHeaderComesWhenTheModeSays) {
    struct Row {
        const char *config;
        bool atOpen, afterFirst;
    };
    for (const Row &row : {Row{"", true, true}, Row{"header=after-first", false, true}, Row{"header=never", false, false}}) {
        for (int cls : {kHardware, kSoftware}) {
            SCOPED_TRACE(std::string(row.config) + " " + mfclient::class_name(cls));
            ASSERT_EQ(mft.configure(row.config), 0);
            Settings settings;
            Encoder encoder(cls);
            ASSERT_EQ(encoder.open(settings), "");
            const std::string atOpen = encoder.output_sequence_header();
            mfclient::Packet packet;
            ASSERT_EQ(encoder.push(test_picture(settings.width, settings.height, 0), 0, &packet), "");
            const std::string afterFirst = encoder.output_sequence_header();
            EXPECT_EQ(!atOpen.empty(), row.atOpen);
            EXPECT_EQ(!afterFirst.empty(), row.afterFirst);
            if (!afterFirst.empty()) {
                EXPECT_EQ(media::nal_types(reinterpret_cast<const uint8_t *>(afterFirst.data()), afterFirst.size()),
                          (std::vector<int>{7, 8}));
                EXPECT_EQ(std::string(packet.bytes.begin(), packet.bytes.begin() + long(afterFirst.size())), afterFirst);
            }
            EXPECT_EQ(encoder.close(), "");
        }
    }
    EXPECT_EQ(mft.violation(), "");
}

// The async class's rules, and a client's faults either class answers alike: each fault gets
// Microsoft's answer, reads or writes nothing out of bounds, and is the recorded violation.
struct Fault {
    const char *name;
    // Drives the encoder into the fault; the fault's answer.
    std::function<HRESULT(Encoder &, const Settings &)> fault;
    HRESULT answer;
    const char *violation;
    int cls = kHardware;
};
void PrintTo(const Fault &f, std::ostream *out) { *out << f.name; }

HRESULT set_output_type(Encoder &e, const Settings &s) {
    IMFMediaType *type = mfclient::output_type(s);
    const HRESULT hr = e.transform()->SetOutputType(0, type, 0);
    type->Release();
    return hr;
}
HRESULT input_sample(IMFSample **sample, const Settings &s) {
    IMFMediaBuffer *buffer = nullptr;
    const DWORD size = DWORD(s.width * s.height * 3 / 2);
    HRESULT hr = MFCreateSample(sample);
    if (SUCCEEDED(hr)) hr = MFCreateMemoryBuffer(size, &buffer);
    if (SUCCEEDED(hr)) hr = buffer->SetCurrentLength(size);
    if (SUCCEEDED(hr)) hr = (*sample)->AddBuffer(buffer);
    if (buffer) buffer->Release();
    return hr;
}
HRESULT process_input(Encoder &e, const Settings &s) {
    IMFSample *sample = nullptr;
    HRESULT hr = input_sample(&sample, s);
    if (SUCCEEDED(hr)) hr = e.transform()->ProcessInput(0, sample, 0);
    if (sample) sample->Release();
    return hr;
}
HRESULT process_output(Encoder &e) {
    MFT_OUTPUT_DATA_BUFFER output = {};
    DWORD status = 0;
    IMFSample *sample = nullptr;
    IMFMediaBuffer *buffer = nullptr;
    MFCreateSample(&sample);
    MFCreateAlignedMemoryBuffer(1 << 20, 15, &buffer);
    sample->AddBuffer(buffer);
    buffer->Release();
    output.pSample = sample;
    const HRESULT hr = e.transform()->ProcessOutput(0, 1, &output, &status);
    sample->Release();
    return hr;
}
// Waits for the event; a failure is an HRESULT no fault answers.
HRESULT wait_for(Encoder &e, MediaEventType wanted) {
    std::string error;
    const MediaEventType got = e.next_event(10000, &error);
    return error.empty() && got == wanted ? S_OK : HRESULT(0x8BADF00D);
}

const Fault kFaults[] = {
    {"OutputTypeBeforeTheUnlock", [](Encoder &e, const Settings &s) { return set_output_type(e, s); },
     MF_E_TRANSFORM_ASYNC_LOCKED, "hardware SetOutputType: called before MF_TRANSFORM_ASYNC_UNLOCK"},
    {"CodecApiBeforeTheUnlock",
     [](Encoder &e, const Settings &) {
         ICodecAPI *codec = nullptr;
         e.transform()->QueryInterface(kIidCodecApi, reinterpret_cast<void **>(&codec));
         const GUID gop = {STATIC_CODECAPI_AVEncMPVGOPSize};
         VARIANT v;
         VariantInit(&v);
         v.vt = VT_UI4;
         v.ulVal = 30;
         const HRESULT hr = codec->SetValue(&gop, &v);
         codec->Release();
         return hr;
     },
     MF_E_TRANSFORM_ASYNC_LOCKED, "hardware SetValue: called before MF_TRANSFORM_ASYNC_UNLOCK"},
    {"InputBeforeStartOfStream",
     [](Encoder &e, const Settings &s) {
         if (!e.unlock().empty() || !e.set_types(s).empty()) return E_FAIL;
         e.transform()->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
         std::string none;
         if (e.next_event(200, &none) != MEUnknown) return HRESULT(0x8BADF00D);  // no NeedInput yet
         return process_input(e, s);
     },
     MF_E_NOTACCEPTING, "hardware ProcessInput: no METransformNeedInput outstanding"},
    {"SecondInputOnOneNeedInput",
     [](Encoder &e, const Settings &s) {
         if (!e.unlock().empty() || !e.set_types(s).empty() || !e.start().empty()) return E_FAIL;
         if (FAILED(wait_for(e, METransformNeedInput)) || FAILED(process_input(e, s))) return E_FAIL;
         return process_input(e, s);
     },
     MF_E_NOTACCEPTING, "hardware ProcessInput: no METransformNeedInput outstanding"},
    {"OutputWithoutHaveOutput",
     [](Encoder &e, const Settings &s) {
         if (!e.unlock().empty() || !e.set_types(s).empty() || !e.start().empty()) return E_FAIL;
         return process_output(e);
     },
     E_UNEXPECTED, "hardware ProcessOutput: no METransformHaveOutput outstanding"},
    {"CallAfterShutdown",
     [](Encoder &e, const Settings &) {
         IMFShutdown *shutdown = nullptr;
         e.transform()->QueryInterface(IID_IMFShutdown, reinterpret_cast<void **>(&shutdown));
         shutdown->Shutdown();
         MFSHUTDOWN_STATUS status = MFSHUTDOWN_INITIATED;
         const HRESULT statusHr = shutdown->GetShutdownStatus(&status);
         shutdown->Release();
         if (statusHr != S_OK || status != MFSHUTDOWN_COMPLETED) return E_FAIL;
         DWORD inputs = 0, outputs = 0;
         return e.transform()->GetStreamCount(&inputs, &outputs);
     },
     MF_E_SHUTDOWN, "hardware GetStreamCount: called after IMFShutdown::Shutdown"},
    // IMFActivate::ShutdownObject only releases it (Wine, and Microsoft's rule holds anyway).
    {"ReleasedWithoutShutdown",
     [](Encoder &e, const Settings &) {
         e.release_without_shutdown();
         return S_OK;
     },
     S_OK, "hardware Shutdown: released without IMFShutdown::Shutdown"},
};

HRESULT output_into(Encoder &e, IMFSample *sample) {
    MFT_OUTPUT_DATA_BUFFER output = {};
    output.pSample = sample;
    DWORD status = 0;
    return e.transform()->ProcessOutput(0, 1, &output, &status);
}
// A buffer over memory at an offset from an aligned start (Wine 8 has no
// MFCreateMediaBufferWrapper).
class OffsetBuffer final : public IMFMediaBuffer {
public:
    OffsetBuffer(DWORD size, DWORD offset) : memory_(size + offset + 16), size_(size) {
        data_ = reinterpret_cast<BYTE *>((reinterpret_cast<uintptr_t>(memory_.data()) + 15) & ~uintptr_t(15)) + offset;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMFMediaBuffer)) {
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
        if (left == 0) delete this;
        return ULONG(left);
    }
    HRESULT STDMETHODCALLTYPE Lock(BYTE **data, DWORD *max, DWORD *current) override {
        *data = data_;
        if (max) *max = size_;
        if (current) *current = length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD *length) override {
        *length = length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD length) override {
        if (length > size_) return E_INVALIDARG;
        length_ = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD *max) override {
        *max = size_;
        return S_OK;
    }

private:
    volatile LONG refs_ = 1;
    std::vector<BYTE> memory_;
    BYTE *data_;
    DWORD size_, length_ = 0;
};

HRESULT output_into_buffer(Encoder &e, DWORD size, DWORD offset) {
    IMFSample *sample = nullptr;
    MFCreateSample(&sample);
    IMFMediaBuffer *buffer = new OffsetBuffer(size, offset);
    sample->AddBuffer(buffer);
    buffer->Release();
    const HRESULT hr = output_into(e, sample);
    sample->Release();
    return hr;
}
const Fault kClientFaults[] = {
    {"InputBeforeTheTypes", [](Encoder &e, const Settings &s) { return process_input(e, s); },
     MF_E_TRANSFORM_TYPE_NOT_SET, "software ProcessInput: the input and output types are not both set", kSoftware},
    {"InputBufferTooSmall",
     [](Encoder &e, const Settings &s) {
         if (!e.set_types(s).empty()) return E_FAIL;
         Settings smaller = s;
         smaller.height = s.height - 2;
         return process_input(e, smaller);
     },
     E_INVALIDARG, "software ProcessInput: the buffer holds 37488 bytes, a picture is 38016", kSoftware},
    {"OutputBufferTooSmall",
     [](Encoder &e, const Settings &s) {
         if (!e.set_types(s).empty() || FAILED(process_input(e, s))) return E_FAIL;
         return output_into_buffer(e, 1000, 0);
     },
     MF_E_BUFFERTOOSMALL, "software ProcessOutput: the output buffer holds 1000 bytes, the packet is ", kSoftware},
    {"OutputBufferMisaligned",
     [](Encoder &e, const Settings &s) {
         if (!e.set_types(s).empty() || FAILED(process_input(e, s))) return E_FAIL;
         return output_into_buffer(e, 1 << 20, 4);
     },
     E_INVALIDARG, "software ProcessOutput: the output buffer is not 16-byte aligned", kSoftware},
    {"NoOutputSample",
     [](Encoder &e, const Settings &s) {
         if (!e.set_types(s).empty() || FAILED(process_input(e, s))) return E_FAIL;
         return output_into(e, nullptr);
     },
     E_INVALIDARG, "software ProcessOutput: no output sample given", kSoftware},
    {"SecondStream",
     [](Encoder &e, const Settings &s) {
         IMFMediaType *type = mfclient::output_type(s);
         const HRESULT hr = e.transform()->SetOutputType(1, type, 0);
         type->Release();
         return hr;
     },
     MF_E_INVALIDSTREAMNUMBER, "software SetOutputType: stream 1: the only stream is 0", kSoftware},
    {"NullPointer", [](Encoder &e, const Settings &) { return e.transform()->GetStreamCount(nullptr, nullptr); },
     E_POINTER, "software GetStreamCount: a NULL pointer", kSoftware},
};

class RulesTest : public MftDoubleTest, public testing::WithParamInterface<Fault> {};

TEST_P(RulesTest, FaultGetsItsAnswerAndIsRecorded) {
    const Fault &f = GetParam();
    Settings settings;
    Encoder encoder(f.cls);
    ASSERT_EQ(encoder.activate(), "");
    EXPECT_EQ(mfclient::hresult_text(f.fault(encoder, settings)), mfclient::hresult_text(f.answer));
    EXPECT_EQ(mft.violation().substr(0, strlen(f.violation)), f.violation);
    EXPECT_EQ(encoder.close(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, RulesTest, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(ClientFaults, RulesTest, testing::ValuesIn(kClientFaults),
                         [](const testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });

// Async drain and flush: DrainComplete once no packet is pending, then no NeedInput until
// START_OF_STREAM again; a flush drops the packet inside and the stream starts afresh.
TEST_F(MftDoubleTest, DrainAndFlushWaitForStartOfStreamAgain) {
    Settings settings;
    Encoder encoder(kHardware);
    ASSERT_EQ(encoder.open(settings), "");
    IMFTransform *t = encoder.transform();
    std::string none;
    ASSERT_EQ(wait_for(encoder, METransformNeedInput), S_OK);
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    EXPECT_EQ(wait_for(encoder, METransformDrainComplete), S_OK);
    EXPECT_EQ(encoder.next_event(100, &none), MEUnknown) << "an event before START_OF_STREAM";
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    ASSERT_EQ(wait_for(encoder, METransformNeedInput), S_OK);
    // A drain with a packet inside: the packet first, then DrainComplete.
    ASSERT_EQ(process_input(encoder, settings), S_OK);
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), S_OK);
    ASSERT_EQ(wait_for(encoder, METransformHaveOutput), S_OK);
    EXPECT_EQ(encoder.next_event(100, &none), MEUnknown) << "DrainComplete before the packet was taken";
    EXPECT_EQ(process_output(encoder), S_OK);
    EXPECT_EQ(wait_for(encoder, METransformDrainComplete), S_OK);
    // A flush drops the packet inside.
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    ASSERT_EQ(wait_for(encoder, METransformNeedInput), S_OK);
    ASSERT_EQ(process_input(encoder, settings), S_OK);
    ASSERT_EQ(wait_for(encoder, METransformHaveOutput), S_OK);
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0), S_OK);
    DWORD status = 0;
    EXPECT_EQ(t->GetOutputStatus(&status), S_OK);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0), S_OK);
    mfclient::Packet packet;
    EXPECT_EQ(encoder.push(test_picture(settings.width, settings.height, 0), 0, &packet), "");
    EXPECT_EQ(mft.violation(), "");
    EXPECT_EQ(encoder.close(), "");
}

// The output type Microsoft's encoder needs: each attribute left out is refused and
// recorded; what the encoder cannot take is refused without a violation.
TEST_F(MftDoubleTest, OutputTypeNeedsEveryAttributeAndRefusesWhatItCannotTake) {
    struct Row {
        const char *name;
        const char *config;
        std::function<void(IMFMediaType *)> change;
        HRESULT answer;
        const char *violation;
    };
    auto remove = [](const GUID &key) { return [key](IMFMediaType *t) { t->DeleteItem(key); }; };
    const Row rows[] = {
        {"NoBitrate", "", remove(MF_MT_AVG_BITRATE), MF_E_INVALIDMEDIATYPE, "no MF_MT_AVG_BITRATE above 0"},
        {"ZeroBitrate", "", [](IMFMediaType *t) { t->SetUINT32(MF_MT_AVG_BITRATE, 0); }, MF_E_INVALIDMEDIATYPE,
         "no MF_MT_AVG_BITRATE above 0"},
        {"NoFrameRate", "", remove(MF_MT_FRAME_RATE), MF_E_INVALIDMEDIATYPE, "no MF_MT_FRAME_RATE above 0"},
        {"RateZeroOverOne", "", [](IMFMediaType *t) { MFSetAttributeRatio(t, MF_MT_FRAME_RATE, 0, 1); },
         MF_E_INVALIDMEDIATYPE, "no MF_MT_FRAME_RATE above 0"},
        {"NoFrameSize", "", remove(MF_MT_FRAME_SIZE), MF_E_INVALIDMEDIATYPE, "no MF_MT_FRAME_SIZE"},
        {"NoInterlaceMode", "", remove(MF_MT_INTERLACE_MODE), MF_E_INVALIDMEDIATYPE, "no MF_MT_INTERLACE_MODE"},
        {"NoProfile", "", remove(MF_MT_MPEG2_PROFILE), MF_E_INVALIDMEDIATYPE, "no MF_MT_MPEG2_PROFILE"},
        {"NotH264", "", [](IMFMediaType *t) { t->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_HEVC); }, MF_E_INVALIDMEDIATYPE,
         "the subtype is not H.264"},
        {"OddWidth", "", [](IMFMediaType *t) { MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 175, 144); },
         MF_E_INVALIDMEDIATYPE, ""},
        {"AboveTheLargestSize", "max=1920x1088",
         [](IMFMediaType *t) { MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 1920, 1090); }, MF_E_INVALIDMEDIATYPE, ""},
        {"AtTheLargestSize", "max=1920x1088",
         [](IMFMediaType *t) { MFSetAttributeSize(t, MF_MT_FRAME_SIZE, 1920, 1088); }, S_OK, ""},
        {"HighWhereOnlyMainIsOffered", "high=0", [](IMFMediaType *) {}, MF_E_INVALIDMEDIATYPE, ""},
        {"MainWhereOnlyMainIsOffered", "high=0",
         [](IMFMediaType *t) { t->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_Main); }, S_OK, ""},
        {"Interlaced", "", [](IMFMediaType *t) { t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_FieldInterleavedUpperFirst); },
         MF_E_INVALIDMEDIATYPE, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(mft.configure(row.config), 0);
        Encoder encoder(kSoftware);
        ASSERT_EQ(encoder.activate(), "");
        Settings settings;
        IMFMediaType *type = mfclient::output_type(settings);
        row.change(type);
        EXPECT_EQ(mfclient::hresult_text(encoder.transform()->SetOutputType(0, type, 0)),
                  mfclient::hresult_text(row.answer));
        type->Release();
        EXPECT_EQ(mft.violation(), row.violation[0] ? std::string("software SetOutputType: ") + row.violation : "");
        EXPECT_EQ(encoder.close(), "");
    }
}

// What each input word lists, and the order Microsoft's encoder keeps: no input type until
// the output type is set.
TEST_F(MftDoubleTest, InputTypesFollowTheInputWordAfterTheOutputType) {
    struct Row {
        const char *config;
        std::vector<std::string> subtypes;
    };
    const std::string nv12 = mfclient::guid_text(MFVideoFormat_NV12), i420 = mfclient::guid_text(MFVideoFormat_I420),
                      iyuv = mfclient::guid_text(MFVideoFormat_IYUV);
    for (const Row &row : {Row{"", {nv12, i420, iyuv}}, Row{"input=nv12", {nv12}}, Row{"input=i420", {i420, iyuv}}}) {
        SCOPED_TRACE(row.config);
        ASSERT_EQ(mft.configure(row.config), 0);
        Encoder encoder(kHardware);
        ASSERT_EQ(encoder.activate(), "");
        ASSERT_EQ(encoder.unlock(), "");
        IMFMediaType *type = nullptr;
        EXPECT_EQ(encoder.transform()->GetInputAvailableType(0, 0, &type), MF_E_TRANSFORM_TYPE_NOT_SET);
        Settings settings;
        ASSERT_EQ(set_output_type(encoder, settings), S_OK);
        std::vector<std::string> listed;
        for (DWORD i = 0; encoder.transform()->GetInputAvailableType(0, i, &type) == S_OK; ++i) {
            GUID subtype = GUID_NULL;
            type->GetGUID(MF_MT_SUBTYPE, &subtype);
            UINT32 width = 0, height = 0;
            MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &width, &height);
            EXPECT_EQ(width, 176u);
            EXPECT_EQ(height, 144u);
            listed.push_back(mfclient::guid_text(subtype));
            type->Release();
        }
        EXPECT_EQ(listed, row.subtypes);
        EXPECT_EQ(encoder.close(), "");
    }
    EXPECT_EQ(mft.violation(), "");
}

// MFT_SET_TYPE_TEST_ONLY checks and changes nothing; a NULL type clears; a marker comes back
// as METransformMarker with its context.
TEST_F(MftDoubleTest, TestOnlyChangesNothingNullClearsAndMarkersComeBack) {
    Encoder encoder(kHardware);
    ASSERT_EQ(encoder.activate(), "");
    ASSERT_EQ(encoder.unlock(), "");
    IMFTransform *t = encoder.transform();
    Settings settings;
    IMFMediaType *type = mfclient::output_type(settings), *current = nullptr;
    EXPECT_EQ(t->SetOutputType(0, type, MFT_SET_TYPE_TEST_ONLY), S_OK);
    EXPECT_EQ(t->GetOutputCurrentType(0, &current), MF_E_TRANSFORM_TYPE_NOT_SET);
    EXPECT_EQ(t->SetOutputType(0, type, 0), S_OK);
    ASSERT_EQ(t->GetOutputCurrentType(0, &current), S_OK);
    UINT32 width = 0, height = 0;
    MFGetAttributeSize(current, MF_MT_FRAME_SIZE, &width, &height);
    EXPECT_EQ(width, 176u);
    current->Release();
    EXPECT_EQ(t->SetOutputType(0, nullptr, 0), S_OK);
    EXPECT_EQ(t->GetOutputCurrentType(0, &current), MF_E_TRANSFORM_TYPE_NOT_SET);
    type->Release();
    ASSERT_EQ(encoder.set_types(settings), "");
    ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_MARKER, 1234), S_OK);
    IMFMediaEventGenerator *events = nullptr;
    ASSERT_EQ(t->QueryInterface(IID_IMFMediaEventGenerator, reinterpret_cast<void **>(&events)), S_OK);
    IMFMediaEvent *event = nullptr;
    ASSERT_EQ(events->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event), S_OK);
    MediaEventType kind = MEUnknown;
    UINT64 context = 0;
    event->GetType(&kind);
    event->GetUINT64(MF_EVENT_MFT_CONTEXT, &context);
    EXPECT_EQ(kind, MediaEventType(METransformMarker));
    EXPECT_EQ(context, 1234u);
    event->Release();
    events->Release();
    EXPECT_EQ(mft.violation(), "");
    EXPECT_EQ(encoder.close(), "");
}

// ICodecAPI: the properties it takes, those a configuration drops, no B pictures, and the
// values in the report.
TEST_F(MftDoubleTest, CodecApiTakesItsPropertiesAndReportsThem) {
    ASSERT_EQ(mft.configure("unsupported=AVEncCommonQuality+AVLowLatencyMode"), 0);
    Encoder encoder(kSoftware);
    ASSERT_EQ(encoder.activate(), "");
    ICodecAPI *codec = nullptr;
    ASSERT_EQ(encoder.transform()->QueryInterface(kIidCodecApi, reinterpret_cast<void **>(&codec)), S_OK);
    auto set = [&](const GUID &api, VARTYPE vt, ULONG value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        if (vt == VT_BOOL) v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
        else v.ulVal = value;
        return codec->SetValue(&api, &v);
    };
    const GUID rate = {STATIC_CODECAPI_AVEncCommonRateControlMode}, mean = {STATIC_CODECAPI_AVEncCommonMeanBitRate},
               gop = {STATIC_CODECAPI_AVEncMPVGOPSize}, b = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount},
               quality = {STATIC_CODECAPI_AVEncCommonQuality}, latency = {STATIC_CODECAPI_AVLowLatencyMode},
               other = {STATIC_CODECAPI_AVEncVideoEncodeQP};
    EXPECT_EQ(codec->IsSupported(&rate), S_OK);
    EXPECT_EQ(codec->IsSupported(&gop), S_OK);
    EXPECT_EQ(codec->IsSupported(&quality), S_FALSE);
    EXPECT_EQ(codec->IsSupported(&latency), S_FALSE);
    EXPECT_EQ(codec->IsSupported(&other), S_FALSE);
    EXPECT_EQ(set(rate, VT_UI4, eAVEncCommonRateControlMode_CBR), S_OK);
    EXPECT_EQ(set(mean, VT_UI4, 2500000), S_OK);
    EXPECT_EQ(set(gop, VT_UI4, 12), S_OK);
    EXPECT_EQ(set(b, VT_UI4, 0), S_OK);
    EXPECT_EQ(set(b, VT_UI4, 2), E_INVALIDARG);
    EXPECT_EQ(set(quality, VT_UI4, 70), E_NOTIMPL);
    EXPECT_EQ(set(latency, VT_BOOL, 1), E_NOTIMPL);
    EXPECT_EQ(set(gop, VT_BSTR, 0), E_INVALIDARG);
    VARIANT value;
    VariantInit(&value);
    EXPECT_EQ(codec->GetValue(&gop, &value), S_OK);
    EXPECT_EQ(value.vt, VT_UI4);
    EXPECT_EQ(value.ulVal, 12u);
    codec->Release();
    const std::string report = mft.report();
    EXPECT_TRUE(contains(report, "codecapi software AVEncCommonRateControlMode 0\n"
                                 "codecapi software AVEncCommonMeanBitRate 2500000\n"
                                 "codecapi software AVEncMPVGOPSize 12\n"
                                 "codecapi software AVEncMPVDefaultBPictureCount 0\n"))
        << report;
    EXPECT_EQ(mft.calls("software", "SetValue"), 8);
    EXPECT_EQ(mft.calls("software", "IsSupported"), 5);
    EXPECT_EQ(encoder.close(), "");
}

// fail=: the N-th call of one method (of one class, or of either) answers the HRESULT, has
// no effect, and the encoder the client closes leaves nothing alive.
TEST_F(MftDoubleTest, InjectedFailureHitsTheNthCallOnly) {
    struct Row {
        const char *config;
        int cls;
        const char *error;     // in what the client met
        const char *injected;  // the report's line
    };
    const Row rows[] = {
        // Wine's ActivateObject turns the class factory's failure into MF_E_INVALIDREQUEST.
        {"fail=CreateInstance:0x80004005", kSoftware, "ActivateObject failed: 0xC00D36B2", "software CreateInstance#1 0x80004005"},
        {"fail=ActivateObject:0x80004005", kHardware, "ActivateObject failed: 0xC00D36B2", "hardware CreateInstance#1 0x80004005"},
        {"fail=SetOutputType:0x80070057", kSoftware, "SetOutputType failed: 0x80070057",
         "software SetOutputType#1 0x80070057"},
        {"fail=GetOutputStreamInfo:0xC00D36B2", kHardware, "GetOutputStreamInfo failed: 0xC00D36B2",
         "hardware GetOutputStreamInfo#1 0xC00D36B2"},
        {"fail=hardware.SetValue#2:0x80004001", kHardware, "ICodecAPI::SetValue(low latency) failed: 0x80004001",
         "hardware SetValue#2 0x80004001"},
        {"fail=software.ProcessInput#2:0x8000FFFF", kSoftware, "picture 1: ProcessInput failed: 0x8000FFFF",
         "software ProcessInput#2 0x8000FFFF"},
        {"fail=ProcessOutput#3:2147500037", kHardware, "picture 2: ProcessOutput failed: 0x80004005",
         "hardware ProcessOutput#3 0x80004005"},
        // A shutdown made to fail still shuts down.
        {"fail=Shutdown:0x80004005", kHardware, "IMFShutdown::Shutdown failed: 0x80004005", "hardware Shutdown#1 0x80004005"},
        // Another class's call: nothing fails.
        {"fail=hardware.SetOutputType:0x80004005", kSoftware, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.config);
        ASSERT_EQ(mft.configure(row.config), 0);
        Settings settings;
        settings.gop = 5;
        const Encoded encoded = encode(row.cls, settings, 3);
        if (row.error[0]) EXPECT_TRUE(contains(encoded.error, row.error)) << encoded.error;
        else EXPECT_EQ(encoded.error, "");
        EXPECT_EQ(mft.field("injected"), row.injected);
        EXPECT_EQ(mft.live(), "");
        EXPECT_EQ(mft.violation(), "");
    }
}

// The report: what was made, called, set and by which thread; a configuration from the
// variable at creation, and one that cannot be read.
TEST_F(MftDoubleTest, ReportNamesCallsTypesValuesAndThreads) {
    Settings settings;
    settings.gop = 3;
    settings.parNum = 16;
    settings.parDen = 11;
    Encoded hardware;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        hardware = encode(kHardware, settings, 2);
        CoUninitialize();
    }).join();
    ASSERT_EQ(hardware.error, "");
    settings.input = MFVideoFormat_I420;
    ASSERT_EQ(encode(kSoftware, settings, 1).error, "");
    const std::string report = mft.report();
    EXPECT_TRUE(contains(report, "\nconfig input=both order=output-first header=at-once stream-change=0 samples=client "
                                 "max=4096x4096 high=1 cheap=0 delay=0 unsupported= fail=\n"))
        << report;
    EXPECT_TRUE(contains(report, "\ncreated hardware 1\ncreated software 1\n")) << report;
    EXPECT_TRUE(contains(report, "\ncalls hardware ProcessInput 2\n")) << report;
    EXPECT_TRUE(contains(report, "\ncalls software ProcessOutput 2\n")) << report;  // the packet, then NEED_MORE_INPUT
    EXPECT_TRUE(contains(report, "\ncodecapi hardware AVEncMPVGOPSize 3\ncodecapi hardware AVLowLatencyMode 1\n"))
        << report;
    EXPECT_TRUE(contains(report, "\ntype hardware output subtype=H264 size=176x144 rate=25/1 bitrate=2000000 "
                                 "interlace=2 profile=100 par=16/11\ntype hardware input subtype=NV12 size=176x144 "
                                 "rate=25/1\n"))
        << report;
    EXPECT_TRUE(contains(report, "\ntype software input subtype=I420 size=176x144 rate=25/1\n")) << report;
    const std::string softwareThreads = mft.field("threads software");
    EXPECT_EQ(softwareThreads, std::to_string(GetCurrentThreadId()));
    EXPECT_NE(mft.field("threads hardware"), softwareThreads);
    EXPECT_NE(mft.field("threads hardware"), "(none)");
    EXPECT_TRUE(contains(report, "\ninjected\nviolation\nend\n")) << report;

    // The variable, read when an object is made.
    os::set_variable("VELOSTRA_MFDOUBLE", "input=nv12,delay=0");
    {
        Encoder encoder(kSoftware);
        EXPECT_EQ(encoder.activate(), "");
        EXPECT_TRUE(contains(mft.field("config"), "input=nv12 ")) << mft.report();
        EXPECT_EQ(mft.field("created software"), "1");  // applied afresh
    }
    os::set_variable("VELOSTRA_MFDOUBLE", "input=yuy2");
    {
        Encoder encoder(kSoftware);
        EXPECT_EQ(encoder.activate(), "");
        EXPECT_TRUE(contains(mft.field("config"), "input=both ")) << mft.report();
        EXPECT_EQ(mft.violation(), "software CreateInstance: VELOSTRA_MFDOUBLE: cannot read \"input=yuy2\"");
    }
    os::set_variable("VELOSTRA_MFDOUBLE", nullptr);
    EXPECT_EQ(mft.configure("order=sideways"), -1);
    EXPECT_EQ(mft.configure("fail=NoSuchCall:1"), -1);
    EXPECT_EQ(mft.configure("max=0x100"), -1);
    EXPECT_EQ(mft.configure("fail=SetOutputType#0:1"), -1);
}

// A sample the MFT made is counted until its client lets it go; cheap mode's packets are
// small and keep their NAL structure.
TEST_F(MftDoubleTest, MftSamplesLiveUntilReleasedAndCheapPacketsAreSmall) {
    ASSERT_EQ(mft.configure("samples=mft,cheap=1"), 0);
    Settings settings;
    settings.width = 1920;
    settings.height = 1080;
    settings.gop = 2;
    Encoder encoder(kHardware);
    ASSERT_EQ(encoder.open(settings), "");
    const std::vector<uint8_t> picture(size_t(1920) * 1080 * 3 / 2, 0x80);
    for (int i = 0; i < 3; ++i) {
        mfclient::Packet packet;
        ASSERT_EQ(encoder.push(picture, i, &packet), "");
        EXPECT_LT(packet.bytes.size(), 200u);
        EXPECT_EQ(media::nal_types(packet.bytes.data(), packet.bytes.size()),
                  i % 2 == 0 ? (std::vector<int>{7, 8, 5}) : std::vector<int>{1});
        EXPECT_NE(encoder.held_sample(), nullptr);
        EXPECT_EQ(mft.live(), "1 transforms, 1 samples");
    }
    encoder.release_held_sample();
    EXPECT_EQ(mft.live(), "1 transforms");
    EXPECT_EQ(encoder.close(), "");
    EXPECT_EQ(mft.violation(), "");
}

// delay=N: a sync ProcessOutput lets its packet out only after sleeping N ms; an async
// object queues METransformHaveOutput only once N ms have passed since the ProcessInput.
// Read from the double's own record of each whole wait, made before the packet or the event
// goes out, not timed here: GetTickCount under Wine read 287 ms round a Sleep(300).
TEST_F(MftDoubleTest, DelayHoldsEachPacketBack) {
    ASSERT_EQ(mft.configure("delay=300"), 0);
    Settings settings;
    for (int cls : {kSoftware, kHardware}) {
        SCOPED_TRACE(mfclient::class_name(cls));
        const std::string delays = std::string("delays ") + (cls == kHardware ? "hardware" : "software");
        Encoder encoder(cls);
        ASSERT_EQ(encoder.open(settings), "");
        EXPECT_EQ(mft.field(delays), "(none)") << "a packet held back before any input";
        if (cls == kHardware) {
            ASSERT_EQ(wait_for(encoder, METransformNeedInput), S_OK);
            ASSERT_EQ(process_input(encoder, settings), S_OK);
            EXPECT_EQ(wait_for(encoder, METransformHaveOutput), S_OK);
            EXPECT_EQ(mft.field(delays), "1 300") << "METransformHaveOutput came before the delay";
            EXPECT_EQ(process_output(encoder), S_OK);
        } else {
            mfclient::Packet packet;
            ASSERT_EQ(encoder.push(test_picture(settings.width, settings.height, 0), 0, &packet), "");
            EXPECT_FALSE(packet.bytes.empty());
            EXPECT_EQ(mft.field(delays), "1 300") << "the packet came out before the delay";
        }
        EXPECT_EQ(encoder.close(), "");
    }
    EXPECT_EQ(mft.violation(), "");
}

// Six encoders on six threads at once, both classes and both kinds of input: each stream is
// the one the same encoder gives alone.
TEST_F(MftDoubleTest, SixEncodersOnSixThreadsEachAsAlone) {
    auto settings_of = [](int i) {
        Settings s;
        s.width = 64 + 16 * i;
        s.height = 48;
        s.gop = 2 + i;
        s.input = i % 3 == 0 ? MFVideoFormat_NV12 : i % 3 == 1 ? MFVideoFormat_I420 : MFVideoFormat_IYUV;
        return s;
    };
    std::vector<std::string> alone;
    for (int i = 0; i < 6; ++i) {
        const Encoded e = encode(i % 2 == 0 ? kHardware : kSoftware, settings_of(i), 6);
        ASSERT_EQ(e.error, "");
        alone.push_back(e.stream());
    }
    std::vector<Encoded> together(6);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            together[size_t(i)] = encode(i % 2 == 0 ? kHardware : kSoftware, settings_of(i), 6);
            CoUninitialize();
        });
    for (auto &thread : threads) thread.join();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(together[size_t(i)].error, "") << i;
        EXPECT_TRUE(together[size_t(i)].stream() == alone[size_t(i)]) << "encoder " << i;
    }
    EXPECT_TRUE(decodes_to(alone[1], encode(kSoftware, settings_of(1), 6).pictures, 80, 48, "six-threads"));
    EXPECT_EQ(mft.violation(), "");
}

// Encoders one after another keep no handle of this process: events, samples, delayed
// outputs and all. Made through COM rather than MFTEnumEx, which keeps a handle per call in
// Wine 8 (MftEnumExKeepsAHandleInWine8 below).
TEST_F(MftDoubleTest, EncodersOneAfterAnotherKeepNoHandle) {
    for (const char *config : {"", "samples=mft,delay=1,stream-change=1"}) {
        SCOPED_TRACE(config);
        ASSERT_EQ(mft.configure(config), 0);
        auto cycle = [](int i) {
            Settings settings;
            settings.throughCom = true;
            settings.gop = 2;
            EXPECT_EQ(encode(i % 2 == 0 ? kHardware : kSoftware, settings, 3).error, "") << "encoder " << i;
        };
        for (int i = 0; i < 4; ++i) cycle(i);
        const int handles = os::open_handles();
        ASSERT_GT(handles, 0);
        for (int i = 0; i < 20; ++i) cycle(i);
        EXPECT_EQ(os::open_handles(), handles);
        EXPECT_EQ(mft.violation(), "");
    }
}

// What the test above steps around, so that it shows when Wine changes: MFTEnumEx keeps one
// handle per call on a category where something is registered, whether it lists anything
// or not (none on a category with nothing registered), and an activation through it keeps
// nothing more.
TEST_F(MftDoubleTest, MftEnumExKeepsAHandleInWine8) {
    auto kept = [](const std::function<void()> &call) {
        for (int i = 0; i < 2; ++i) call();
        const int handles = os::open_handles();
        for (int i = 0; i < 10; ++i) call();
        return os::open_handles() - handles;
    };
    EXPECT_EQ(kept([] { mfclient::enumerate(MFT_ENUM_FLAG_ALL, MFVideoFormat_NV12); }), 10);
    EXPECT_EQ(kept([] { mfclient::enumerate(MFT_ENUM_FLAG_ALL, MFVideoFormat_YUY2); }), 10) << "nothing listed";
    EXPECT_EQ(kept([] {
                  IMFActivate **activates = nullptr;
                  UINT32 count = 0;
                  MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, nullptr, &activates, &count);
                  for (UINT32 i = 0; i < count; ++i) activates[i]->Release();
                  CoTaskMemFree(activates);
              }),
              0)
        << "a category with nothing registered";
    EXPECT_EQ(kept([] {
                  Encoder encoder(kHardware);
                  EXPECT_EQ(encoder.activate(), "");
                  EXPECT_EQ(encoder.close(), "");
              }),
              10);
}

// A process of its own: the probe, with the report appended as the DLL goes.
TEST_F(MftDoubleTest, ProbeEncodesAndReportsAtUnload) {
    const ProbeRun run = run_probe(MFDOUBLE_PROBE, "probe32");
    expect_probe_encoded(run);
    EXPECT_TRUE(contains(run.output, "bits 32\n")) << run.output;
    EXPECT_EQ(run.report.compare(0, 39, "mfdouble VelostraMftDouble.dll bits=32 "), 0) << run.report;
}

// Loaded and unloaded as COM does, many times: it goes whole each time, keeps no handle, and
// appends its report as it goes.
TEST(MftDoubleUnload, GoesWholeEachTimeAndReportsAsItGoes) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        mfclient::Startup startup;
        ASSERT_TRUE(SUCCEEDED(startup.result()));
        const std::string path = mfclient::server_path(kSoftware);
        ASSERT_NE(path, "");
        const std::string report = media::scratch_folder("unload") + "/report.txt";
        os::set_variable("VELOSTRA_MFDOUBLE_REPORT", report.c_str());
        typedef HRESULT(WINAPI * GetClassObject)(REFCLSID, REFIID, void **);
        typedef HRESULT(WINAPI * CanUnloadNow)();
        auto cycle = [&]() -> std::string {
            HMODULE module = LoadLibraryA(path.c_str());
            if (!module) return "not loaded";
            auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void *>(GetProcAddress(module, "DllGetClassObject")));
            auto can = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void *>(GetProcAddress(module, "DllCanUnloadNow")));
            std::string error;
            for (int cls : {kHardware, kSoftware}) {
                IClassFactory *factory = nullptr;
                IMFTransform *transform = nullptr;
                if (FAILED(get(mfclient::kClassIds[cls], IID_IClassFactory, reinterpret_cast<void **>(&factory))) ||
                    FAILED(factory->CreateInstance(nullptr, IID_IMFTransform, reinterpret_cast<void **>(&transform)))) {
                    error = "no object";
                } else {
                    if (can() != S_FALSE) error = "unloadable with an object alive";
                    IMFShutdown *shutdown = nullptr;
                    if (SUCCEEDED(transform->QueryInterface(IID_IMFShutdown, reinterpret_cast<void **>(&shutdown)))) {
                        shutdown->Shutdown();
                        shutdown->Release();
                    }
                    transform->Release();
                }
                if (factory) factory->Release();
            }
            if (can() != S_OK) error = "not unloadable with nothing alive";
            FreeLibrary(module);
            if (os::library_loaded(path)) error = "still loaded";
            return error;
        };
        ASSERT_EQ(cycle(), "");  // Media Foundation's own first-use handles come here
        const int handles = os::open_handles();
        for (int i = 0; i < 20; ++i) ASSERT_EQ(cycle(), "") << "cycle " << i;
        EXPECT_EQ(os::open_handles(), handles);
        os::set_variable("VELOSTRA_MFDOUBLE_REPORT", nullptr);
        std::stringstream text;
        text << std::ifstream(report).rdbuf();
        const std::string blocks = text.str();
        size_t count = 0;
        for (size_t at = blocks.find("\nend\n"); at != std::string::npos; at = blocks.find("\nend\n", at + 1)) ++count;
        EXPECT_EQ(count, 21u);
        EXPECT_TRUE(contains(blocks, "live transforms 0\nlive samples 0\ncreated hardware 1\ncreated software 1\n"
                                     "calls hardware Shutdown 1\ncalls hardware CreateInstance 1\n"))
            << blocks.substr(0, 2000);
        EXPECT_FALSE(contains(blocks, "violation ")) << blocks.substr(0, 2000);
    }
    CoUninitialize();
}

}  // namespace
}  // namespace mfdouble_test
