#include "protocol.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace bridge {

namespace {

uint64_t round_up(uint64_t value) { return (value + kAreaAlignment - 1) / kAreaAlignment * kAreaAlignment; }

template <typename... Args>
bool fail(char *why, const char *format, Args... args) {
    snprintf(why, kTextSize, format, args...);
    return false;
}

// An area of [offset, offset + size) inside [start, end), in 64 bits so nothing wraps.
bool inside(uint64_t offset, uint64_t size, uint64_t start, uint64_t end) {
    return offset >= start && offset <= end && size <= end - offset;
}

}  // namespace

int number_from_environment(const char *name, int fallback, int most) {
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    // Digits alone: no blank, sign or base before them, nothing after.
    long long value = 0;
    for (const char *at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || at - text >= 9) return fallback;
        value = value * 10 + (*at - '0');
    }
    return value > 0 && value <= most ? int(value) : fallback;
}

int spin_us_from_environment() {
    const int spin = number_from_environment("VELOSTRA_BRIDGE_SPIN_US", 500);
    return spin < kMaxSpinUs ? spin : kMaxSpinUs;
}

bool plan_layout(uint64_t pictureBytes, uint64_t packetBytes, Layout *layout) {
    const uint64_t picture = round_up(pictureBytes);
    const uint64_t packet = round_up(packetBytes);
    const uint64_t total = kHeaderArea + picture + packet;
    if (pictureBytes > kMaxSectionSize || packetBytes > kMaxSectionSize || total > kMaxSectionSize) return false;
    layout->sectionSize = uint32_t(total);
    layout->pictureOffset = kHeaderArea;
    layout->pictureCapacity = uint32_t(picture);
    layout->packetOffset = uint32_t(kHeaderArea + picture);
    layout->packetCapacity = uint32_t(packet);
    return true;
}

void write_layout(Header *header, const Layout &layout) {
    header->magic = kMagic;
    header->version = kVersion;
    header->headerSize = sizeof(Header);
    header->sectionSize = layout.sectionSize;
    header->pictureOffset = layout.pictureOffset;
    header->pictureCapacity = layout.pictureCapacity;
    header->packetOffset = layout.packetOffset;
    header->packetCapacity = layout.packetCapacity;
}

bool decode_request(const void *section, size_t mappedSize, Decoded *decoded, char *why) {
    if (section == nullptr || mappedSize < kHeaderArea) return fail(why, "section of %zu bytes", mappedSize);
    // One copy of the header, so that the peer cannot change a field between check and use.
    Header header;
    memcpy(&header, section, sizeof header);
    if (header.magic != kMagic) return fail(why, "magic 0x%08x", header.magic);
    if (header.version != kVersion) return fail(why, "version %u, this helper speaks %u", header.version, kVersion);
    if (header.headerSize != sizeof(Header)) return fail(why, "header of %u bytes", header.headerSize);
    if (header.sectionSize > mappedSize || header.sectionSize > kMaxSectionSize)
        return fail(why, "section of %u bytes, %zu mapped", header.sectionSize, mappedSize);
    const uint64_t end = header.sectionSize;
    if (!inside(header.pictureOffset, header.pictureCapacity, kHeaderArea, end))
        return fail(why, "picture area %u+%u", header.pictureOffset, header.pictureCapacity);
    if (!inside(header.packetOffset, header.packetCapacity, kHeaderArea, end))
        return fail(why, "packet area %u+%u", header.packetOffset, header.packetCapacity);
    // The areas may not overlap: the kernel reads the one while the helper writes the other.
    const uint64_t pictureEnd = uint64_t(header.pictureOffset) + header.pictureCapacity;
    const uint64_t packetEnd = uint64_t(header.packetOffset) + header.packetCapacity;
    if (header.pictureCapacity != 0 && header.packetCapacity != 0 && header.pictureOffset < packetEnd &&
        header.packetOffset < pictureEnd)
        return fail(why, "picture area %u+%u overlaps packet area %u+%u", header.pictureOffset,
                    header.pictureCapacity, header.packetOffset, header.packetCapacity);
    if (header.packetCapacity > uint32_t(INT32_MAX) || header.pictureCapacity > uint32_t(INT32_MAX))
        return fail(why, "an area past 2 GB");

    const Request &request = header.request;
    if (request.op < kFirstOp || request.op > kLastOp) return fail(why, "operation %u", request.op);
    const Op op = Op(request.op);
    if (op == Op::Push && (request.pictureSize < 0 || uint32_t(request.pictureSize) > header.pictureCapacity))
        return fail(why, "picture of %d bytes in an area of %u", request.pictureSize, header.pictureCapacity);
    if (op == Op::Resize && (request.newSize < kHeaderArea || request.newSize > kMaxSectionSize))
        return fail(why, "new section size %u", request.newSize);

    decoded->op = op;
    decoded->layout = {header.sectionSize, header.pictureOffset, header.pictureCapacity, header.packetOffset,
                       header.packetCapacity};
    decoded->request = request;
    return true;
}

bool decode_reply(const void *section, const Layout &layout, Op op, Reply *reply, char *why) {
    memcpy(reply, static_cast<const uint8_t *>(section) + offsetof(Header, reply), sizeof *reply);
    reply->text[kTextSize - 1] = '\0';
    if (reply->linesSize > kLinesSize) return fail(why, "%u bytes of kernel lines", reply->linesSize);
    switch (Status(reply->status)) {
        case Status::Ok:
            break;
        case Status::NeedRoom:
            if (op != Op::GetHeaders && op != Op::Push)
                return fail(why, "a request for room after operation %u", unsigned(op));
            if (reply->dataSize <= int32_t(layout.packetCapacity) || uint32_t(reply->dataSize) > kMaxSectionSize)
                return fail(why, "a request for %d bytes of room, the area holds %u", reply->dataSize,
                            layout.packetCapacity);
            return true;
        case Status::Refused:
        case Status::Failed:
            return true;
        default:
            return fail(why, "reply status %u", reply->status);
    }
    // Only GetHeaders, Push and Fetch hand bytes back; anything else must say none. A count
    // of 0 or below is the kernel's own and passes as it stands, with no bytes behind it.
    const bool carriesBytes = op == Op::GetHeaders || op == Op::Push || op == Op::Fetch;
    if ((!carriesBytes && reply->dataSize != 0) ||
        (reply->dataSize > 0 && uint32_t(reply->dataSize) > layout.packetCapacity))
        return fail(why, "%d bytes in a packet area of %u", reply->dataSize, layout.packetCapacity);
    return true;
}

}  // namespace bridge
