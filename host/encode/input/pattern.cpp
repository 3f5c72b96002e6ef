#include "input/pattern.h"

#include <string.h>

namespace {

// A sine-like wave of the given period and amplitude in integers only, so that both
// builds draw identical pictures: a parabolic hump up, then one down.
int wave(int64_t position, int period, int amplitude) {
    int half = period / 2;
    int p = static_cast<int>(position % period);
    int sign = p < half ? 1 : -1;
    if (p >= half) p -= half;
    return sign * 4 * amplitude * p * (half - p) / (half * half);
}

}  // namespace

PatternSource::PatternSource(int width, int height, Rate rate, int64_t count) : count_(count) {
    format_.width = width;
    format_.height = height;
    format_.rate = rate;
    format_.aspect = {1, 1};
}

bool PatternSource::next(Picture &picture) {
    if (index_ >= count_) return false;
    const int64_t t = index_++;
    const int w = picture.width, h = picture.height;
    row_.resize(static_cast<size_t>(w));

    // Luma: a horizontal and a vertical wave, each drifting, then the box.
    uint8_t *const luma = picture.own_plane(0);
    for (int x = 0; x < w; x++) row_[static_cast<size_t>(x)] = wave(x + 4 * t, 160, 56);
    for (int y = 0; y < h; y++) {
        uint8_t *out = luma + static_cast<int64_t>(y) * picture.stride[0];
        int base = 128 + wave(y + 2 * t, 120, 40);
        for (int x = 0; x < w; x++) out[x] = static_cast<uint8_t>(base + row_[static_cast<size_t>(x)]);
    }
    int boxW = w / 6 + 1, boxH = h / 4 + 1;
    int boxX = static_cast<int>((t * 6) % (w + boxW)) - boxW;
    int boxY = (h - boxH) / 2 + wave(3 * t, 90, h / 4);
    for (int y = boxY < 0 ? 0 : boxY; y < boxY + boxH && y < h; y++) {
        uint8_t *out = luma + static_cast<int64_t>(y) * picture.stride[0];
        int from = boxX < 0 ? 0 : boxX, to = boxX + boxW < w ? boxX + boxW : w;
        if (from < to) memset(out + from, 235, static_cast<size_t>(to - from));
    }

    // Chroma: two slow colour waves at right angles; U drifts sideways, V downwards.
    for (int p = 1; p < 3; p++) {
        uint8_t *const chroma = picture.own_plane(p);
        int cw = picture.plane_width(p), ch = picture.plane_height(p);
        for (int x = 0; x < cw; x++)
            row_[static_cast<size_t>(x)] = p == 1 ? wave(x + t, 100, 44) : wave(x, 240, 12);
        for (int y = 0; y < ch; y++) {
            uint8_t *out = chroma + static_cast<int64_t>(y) * picture.stride[p];
            int base = 128 + (p == 1 ? wave(y, 200, 12) : wave(y + 2 * t, 100, 44));
            for (int x = 0; x < cw; x++) out[x] = static_cast<uint8_t>(base + row_[static_cast<size_t>(x)]);
        }
    }
    return true;
}
