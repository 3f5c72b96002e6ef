// One 8-bit 4:2:0 picture in three planes, each row followed by `pad` bytes that are
// never part of the picture (filled with a marker so that a reader of padding shows).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct Picture {
    Picture(int width, int height, int pad);

    int width, height;
    uint8_t *plane[3];
    int stride[3];
    int plane_width(int p) const { return p == 0 ? width : (width + 1) / 2; }
    int plane_height(int p) const { return p == 0 ? height : (height + 1) / 2; }
    // Bytes of the picture proper, without padding.
    int64_t size() const;

private:
    std::vector<uint8_t> storage_;
};
