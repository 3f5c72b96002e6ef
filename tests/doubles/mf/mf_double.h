// The MFT double's shared pieces: its classes, the configuration an object is made with,
// and the records every call leaves for MfDoubleReport (README.md).
#pragma once

#include <windows.h>

#include <stdint.h>

namespace mfdouble {

// The two classes; their index in every per-class record.
enum Class { kHardware = 0, kSoftware = 1, kClassCount = 2 };
extern const CLSID kClassIds[kClassCount];
extern const wchar_t *const kClassNames[kClassCount];
const char *class_word(int cls);

// Every method a test may count or fail, in the report's order.
#define MFDOUBLE_METHODS(X)                                                                              \
    X(GetStreamLimits) X(GetStreamCount) X(GetStreamIDs) X(GetInputStreamInfo) X(GetOutputStreamInfo)   \
    X(GetAttributes) X(GetInputStreamAttributes) X(GetOutputStreamAttributes) X(DeleteInputStream)      \
    X(AddInputStreams) X(GetInputAvailableType) X(GetOutputAvailableType) X(SetInputType)              \
    X(SetOutputType) X(GetInputCurrentType) X(GetOutputCurrentType) X(GetInputStatus)                  \
    X(GetOutputStatus) X(SetOutputBounds) X(ProcessEvent) X(ProcessMessage) X(ProcessInput)            \
    X(ProcessOutput) X(GetEvent) X(BeginGetEvent) X(EndGetEvent) X(QueueEvent) X(Shutdown)             \
    X(GetShutdownStatus) X(IsSupported) X(IsModifiable) X(GetParameterRange) X(GetParameterValues)     \
    X(GetDefaultValue) X(GetValue) X(SetValue) X(RegisterForEvent) X(UnregisterForEvent)               \
    X(SetAllDefaults) X(SetValueWithNotify) X(SetAllDefaultsWithNotify) X(GetAllSettings)              \
    X(SetAllSettings) X(SetAllSettingsWithNotify) X(CreateInstance) X(LockServer)

enum Method {
#define MFDOUBLE_ENUM(name) k##name,
    MFDOUBLE_METHODS(MFDOUBLE_ENUM)
#undef MFDOUBLE_ENUM
    kMethodCount
};
const char *method_name(int method);

// The ICodecAPI properties the double takes, in the report's order.
enum Property {
    kRateControlMode,
    kMeanBitRate,
    kMaxBitRate,
    kQuality,
    kBufferSize,
    kGopSize,
    kBPictureCount,
    kLowLatency,
    kForceKeyFrame,
    kPropertyCount
};
// The property a GUID names, or -1.
int property_of(const GUID &api);
const char *property_name(int property);

enum class InputMode : uint8_t { Nv12, I420, Both };
enum class Order : uint8_t { OutputFirst, InputFirst, Any };
enum class Header : uint8_t { AtOnce, AfterFirst, Never };

struct Config {
    InputMode input = InputMode::Both;
    Order order = Order::OutputFirst;
    Header header = Header::AtOnce;
    bool streamChange = false;
    bool mftSamples = false;
    int maxWidth = 4096, maxHeight = 4096;
    bool high = true;
    bool cheap = false;
    int delayMs = 0;
    uint32_t unsupported = 0;  // a bit per Property
    // The one injected failure: class (-1 either), method (-1 none), the N-th call.
    int failClass = -1, failMethod = -1, failCall = 1;
    HRESULT failResult = S_OK;
    char failText[96] = "";
    char unsupportedText[160] = "";
};

// Parses a configuration text; false (and why, in `error`) when it cannot be read.
bool parse_config(const char *text, Config *config, char *error, size_t errorSize);

// The process-wide records. Every method of every object starts with enter(): it counts the
// call and its thread, and answers the injected failure when this is the call to fail.
void records_start();  // from DllMain, before anything else
HRESULT enter(int cls, int method);
// The first violation since the configuration was applied; later ones are dropped.
void violation(int cls, int method, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Config an object is made with: VELOSTRA_MFDOUBLE re-read when it changed.
Config config_for_new_object(int cls);
void record_codecapi(int cls, int property, uint64_t value);
void record_type(int cls, bool output, const char *description);
// A packet held back by `delay=`: the wait ran its whole ms before the packet was let out.
void record_delay(int cls, int ms);

// Live objects; the DLL stays loaded while any is alive or the server is locked.
extern volatile LONG g_liveTransforms, g_liveSamples, g_serverLocks;
extern HMODULE g_module;

// The report text (README.md) into buffer; the full length.
int report(char *buffer, int size);
// Appends the report to VELOSTRA_MFDOUBLE_REPORT's file, when one was named at load; from
// DllMain, as the DLL is unloaded or its process ends.
void report_at_unload(bool processEnding);

// A new transform of the class (S_OK and *object, or its failure).
HRESULT create_transform(int cls, REFIID iid, void **object);

}  // namespace mfdouble
