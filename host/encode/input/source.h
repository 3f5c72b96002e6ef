// Where pictures come from: a Y4M stream or the test pattern.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "input/picture.h"
#include "options.h"

struct SourceFormat {
    int width = 0, height = 0;
    Rate rate = {25, 1};    // pictures per second
    Rate aspect = {0, 1};   // sample aspect ratio; 0/1 is unspecified
};

class PictureSource {
public:
    virtual ~PictureSource() = default;
    virtual const SourceFormat &format() const = 0;
    // How many pictures will come, or -1 when that is not known.
    virtual int64_t expected_count() const = 0;
    // Fills the next picture; false at the end. Throws InputError for bad input.
    virtual bool next(Picture &picture) = 0;
};

// A stream read where it lies (a mapped file). A view stays valid until two more views
// have been taken after it, so a picture read from one outlives the next picture's read.
class MappedStream {
public:
    virtual ~MappedStream() = default;
    virtual uint64_t size() const = 0;
    // Bytes [position, position + length) of the stream, which holds them; null when the
    // system refuses the view.
    virtual const uint8_t *view(uint64_t position, size_t length) = 0;
};
