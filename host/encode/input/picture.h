// One 8-bit 4:2:0 picture in three planes. Its own buffer has `pad` bytes after each row
// that are never part of the picture (filled with a marker so that a reader of padding
// shows); a source may instead point the planes at memory of its own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct Picture {
    Picture(int width, int height, int pad);

    int width, height;
    // The planes as the encoder reads them: the own buffer, or a source's memory that
    // stays valid until the source's next picture.
    const uint8_t *plane[3];
    int stride[3];
    int plane_width(int p) const { return p == 0 ? width : (width + 1) / 2; }
    int plane_height(int p) const { return p == 0 ? height : (height + 1) / 2; }
    // Bytes of the picture proper, without padding.
    int64_t size() const;

    // Plane p of the own buffer, for a source that fills it; all planes point there again.
    uint8_t *own_plane(int p);
    // Points the planes at `data`, which holds them one after the other with tight rows.
    void borrow(const uint8_t *data);

private:
    std::vector<uint8_t> storage_;
    size_t offset_[3];
    int ownStride_[3];
};
