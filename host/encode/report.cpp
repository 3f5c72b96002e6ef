#include "report.h"

#include <stdio.h>

namespace {
double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}
}  // namespace

Progress::Progress(bool enabled, int64_t expected)
    : enabled_(enabled), expected_(expected), start_(std::chrono::steady_clock::now()), shown_(start_) {}

void Progress::update(int64_t done) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // shown_ starts equal to start_, so a run shorter than a quarter of a second draws nothing.
    if (seconds_between(shown_, now) < 0.25) return;
    shown_ = now;
    double elapsed = seconds_between(start_, now);
    double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
    char line[160];
    int length;
    // The time left divides by the rate, so it needs one above zero. With 120 of 300 done in 4 s,
    // the rate is 30.0 and 6.0 s are left.
    if (expected_ > 0 && rate > 0) {
        // More pictures than expected leave 0 seconds, not a negative time.
        double left = static_cast<double>(expected_ > done ? expected_ - done : 0) / rate;
        length = snprintf(line, sizeof line, "%lld/%lld pictures, %.1f pictures/s, %.1f s left",
                          static_cast<long long>(done), static_cast<long long>(expected_), rate, left);
    } else {
        length = snprintf(line, sizeof line, "%lld pictures, %.1f pictures/s", static_cast<long long>(done), rate);
    }
    if (length < 0) return;
    size_t used = static_cast<size_t>(length);
    // Blank out what a longer earlier line left behind.
    fprintf(stderr, "\r%s%*s", line, width_ > used ? static_cast<int>(width_ - used) : 0, "");
    // Only grows: after a line of 40 characters, one of 35 is padded with 5 blanks.
    if (used > width_) width_ = used;
    fflush(stderr);
}

void Progress::finish() {
    if (!enabled_ || width_ == 0) return;
    fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    fflush(stderr);
    width_ = 0;
}

void print_summary(const Tally &t, double seconds, const std::string &output) {
    fprintf(stderr, "pictures: %lld in, %lld out (I %lld, P %lld, B %lld", static_cast<long long>(t.picturesIn),
            static_cast<long long>(t.packetsOut), static_cast<long long>(t.intra),
            static_cast<long long>(t.predicted), static_cast<long long>(t.bidirectional));
    if (t.otherTypes > 0) fprintf(stderr, ", other %lld", static_cast<long long>(t.otherTypes));
    fprintf(stderr, ")\n");
    fprintf(stderr, "H.264 bytes: %lld to %s", static_cast<long long>(t.bytesOut + t.headerBytes), output.c_str());
    if (t.headerBytes > 0) fprintf(stderr, " (%lld of them stream headers)", static_cast<long long>(t.headerBytes));
    fprintf(stderr, "\n");
    double rate = seconds > 0 ? static_cast<double>(t.picturesIn) / seconds : 0;
    double megabytes = seconds > 0 ? static_cast<double>(t.rawBytesIn) / seconds / 1e6 : 0;
    fprintf(stderr, "throughput: %.1f pictures/s, %.1f MB/s of raw pictures (%.2f s)\n", rate, megabytes, seconds);
}
