// Hands the pictures of a source to the encode loop one at a time. Ahead mode reads the
// next picture on a thread of its own while the caller encodes the current one, as x264's
// own program does, so that reading and generating pictures leave the encode's critical
// path; the sources that copy (a file read through stdio, the test pattern) use it.
#pragma once

#include <stdint.h>

#include <exception>
#include <thread>

#include "input/picture.h"
#include "input/source.h"
#include "os/monitor.h"

class PictureFeed {
public:
    // At most `limit` pictures are read (-1: all); `ahead` picks the reading thread, which
    // falls back to reading in next() when no thread can be started.
    PictureFeed(PictureSource &source, int width, int height, int pad, int64_t limit, bool ahead);
    ~PictureFeed();
    PictureFeed(const PictureFeed &) = delete;
    PictureFeed &operator=(const PictureFeed &) = delete;

    // The next picture, valid until the next call; null at the end. Rethrows what the
    // source threw for this picture, in the order a direct reader would meet it.
    const Picture *next();

private:
    enum class Slot { Free, Full, End, Failed, Held };

    bool fill(int slot);  // reads into pictures_[slot]; false when the source has ended
    void read_ahead();

    PictureSource &source_;
    Picture pictures_[2];
    int64_t limit_, read_ = 0;

    std::thread thread_;
    Monitor monitor_;  // guards what follows
    Slot state_[2] = {Slot::Free, Slot::Free};
    std::exception_ptr failure_[2];
    int next_ = 0;  // the slot the caller takes next
    bool stop_ = false;
};
