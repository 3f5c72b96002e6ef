#include "support/pictures.h"

namespace lossless_test {

std::vector<uint8_t> make_picture(int width, int height, Content content, uint32_t seed) {
    const size_t lumaSize = size_t(width) * size_t(height), chromaWidth = size_t(width) / 2;
    std::vector<uint8_t> p(lumaSize * 3 / 2);
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    static const uint8_t bait[] = {0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0, 0, 0, 0, 3, 4, 0, 0};
    for (size_t i = 0; i < p.size(); ++i) {
        // Position in the sample's own plane, and the width of its macroblock rows.
        const bool luma = i < lumaSize;
        const size_t j = luma ? i : (i - lumaSize) % (lumaSize / 4);
        const size_t rowWidth = luma ? size_t(width) : chromaWidth;
        const size_t x = j % rowWidth, y = j / rowWidth, segment = luma ? 16 : 8;
        switch (content) {
            case Content::Zero: p[i] = 0; break;
            case Content::Bait: p[i] = bait[(i + seed) % sizeof bait]; break;
            case Content::LowValues: p[i] = next() % 7 == 0 ? uint8_t(1 + next() % 3) : 0; break;
            case Content::Noise: p[i] = uint8_t(next() >> 24); break;
            case Content::Gradient: p[i] = uint8_t(x + 2 * y + 7 * seed + (luma ? 0 : 128)); break;
            case Content::Seams: {
                // Rows ending in 00 00, then rows starting with 1, 2 or 3; rows ending in one
                // 00, then rows starting with 00 and 1, 2 or 3.
                const size_t at = x % segment;
                const uint8_t small = uint8_t(1 + (y / 4 + x / segment + seed) % 3);
                switch (y % 4) {
                    case 0: p[i] = at >= segment - 2 ? 0 : uint8_t(0x50 + at); break;
                    case 1: p[i] = at == 0 ? small : uint8_t(0x60 + at); break;
                    case 2: p[i] = at == segment - 1 ? 0 : uint8_t(0x70 + at); break;
                    default: p[i] = at == 0 ? 0 : at == 1 ? small : uint8_t(0x80 + at); break;
                }
                break;
            }
        }
    }
    return p;
}

}  // namespace lossless_test
