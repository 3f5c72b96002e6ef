// Checks a stream written with global headers against the same stream written without:
// the first must be the second with the stream headers in front, and those headers must be
// exactly the SPS and PPS units that the first key picture carries.
//   header_check WITH WITHOUT
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

bool read_file(const char *path, Bytes &bytes) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) return false;
    unsigned char block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + n);
    fclose(file);
    return true;
}

// Annex-B NAL units, start codes and trailing zero bytes taken off.
std::vector<Bytes> nal_units(const Bytes &s) {
    std::vector<Bytes> units;
    size_t i = 0, start = std::string::npos;
    auto close_unit = [&](size_t end) {
        if (start == std::string::npos) return;
        while (end > start && s[end - 1] == 0) end--;
        units.emplace_back(s.begin() + static_cast<long>(start), s.begin() + static_cast<long>(end));
    };
    while (i + 2 < s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            close_unit(i);
            start = i + 3;
            i += 3;
        } else {
            i++;
        }
    }
    close_unit(s.size());
    return units;
}

int type_of(const Bytes &unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }

int fail(const std::string &why) {
    fprintf(stderr, "header_check: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    Bytes with, without;
    if (argc != 3 || !read_file(argv[1], with) || !read_file(argv[2], without))
        return fail("usage: header_check WITH WITHOUT (both readable)");
    if (with.size() <= without.size() ||
        !std::equal(without.begin(), without.end(), with.end() - static_cast<long>(without.size())))
        return fail("the stream with global headers is not the other stream with bytes in front");
    Bytes prefix(with.begin(), with.end() - static_cast<long>(without.size()));
    std::vector<Bytes> headers = nal_units(prefix);
    bool sps = false, pps = false;
    for (const Bytes &unit : headers) {
        int type = type_of(unit);
        if (type != 7 && type != 8) return fail("the leading bytes hold a NAL unit of type " + std::to_string(type));
        sps = sps || type == 7;
        pps = pps || type == 8;
    }
    if (!sps || !pps) return fail("the leading bytes lack an SPS or a PPS");
    std::vector<Bytes> inBand;
    for (const Bytes &unit : nal_units(without)) {
        int type = type_of(unit);
        if (type >= 1 && type <= 5) break;  // the first slice ends the key picture's headers
        if (type == 7 || type == 8) inBand.push_back(unit);
    }
    if (inBand != headers)
        return fail("the leading SPS/PPS differ from those of the first key picture (" +
                    std::to_string(headers.size()) + " units in front, " + std::to_string(inBand.size()) +
                    " in the picture)");
    printf("%zu bytes of stream headers in %zu units equal the first key picture's\n", prefix.size(),
           headers.size());
    return 0;
}
