// What both halves of the driver double share: the configuration a test gives
// (VELOSTRA_NVDOUBLE or NvDoubleConfigure), the call counters, the injected failures and
// the first strictness violation. Each library holds its own copy of this state.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The exports: a .def file lists them on Windows (where the API is __stdcall and exported
// undecorated); elsewhere they are the only symbols left visible.
#ifdef NVDOUBLE_DEF_FILE
#define NVDOUBLE_EXPORT
#else
#define NVDOUBLE_EXPORT __attribute__((visibility("default")))
#endif

namespace nvdouble {

struct Options {
    bool noDevice = false;
    uint32_t apiVersion = (11u << 4) | 1u;  // as NvEncodeAPIGetMaxSupportedVersion reports it
    int sessionCap = 3;
    bool cheap = false;
    uint32_t pitchAlignment = 256;
    uint32_t maxWidth = 4096, maxHeight = 4096;
    // The input formats nvEncGetInputFormats offers for H.264; YV12 alone plays a driver
    // that offers neither of the other two (its buffers are not modelled).
    bool nv12 = true, iyuv = true, yv12 = false;
    int devices = 1;
    int withoutH264 = -1;  // the device whose sessions list no H.264; -1 for none
    // How a GPU that takes 64-bit clients only refuses a 32-bit process; 64-bit ones encode.
    enum class Refuse32 { No, Cuda, Session } refuse32 = Refuse32::No;
    struct Failure {
        std::string function;
        int call;     // 1-based
        int code;     // 0: the library's generic failure
        bool hasCode;
    };
    std::vector<Failure> failures;
};

// Parses the comma-separated words; false (and options untouched) on a syntax error.
bool parse_options(const char *text, Options *options);

class State {
public:
    explicit State(int genericFailure) : genericFailure_(genericFailure) {}

    // From the environment; called once when the library is loaded.
    void load_environment();
    bool configure(const char *text);
    Options options();

    // Counts a call of function; true with *code and *call (1-based) set when this call is
    // to fail.
    bool count_call(const char *function, int *code, int *call);
    int calls(const char *function);

    // The first violation since the last configure is kept; the later ones are counted.
    void violation(const std::string &text);
    const char *violation_text();
    // Copies of both, for the final report (stable_text may be gone by then).
    void final_state(std::string *violation, std::map<std::string, int> *calls);

private:
    std::mutex stateMutex_;
    const int genericFailure_;
    Options options_;
    std::map<std::string, int> calls_;
    std::string violation_;
};

// A copy of text that stays put until the library is unloaded, whatever is recorded
// meanwhile: what the texts the exports hand out point into. Equal texts share one copy, so
// the store grows only with the distinct texts a run produces. A thread_local copy would do
// as much, but dynamic TLS in a library that is loaded and unloaded crashes LeakSanitizer's
// tracer at exit.
const char *stable_text(const std::string &text);

// The file names of the two halves, and an entry point of one of them when the process
// has it loaded (null otherwise); takes no reference. double_os_*.cpp, chosen by the build.
extern const char *const kCudaLibrary;
extern const char *const kEncodeLibrary;
void *loaded_symbol(const char *library, const char *name);
// The other half's file name, as each half defines it.
const char *twin_library();

// Process-wide counters that outlive both halves (the environment holds them), so that a
// half unloaded and loaded again can still tell: "cuda_loads", "encode_unloads", ...
void count_mapping(const char *name);
int mapping_count(const char *name);

// VELOSTRA_NVDOUBLE_REPORT, for a test whose double lives in another process: the file,
// named when the half is mapped, that the half appends its final state to, one block in one
// write, when it is unmapped (unloaded, or its process ending normally; a killed one writes
// nothing). Define one after every other global of the half, so that it goes first.
class FinalReport {
public:
    // live: the names the half's own NvDoubleOwnLive answers.
    FinalReport(const char *library, State &state, std::vector<const char *> live, int (*count)(const char *));
    ~FinalReport();

private:
    std::string file_;
    const char *library_;
    State &state_;
    std::vector<const char *> live_;
    int (*count_)(const char *);
};
// Appends text to the file in one write; double_os_*.cpp.
void append_to_file(const std::string &file, const std::string &text);
int process_id();

// The count of sessions open on the machine VELOSTRA_NVDOUBLE_MACHINE names, shared by every
// process whose environment names the same one (on Windows a named section, so 32-bit and
// 64-bit processes share it as they share a GPU; natively the file it names); null without
// the variable, or when the count cannot be shared, then with *problem set (problem may be
// null). Mapped once, at the first call.
int *machine_sessions(std::string *problem);

// That count mapped for this object's life; double_os_*.cpp.
class MachineCount {
public:
    MachineCount();
    ~MachineCount();
    MachineCount(const MachineCount &) = delete;
    MachineCount &operator=(const MachineCount &) = delete;

    int *count = nullptr;
    std::string problem;

private:
    void *section_ = nullptr;  // what the system needs kept to keep the mapping
};

// True in a 32-bit process: the clients a Refuse32 mode turns away.
constexpr bool kClient32 = sizeof(void *) == 4;

}  // namespace nvdouble
