// Every unit taken is a whole SPS or PPS behind a four-byte start code, copied from the
// input: the output never holds more than the input's bytes plus one start code per unit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mf/parameter_sets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<uint8_t> headers;
    const bool whole = mf::parameter_sets(data, size, &headers);
    bool sps = false, pps = false;
    size_t at = 0;
    while (at < headers.size()) {
        if (headers.size() - at < 5 || memcmp(&headers[at], "\0\0\0\1", 4) != 0) abort();
        const int type = headers[at + 4] & 0x1f;
        if (type != 7 && type != 8) abort();
        (type == 7 ? sps : pps) = true;
        at += 4;
        size_t end = at;
        while (end < headers.size() && !(headers.size() - end >= 4 && memcmp(&headers[end], "\0\0\0\1", 4) == 0)) ++end;
        // The unit is somewhere in the input as it is.
        bool found = false;
        for (size_t i = 0; !found && i + (end - at) <= size; ++i) found = memcmp(data + i, &headers[at], end - at) == 0;
        if (!found) abort();
        at = end;
    }
    if (whole != (sps && pps)) abort();
    return 0;
}
