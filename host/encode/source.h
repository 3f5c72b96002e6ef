// Where pictures come from: a Y4M stream or the test pattern.
#pragma once

#include <stdint.h>

#include "options.h"
#include "picture.h"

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
