// A Media Foundation client of the MFT double, written as a client of a vendor's encoder MFT
// is: MFTEnumEx, activation, the async unlock and events, ICodecAPI, the types in either
// order, the ProcessInput / ProcessOutput loop. For the double's own tests (gtest, i686) and
// its probe (plain, both kinds), so it returns texts rather than asserting.
#pragma once

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace mfclient {

enum Class { kHardware = 0, kSoftware = 1 };
extern const CLSID kClassIds[2];
const char *class_name(int cls);
std::string guid_text(const GUID &guid);
std::string hresult_text(HRESULT hr);

// MFStartup for the object's life.
class Startup {
public:
    Startup();
    ~Startup();
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

struct Listed {
    std::string clsid;
    UINT32 flags = 0;
    bool hasName = false;
};
// MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, flags, {video, input}, {video, H.264}): in order.
std::vector<Listed> enumerate(UINT32 flags, const GUID &input, HRESULT *hr = nullptr);
// HKCR\CLSID\{clsid}\InprocServer32 in this process's registry view, "" when missing.
std::string server_path(int cls);
// The machine field of a PE file's header (0x14C i386, 0x8664 x86_64), 0 when unreadable.
unsigned machine_of(const std::string &path);

struct Settings {
    int width = 176, height = 144;
    UINT32 rateNum = 25, rateDen = 1;
    UINT32 bitrate = 2000000;
    UINT32 profile = 100;  // eAVEncH264VProfile_High
    UINT32 parNum = 0, parDen = 0;
    GUID input;            // MFVideoFormat_NV12, _I420 or _IYUV
    int gop = -1;          // CODECAPI_AVEncMPVGOPSize, -1 leaves it unset
    bool lowLatency = true;
    bool inputFirst = false;  // the input type first (the output type is retried after it)
    bool throughCom = false;  // CoCreateInstance of the class rather than MFTEnumEx's activation
    Settings();
};

struct Packet {
    std::vector<uint8_t> bytes;
    bool cleanPoint = false;
    LONGLONG time = -1, duration = -1;
};

// One encoder: an MFT of one class through its activation object.
class Encoder {
public:
    explicit Encoder(int cls) : cls_(cls) {}
    ~Encoder();
    Encoder(const Encoder &) = delete;
    Encoder &operator=(const Encoder &) = delete;

    // Activates, sets up and starts streaming; "" or what failed.
    std::string open(const Settings &settings);  // activate() honours settings.throughCom
    // The steps of open() apart, for tests that break the rules between them.
    std::string activate(bool throughCom = false);  // MFTEnumEx and ActivateObject, or CoCreateInstance
    std::string unlock();     // the async unlock and the event generator
    std::string set_types(const Settings &settings);
    std::string start();      // BEGIN_STREAMING, START_OF_STREAM

    // One planar 4:2:0 picture in, its packet out ("" or what failed). With forceKey the
    // picture is asked to be an IDR one (CODECAPI_AVEncVideoForceKeyFrame).
    std::string push(const std::vector<uint8_t> &planar, LONGLONG time, Packet *packet, bool forceKey = false);
    // Async: the next event within timeoutMs (its type, or 0 and a text in *error).
    MediaEventType next_event(DWORD timeoutMs, std::string *error);
    // Shuts the MFT down and releases it: IMFShutdown where it has one, ShutdownObject.
    std::string close();
    // Lets it go as a careless client does: ShutdownObject alone.
    void release_without_shutdown();

    IMFTransform *transform() const { return transform_; }
    IMFActivate *activation() const { return activate_; }
    std::string output_sequence_header();  // MF_MT_MPEG_SEQUENCE_HEADER of the current output type, bytes
    int stream_changes() const { return streamChanges_; }
    // The sample the MFT made for the last packet (samples=mft), held until the next push.
    IMFSample *held_sample() const { return held_; }
    void release_held_sample();

private:
    std::string pull(Packet *packet);
    std::string set_output(const Settings &s);
    std::string set_input(const Settings &s);

    int cls_;
    Settings settings_;
    IMFActivate *activate_ = nullptr;
    IMFTransform *transform_ = nullptr;
    IMFMediaEventGenerator *events_ = nullptr;
    MFT_OUTPUT_STREAM_INFO outputInfo_ = {};
    int streamChanges_ = 0;
    IMFSample *held_ = nullptr;
    bool closed_ = false;
};

// The planar picture as NV12 (Y, then U and V interleaved).
std::vector<uint8_t> to_nv12(const std::vector<uint8_t> &planar, int width, int height);
// A media type for SetOutputType with everything Microsoft's encoder needs.
IMFMediaType *output_type(const Settings &s);

}  // namespace mfclient
