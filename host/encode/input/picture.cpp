/*
 * Lays a picture's three planes out one after another in a single allocation and switches the
 * public plane pointers between that buffer and a source's memory.
 */
#include "input/picture.h"

Picture::Picture(int w, int h, int pad) : width(w), height(h) {
    size_t total = 0;
    for (int p = 0; p < 3; p++) {
        ownStride_[p] = plane_width(p) + pad;
        offset_[p] = total;
        total += static_cast<size_t>(ownStride_[p]) * static_cast<size_t>(plane_height(p));
    }
    storage_.assign(total, 0xA5);
    // Called for its side effect: plane and stride hold nothing usable until this points them at
    // the own buffer.
    own_plane(0);
}

int64_t Picture::size() const {
    int64_t bytes = 0;
    for (int p = 0; p < 3; p++) bytes += static_cast<int64_t>(plane_width(p)) * plane_height(p);
    return bytes;
}

uint8_t *Picture::own_plane(int p) {
    for (int q = 0; q < 3; q++) {
        plane[q] = storage_.data() + offset_[q];
        stride[q] = ownStride_[q];
    }
    return storage_.data() + offset_[p];
}

void Picture::borrow(const uint8_t *data) {
    for (int p = 0; p < 3; p++) {
        plane[p] = data;
        stride[p] = plane_width(p);
        data += static_cast<size_t>(plane_width(p)) * static_cast<size_t>(plane_height(p));
    }
}
