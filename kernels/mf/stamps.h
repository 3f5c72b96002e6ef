// Sample times in Media Foundation's 100 ns units, from the picture's place in the stream
// and the frame rate: time(n) = n * 10^7 / rate, rounded down, and each duration the step to
// the next time, so that durations add up to the times exactly and no rate drifts.
#pragma once

#include <stdint.h>

namespace mf {

constexpr int64_t kUnitsPerSecond = 10000000;

// index >= 0, rate > 0.
inline int64_t sample_time(int64_t index, int32_t rate) {
    // Split to keep index * 10^7 within 64 bits for every index a stream can reach.
    return index / rate * kUnitsPerSecond + index % rate * kUnitsPerSecond / rate;
}

inline int64_t sample_duration(int64_t index, int32_t rate) {
    return sample_time(index + 1, rate) - sample_time(index, rate);
}

// Whether picture index (from 0) of a stream is due a key picture: the first, and then every
// gop pictures (gop > 0).
inline bool key_due(int64_t index, int64_t gop) { return index % gop == 0; }

}  // namespace mf
