// A kernel whose every answer comes from the host's ScriptedKernel record, and which logs
// each call. Built once per kernel (cuda_entry.cpp, nvenc_entry.cpp) and once more per entry
// point left out (KERNEL_LINKAGE_<slot>, see kernel_export.h), to test missing entry points.
// The log is kept with atomic operations: encoders driven from several threads at once
// each get their calls counted and a log slot of their own.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "entry_points.h"

namespace scripted {

namespace {

int32_t add(int32_t &counter, int32_t amount) {
    return std::atomic_ref<int32_t>(counter).fetch_add(amount, std::memory_order_relaxed);
}

struct Encoder {
    int32_t serial;
};

}  // namespace

ScriptedKernel &script() {
    static ScriptedKernel *const hosted = static_cast<ScriptedKernel *>(find_host_symbol(kScriptSymbol));
    static ScriptedKernel fallback;
    return hosted != nullptr ? *hosted : fallback;
}

ScriptedCall *log_call(ScriptedEntry entry, void *encoder) {
    ScriptedKernel &s = script();
    add(s.counts[entry], 1);
    int32_t slot = add(s.callCount, 1);
    if (slot >= kScriptedCallCapacity) return nullptr;
    ScriptedCall *call = &s.calls[slot];
    memset(call, 0, sizeof *call);
    call->entry = entry;
    call->encoder = encoder;
    return call;
}

uint32_t fnv1a(const uint8_t *bytes, int32_t size) {
    uint32_t hash = 2166136261u;
    for (int32_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

int32_t support_encode() {
    log_call(kScriptedSupportEncode, nullptr);
    return script().supportVerdict;
}

void *create_encoder() {
    ScriptedKernel &s = script();
    Encoder *encoder = nullptr;
    if (!s.createReturnsNull) {
        encoder = static_cast<Encoder *>(malloc(sizeof(Encoder)));
        encoder->serial = std::atomic_ref<int32_t>(s.counts[kScriptedCreateEncoder]).load();
        add(s.liveEncoders, 1);
    }
    log_call(kScriptedCreateEncoder, encoder);
    return encoder;
}

int32_t close_encoder(void *encoder) {
    ScriptedKernel &s = script();
    log_call(kScriptedCloseEncoder, encoder);
    if (encoder != nullptr) {
        free(encoder);
        add(s.liveEncoders, -1);
    }
    return 1;
}

}  // namespace scripted
