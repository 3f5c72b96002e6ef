// Prints which samples of an MP4 file's first track are sync samples, as its stss box
// lists them: one 1-based number per line, or "all" when the track has no stss (every
// sample is then a sync sample). ffprobe cannot show this: its parser marks key packets
// from the bitstream, whatever the container says.
//   sync_samples FILE.mp4
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

uint64_t be(const Bytes &b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = v << 8 | b[at + static_cast<size_t>(i)];
    return v;
}

// The body of the first box of `type` within [begin, end), descending into `path`.
bool find_box(const Bytes &b, size_t begin, size_t end, const std::vector<std::string> &path, size_t depth,
              size_t &bodyBegin, size_t &bodyEnd) {
    size_t at = begin;
    while (at + 8 <= end) {
        uint64_t size = be(b, at, 4);
        std::string type(b.begin() + static_cast<long>(at + 4), b.begin() + static_cast<long>(at + 8));
        size_t header = 8;
        if (size == 1) {
            if (at + 16 > end) return false;
            size = be(b, at + 8, 8);
            header = 16;
        } else if (size == 0) {
            size = end - at;
        }
        if (size < header || size > end - at) return false;
        if (type == path[depth]) {
            if (depth + 1 == path.size()) {
                bodyBegin = at + header;
                bodyEnd = at + size;
                return true;
            }
            return find_box(b, at + header, at + size, path, depth + 1, bodyBegin, bodyEnd);
        }
        at += size;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: sync_samples FILE.mp4\n");
        return 2;
    }
    FILE *file = fopen(argv[1], "rb");
    if (file == nullptr) {
        fprintf(stderr, "sync_samples: cannot open %s\n", argv[1]);
        return 1;
    }
    Bytes b;
    unsigned char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0) b.insert(b.end(), block, block + n);
    fclose(file);

    size_t begin = 0, end = 0;
    if (!find_box(b, 0, b.size(), {"moov", "trak", "mdia", "minf", "stbl"}, 0, begin, end)) {
        fprintf(stderr, "sync_samples: %s has no moov/trak/mdia/minf/stbl\n", argv[1]);
        return 1;
    }
    size_t stss = 0, stssEnd = 0;
    if (!find_box(b, begin, end, {"stss"}, 0, stss, stssEnd)) {
        printf("all\n");
        return 0;
    }
    if (stssEnd - stss < 8) {
        fprintf(stderr, "sync_samples: the stss box is cut short\n");
        return 1;
    }
    uint64_t count = be(b, stss + 4, 4);
    if (count > (stssEnd - stss - 8) / 4) {
        fprintf(stderr, "sync_samples: the stss box lists more entries than it holds\n");
        return 1;
    }
    for (uint64_t i = 0; i < count; i++) printf("%llu\n", static_cast<unsigned long long>(be(b, stss + 8 + 4 * i, 4)));
    return 0;
}
