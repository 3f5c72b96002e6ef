// The test-only entry points, the same in both halves: each answers for itself and asks
// the other half (when the process has it loaded) for what it does not know, so a test
// may use either library for everything.
#include <string.h>

#include <string>

#include "double_state.h"

extern "C" {
int NvDoubleOwnConfigure(const char *options);
int NvDoubleOwnLive(const char *what);
int NvDoubleOwnCalls(const char *name);
const char *NvDoubleOwnViolation(void);
const char *NvDoubleOwnLastInit(void);
}

namespace {

template <typename F>
F twin(const char *name) {
    return reinterpret_cast<F>(nvdouble::loaded_symbol(nvdouble::twin_library(), name));
}

}  // namespace

extern "C" {

NVDOUBLE_EXPORT int NvDoubleConfigure(const char *options) {
    // Both halves take the same words, so one that the other would refuse is refused here.
    if (NvDoubleOwnConfigure(options) != 0) return -1;
    if (auto f = twin<int (*)(const char *)>("NvDoubleOwnConfigure")) return f(options);
    return 0;
}

NVDOUBLE_EXPORT int NvDoubleLive(const char *what) {
    const int own = NvDoubleOwnLive(what);
    if (own >= 0) return own;
    auto f = twin<int (*)(const char *)>("NvDoubleOwnLive");
    return f ? f(what) : own;
}

NVDOUBLE_EXPORT int NvDoubleCalls(const char *name) {
    auto f = twin<int (*)(const char *)>("NvDoubleOwnCalls");
    return NvDoubleOwnCalls(name) + (f ? f(name) : 0);
}

NVDOUBLE_EXPORT const char *NvDoubleViolation(void) {
    const char *own = NvDoubleOwnViolation();
    if (own[0] != 0) return own;
    auto f = twin<const char *(*)(void)>("NvDoubleOwnViolation");
    return f ? f() : own;
}

// Kept in the environment, so either half answers for both, loaded or not.
NVDOUBLE_EXPORT int NvDoubleMappings(const char *what) {
    if (!what) return -1;
    for (const char *name : {"cuda_loads", "cuda_unloads", "encode_loads", "encode_unloads"})
        if (!strcmp(what, name)) return nvdouble::mapping_count(name);
    return -1;
}

NVDOUBLE_EXPORT const char *NvDoubleLastInit(void) {
    const char *own = NvDoubleOwnLastInit();
    if (own[0] != 0) return own;
    auto f = twin<const char *(*)(void)>("NvDoubleOwnLastInit");
    return f ? f() : own;
}

}  // extern "C"
