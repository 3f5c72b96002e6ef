// The one copy of a packed planar 4:2:0 picture (Y, then U, then V, no padding) into an
// encoder's input buffer, shared by the GPU pairs: luma rows at the buffer's pitch, then
// either NV12's one plane of U and V interleaved, or a U and a V plane of their own. Kept
// free of any platform and API so that the native tests and the benchmarks reach it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace picture {

// U and V rows side by side into one row of pairs, 16 pairs at a time where SSE2 is there.
inline void interleave(const uint8_t *u, const uint8_t *v, uint8_t *uv, size_t width) {
    size_t x = 0;
#ifdef __SSE2__
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(u + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + 2 * x), _mm_unpacklo_epi8(a, b));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(uv + 2 * x + 16), _mm_unpackhi_epi8(a, b));
    }
#endif
    for (; x < width; ++x) {
        uv[2 * x] = u[x];
        uv[2 * x + 1] = v[x];
    }
}

// Luma rows at pitch (at least width), then height / 2 rows of interleaved U and V at the
// same pitch; width and height are even.
inline void copy_nv12(const uint8_t *picture, size_t width, size_t height, uint8_t *target, size_t pitch) {
    for (size_t row = 0; row < height; ++row) memcpy(target + row * pitch, picture + row * width, width);
    const size_t chromaWidth = width / 2, chromaHeight = height / 2;
    const uint8_t *u = picture + width * height, *v = u + chromaWidth * chromaHeight;
    uint8_t *plane = target + pitch * height;
    for (size_t row = 0; row < chromaHeight; ++row)
        interleave(u + row * chromaWidth, v + row * chromaWidth, plane + row * pitch, chromaWidth);
}

// Luma rows at pitch, then a U and a V plane of height / 2 rows each at chromaPitch (at
// least width / 2); at pitch == width and chromaPitch == width / 2 this is the packed
// picture itself.
inline void copy_planar(const uint8_t *picture, size_t width, size_t height, uint8_t *target, size_t pitch,
                        size_t chromaPitch) {
    const size_t chromaWidth = width / 2, chromaHeight = height / 2;
    if (pitch == width && chromaPitch == chromaWidth) {
        memcpy(target, picture, width * height + 2 * chromaWidth * chromaHeight);
        return;
    }
    for (size_t row = 0; row < height; ++row) memcpy(target + row * pitch, picture + row * width, width);
    const uint8_t *u = picture + width * height, *v = u + chromaWidth * chromaHeight;
    uint8_t *plane = target + pitch * height;
    for (const uint8_t *source : {u, v}) {
        for (size_t row = 0; row < chromaHeight; ++row)
            memcpy(plane + row * chromaPitch, source + row * chromaWidth, chromaWidth);
        plane += chromaPitch * chromaHeight;
    }
}

}  // namespace picture
