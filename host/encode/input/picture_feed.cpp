#include "input/picture_feed.h"

#include <mutex>
#include <system_error>

PictureFeed::PictureFeed(PictureSource &source, int width, int height, int pad, int64_t limit, bool ahead)
    : source_(source), pictures_{Picture(width, height, pad), Picture(width, height, pad)}, limit_(limit) {
    if (!ahead) return;
    try {
        thread_ = std::thread(&PictureFeed::read_ahead, this);
    } catch (const std::system_error &) {
        // No thread: next() reads, as for every other source.
    }
}

PictureFeed::~PictureFeed() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard<Monitor> lock(monitor_);
        stop_ = true;
    }
    monitor_.notify_all();
    thread_.join();  // a read under way finishes first; sources read only regular files here
}

bool PictureFeed::fill(int slot) {
    if (limit_ >= 0 && read_ >= limit_) return false;
    if (!source_.next(pictures_[slot])) return false;
    read_++;
    return true;
}

void PictureFeed::read_ahead() {
    for (int slot = 0;; slot ^= 1) {
        {
            std::lock_guard<Monitor> lock(monitor_);
            monitor_.wait([&] { return stop_ || state_[slot] == Slot::Free; });
            if (stop_) return;
        }
        Slot outcome;
        std::exception_ptr failure;
        try {
            outcome = fill(slot) ? Slot::Full : Slot::End;
        } catch (...) {
            failure = std::current_exception();
            outcome = Slot::Failed;
        }
        {
            std::lock_guard<Monitor> lock(monitor_);
            state_[slot] = outcome;
            // Moved, not copied: the reader keeps no count on the exception once it is
            // published, so the last release, and the delete, happen on the reading side.
            failure_[slot] = std::move(failure);
        }
        monitor_.notify_all();
        if (outcome != Slot::Full) return;
    }
}

const Picture *PictureFeed::next() {
    if (!thread_.joinable()) return fill(0) ? &pictures_[0] : nullptr;

    std::lock_guard<Monitor> lock(monitor_);
    // The caller is done with the picture it holds: the reader may fill that slot again.
    Slot &held = state_[next_ ^ 1];
    if (held == Slot::Held) {
        held = Slot::Free;
        monitor_.notify_all();
    }
    Slot &slot = state_[next_];
    monitor_.wait([&] { return slot == Slot::Full || slot == Slot::End || slot == Slot::Failed; });
    if (slot == Slot::Failed) {
        slot = Slot::End;
        std::rethrow_exception(std::move(failure_[next_]));
    }
    if (slot == Slot::End) return nullptr;
    slot = Slot::Held;
    const Picture *picture = &pictures_[next_];
    next_ ^= 1;
    return picture;
}
