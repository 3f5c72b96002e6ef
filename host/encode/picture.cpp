/*
 * Lays the three planes out one after another in a single allocation and counts the picture's
 * bytes without the row padding.
 */
#include "picture.h"

Picture::Picture(int w, int h, int pad) : width(w), height(h) {
    size_t offsets[3], total = 0;
    for (int p = 0; p < 3; p++) {
        stride[p] = plane_width(p) + pad;
        offsets[p] = total;
        total += static_cast<size_t>(stride[p]) * static_cast<size_t>(plane_height(p));
    }
    storage_.assign(total, 0xA5);
    // Pointers are taken once the storage has its final size. A 5x3 picture with pad 2 has strides
    // 7, 5, 5 and planes at 0, 21 and 31 of 41 bytes.
    for (int p = 0; p < 3; p++) plane[p] = storage_.data() + offsets[p];
}

int64_t Picture::size() const {
    int64_t bytes = 0;
    for (int p = 0; p < 3; p++) bytes += static_cast<int64_t>(plane_width(p)) * plane_height(p);
    return bytes;
}
