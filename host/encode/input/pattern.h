// The moving test pattern: smooth waves drifting across the picture and a bright box
// sweeping over it, so that every picture differs and a real encoder meets real motion.
#pragma once

#include <vector>

#include "input/source.h"

class PatternSource : public PictureSource {
public:
    PatternSource(int width, int height, Rate rate, int64_t count);

    const SourceFormat &format() const override { return format_; }
    int64_t expected_count() const override { return count_; }
    bool next(Picture &picture) override;

private:
    SourceFormat format_;
    int64_t count_;
    int64_t index_ = 0;
    std::vector<int> row_;
};
