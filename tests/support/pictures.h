// Test pictures, planar 4:2:0, in kinds chosen to stress the raw sample path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace lossless_test {

enum class Content {
    Zero,       // every sample 0: an emulation prevention byte after every second one
    Bait,       // 00 00 00 01, 00 00 02, 00 00 03 at every alignment, across rows and planes
    LowValues,  // runs of 0 broken by 1, 2, 3
    Noise,      // random bytes
    Gradient,   // smooth, shifted by the seed
    Seams,      // rows ending in zeros, then rows starting with 1, 2, 3 or 00 and one of them
};
constexpr Content kAllContents[] = {Content::Zero,  Content::Bait,     Content::LowValues,
                                    Content::Noise, Content::Gradient, Content::Seams};

std::vector<uint8_t> make_picture(int width, int height, Content content, uint32_t seed);

}  // namespace lossless_test
