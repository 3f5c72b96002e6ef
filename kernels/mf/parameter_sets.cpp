#include "parameter_sets.h"

namespace mf {

namespace {

// The offset just past the next start code (00 00 01, or 00 00 00 01) at or after from, or
// size when there is none; *codeStart is where the code began.
size_t next_unit(const uint8_t *data, size_t size, size_t from, size_t *codeStart) {
    for (size_t i = from; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            *codeStart = i > from && data[i - 1] == 0 ? i - 1 : i;
            return i + 3;
        }
    }
    *codeStart = size;
    return size;
}

}  // namespace

bool parameter_sets(const uint8_t *data, size_t size, std::vector<uint8_t> *headers) {
    static const uint8_t kStartCode[4] = {0, 0, 0, 1};
    bool sps = false, pps = false;
    if (data == nullptr) return false;
    size_t codeStart = 0;
    size_t unit = next_unit(data, size, 0, &codeStart);
    while (unit < size) {
        size_t nextCode = 0;
        const size_t next = next_unit(data, size, unit, &nextCode);
        // Trailing zero bytes before the next start code belong to no unit.
        size_t end = nextCode;
        while (end > unit && data[end - 1] == 0) --end;
        if (end > unit) {
            const int type = data[unit] & 0x1f;
            if (type == 7 || type == 8) {
                headers->insert(headers->end(), kStartCode, kStartCode + 4);
                headers->insert(headers->end(), data + unit, data + end);
                (type == 7 ? sps : pps) = true;
            }
        }
        unit = next;
    }
    return sps && pps;
}

}  // namespace mf
