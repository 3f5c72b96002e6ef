// A kernel pair whose SupportEncode crashes (CHECK_FAULT_crash) or never returns
// (CHECK_FAULT_hang), as a broken driver's kernel may: the field check must report that
// folder within its bound and go on. Nothing else of it is ever reached.
#pragma once

#include <stdint.h>

#include <windows.h>

#include "encoder_entries.h"

namespace check_fault {

class Encoder {
public:
    static Encoder *create() { return nullptr; }
    bool configure(const kernel::Settings &) { return false; }
    bool headers(const uint8_t **, int32_t *) const { return false; }
    bool push(uint8_t *, int32_t, int32_t, kernel::Packet *) { return false; }
};

struct EntryPoints : EncoderEntries<Encoder> {
    static int32_t support_encode() {
#if defined(CHECK_FAULT_crash)
        volatile int32_t *nowhere = nullptr;
        *nowhere = 1;
        return *nowhere;
#else
        for (;;) Sleep(1000);
#endif
    }
};

}  // namespace check_fault
