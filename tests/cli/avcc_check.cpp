// Checks a container's avcC against its first picture, both as ffprobe shows them: the
// avcC must be well formed, name the SPS's profile and level, and hold exactly the SPS
// and PPS units that the first picture (a key picture) carries in front of its slices.
//   avcc_check STREAM FIRST_PACKET
// STREAM is `ffprobe -show_streams -show_data` of the video stream (its extradata dump),
// FIRST_PACKET is `ffprobe -show_packets -show_data` of the first packet (its data dump).
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

int fail(const std::string &why) {
    fprintf(stderr, "avcc_check: %s\n", why.c_str());
    return 1;
}

// The hex dump that follows the line "<field>=": lines of "00000000: 0142 c00a ...  ascii".
bool read_dump(const char *path, const char *field, Bytes &bytes) {
    FILE *file = fopen(path, "r");
    if (file == nullptr) return false;
    std::string start = std::string(field) + "=";
    char line[512];
    bool inside = false, found = false;
    while (fgets(line, sizeof line, file) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!inside) {
            if (text == start) inside = found = true;
            continue;
        }
        if (text.size() < 10 || text[8] != ':') break;
        // Eight groups of four hex digits after the offset; the ASCII column follows.
        std::string hex = text.substr(10, 40);
        std::string digits;
        for (char c : hex)
            if (c != ' ') digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
            bytes.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    fclose(file);
    return found;
}

struct Reader {
    const Bytes &b;
    size_t at = 0;
    bool ok = true;
    unsigned byte() {
        if (at >= b.size()) {
            ok = false;
            return 0;
        }
        return b[at++];
    }
    unsigned be(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; i++) v = v << 8 | byte();
        return v;
    }
    Bytes take(size_t n) {
        if (at > b.size() || b.size() - at < n) {
            ok = false;
            return {};
        }
        Bytes out(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
        at += n;
        return out;
    }
};

int type_of(const Bytes &unit) { return unit.empty() ? -1 : unit[0] & 0x1F; }

}  // namespace

int main(int argc, char **argv) {
    Bytes avcc, packet;
    if (argc != 3) return fail("usage: avcc_check STREAM FIRST_PACKET");
    if (!read_dump(argv[1], "extradata", avcc) || avcc.empty())
        return fail(std::string("no extradata in ") + argv[1]);
    if (!read_dump(argv[2], "data", packet) || packet.empty())
        return fail(std::string("no packet data in ") + argv[2]);

    Reader r{avcc};
    if (r.byte() != 1) return fail("the extradata is not an avcC (version is not 1)");
    unsigned profile = r.byte(), compatibility = r.byte(), level = r.byte();
    unsigned lengthSize = (r.byte() & 3) + 1;
    std::vector<Bytes> headers;
    unsigned spsCount = r.byte() & 0x1F;
    for (unsigned i = 0; i < spsCount; i++) headers.push_back(r.take(r.be(2)));
    unsigned ppsCount = r.byte();
    for (unsigned i = 0; i < ppsCount; i++) headers.push_back(r.take(r.be(2)));
    if (!r.ok) return fail("the avcC is cut short");
    if (spsCount == 0 || ppsCount == 0) return fail("the avcC lacks an SPS or a PPS");
    for (unsigned i = 0; i < spsCount + ppsCount; i++)
        if (type_of(headers[i]) != (i < spsCount ? 7 : 8))
            return fail("an avcC entry has NAL unit type " + std::to_string(type_of(headers[i])));
    const Bytes &sps = headers[0];
    if (sps.size() < 4 || sps[1] != profile || sps[2] != compatibility || sps[3] != level)
        return fail("the avcC's profile, compatibility and level are not the SPS's");

    // The first picture's units, each behind a length of lengthSize bytes.
    Reader p{packet};
    std::vector<Bytes> inBand;
    bool idr = false;
    while (p.at < packet.size()) {
        Bytes unit = p.take(p.be(static_cast<int>(lengthSize)));
        if (!p.ok) return fail("the first packet's units do not add up to its size");
        int type = type_of(unit);
        if (type >= 1 && type <= 5) {
            idr = type == 5;
            break;
        }
        if (type == 7 || type == 8) inBand.push_back(unit);
    }
    if (!idr) return fail("the first picture does not begin with an IDR slice");
    if (inBand != headers)
        return fail("the avcC's " + std::to_string(headers.size()) + " SPS/PPS units differ from the first picture's " +
                    std::to_string(inBand.size()));
    printf("avcC: profile %u, level %u, %u SPS and %u PPS equal the first key picture's\n", profile, level, spsCount,
           ppsCount);
    return 0;
}
