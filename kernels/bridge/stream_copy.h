// Copies into the shared section with streaming (non-temporal) stores where the CPU has
// them. The two processes run on cores of their own: a plain copy into lines that the other
// side's core still holds from the last call must first take each line over from it, which
// on a machine with several last-level caches makes a picture's copy several times slower
// than a private one, and the reader then pulls each line from the writer's cache. Streaming
// stores write whole lines without reading them and leave them in memory for the reader.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bridge {

inline void stream_copy(uint8_t *to, const uint8_t *from, size_t size) {
#if defined(__SSE2__)
    // Plain stores up to the first 16-byte boundary of the target, streaming ones after it.
    const size_t head = std::min(size, size_t(-reinterpret_cast<uintptr_t>(to) & 15));
    memcpy(to, from, head);
    to += head;
    from += head;
    size -= head;
    const size_t blocks = size / 64;
    for (size_t i = 0; i < blocks; ++i, to += 64, from += 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 48));
        _mm_stream_si128(reinterpret_cast<__m128i *>(to), a);
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i *>(to + 48), d);
    }
    memcpy(to, from, size % 64);
    // Streaming stores are weakly ordered: all of them before the serial that publishes them.
    _mm_sfence();
#else
    memcpy(to, from, size);
#endif
}

}  // namespace bridge
