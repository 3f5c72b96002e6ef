// A kernel for velostra-encode's failure cases, built as both kernels over EncoderEntries
// (cuda_entry.cpp, nvenc_entry.cpp export it under each kernel's names). What it does comes from
// VELOSTRA_TEST_KERNEL, a comma-separated list:
//   verdict=N         SupportEncode answers N (default 1)
//   create=null       CreateEncoder gives no encoder
//   params=refuse     SetParameter/SetParams refuses
//   headers=fail      GetExtensionData fails
//   headers=none      GetExtensionData succeeds without stream headers
//   refuse-picture=N  PushFrame refuses the Nth picture (from 1)
//   oversize          PushFrame returns a packet larger than any host buffer
//   echo              SetParameter/SetParams prints the parameters it got to stderr
// Accepted pictures come back as a 6-byte access unit delimiter, typed intra.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "encoder_entries.h"

namespace encode_test_kernel {

inline const char *setting(const char *name) {
    const char *all = getenv("VELOSTRA_TEST_KERNEL");
    if (all == nullptr) return nullptr;
    size_t length = strlen(name);
    for (const char *p = all; (p = strstr(p, name)) != nullptr; p += length) {
        bool starts = p == all || p[-1] == ',';
        if (starts && (p[length] == '\0' || p[length] == ',' || p[length] == '=')) return p + length;
    }
    return nullptr;
}

inline int number(const char *name, int fallback) {
    const char *value = setting(name);
    return value != nullptr && *value == '=' ? atoi(value + 1) : fallback;
}

inline bool has(const char *name, const char *value = nullptr) {
    const char *found = setting(name);
    if (found == nullptr) return false;
    if (value == nullptr) return true;
    return *found == '=' && strncmp(found + 1, value, strlen(value)) == 0;
}

inline constexpr uint8_t kDelimiter[] = {0, 0, 0, 1, 9, 0x10};
inline constexpr uint8_t kHeaders[] = {0, 0, 0, 1, 0x67, 0x42, 0, 10, 0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80};

class Encoder {
public:
    static Encoder *create() { return has("create", "null") ? nullptr : new Encoder; }

    bool configure(const kernel::Settings &s) {
        if (has("echo"))
            fprintf(stderr, "test kernel: %dx%d, %d pictures/s, key every %d s, %d bit/s, aspect %.3f\n", s.width,
                    s.height, s.frameRate, s.keyIntervalSec, s.bitRate, s.aspect);
        return !has("params", "refuse");
    }

    bool headers(const uint8_t **data, int32_t *size) const {
        if (has("headers", "fail")) return false;
        if (has("headers", "none")) return true;
        *data = kHeaders;
        *size = sizeof kHeaders;
        return true;
    }

    bool push(uint8_t *, int32_t, int32_t, kernel::Packet *packet) {
        if (++pushed_ == number("refuse-picture", 0)) return false;
        if (has("oversize")) {
            oversized_.assign(64u << 20, 0);
            packet->data = oversized_.data();
            packet->size = static_cast<int32_t>(oversized_.size());
        } else {
            packet->data = kDelimiter;
            packet->size = sizeof kDelimiter;
        }
        packet->picType = 1;
        return true;
    }

private:
    int pushed_ = 0;
    std::vector<uint8_t> oversized_;
};

struct EntryPoints : EncoderEntries<Encoder> {
    static int32_t support_encode() { return number("verdict", 1); }
};

}  // namespace encode_test_kernel
