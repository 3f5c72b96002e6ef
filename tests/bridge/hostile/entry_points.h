// A kernel pair that keeps the contract but for what a faulty kernel does: a null write in
// the entry point VELOSTRA_CRASH_IN names (SupportEncode, CreateEncoder, SetParameters,
// GetExtensionData, PushFrame, CloseEncoder), and, with VELOSTRA_LOAD_BARE set,
// SupportEncode answers whether a library of that bare name loads (as a driver's run-time
// load would look for it). The bridge's tests host it; it never ships.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

namespace hostile {

// Whether a library of that bare name loads where this platform's search looks for it
// (load_win32.cpp, load_posix.cpp).
bool loads_by_bare_name(const char *name);

inline void crash_in(const char *slot) {
    const char *where = getenv("VELOSTRA_CRASH_IN");
    if (where == nullptr || strcmp(where, slot) != 0) return;
    // An address the compiler cannot see is null: a real access violation, not a trap.
    volatile uintptr_t address = 0;
    *reinterpret_cast<volatile int *>(address) = 1;
}

struct EntryPoints {
    static int32_t support_encode() {
        crash_in("SupportEncode");
        if (const char *name = getenv("VELOSTRA_LOAD_BARE")) return loads_by_bare_name(name) ? 1 : 0;
        return 1;
    }
    static void *create_encoder() {
        crash_in("CreateEncoder");
        static int encoder;
        return &encoder;
    }
    template <typename Params>
    static int32_t set_parameters(void *, Params *) {
        crash_in("SetParameters");
        return 1;
    }
    template <typename ExtraData>
    static int32_t get_extension_data(void *, ExtraData *headers) {
        crash_in("GetExtensionData");
        headers->size = 0;
        headers->pData = nullptr;
        return 1;
    }
    template <typename KernelPacket>
    static int32_t push_frame(void *, uint8_t *, int32_t, int32_t, KernelPacket *packet) {
        crash_in("PushFrame");
        memset(packet, 0, sizeof *packet);
        return 1;
    }
    static int32_t close_encoder(void *) {
        crash_in("CloseEncoder");
        return 1;
    }
};

}  // namespace hostile
