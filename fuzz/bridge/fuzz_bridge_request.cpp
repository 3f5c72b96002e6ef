// A section as a peer could leave it: the fuzzer's bytes are laid over a well-formed header
// (all zero bytes leave it well-formed), and the helper maps a size the input picks. What
// decode_request accepts must lie inside that mapping; the areas are then touched in full,
// so that AddressSanitizer sees any byte outside it. decode_reply gets the same bytes as a
// reply against the layout that was accepted.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "protocol.h"

using namespace bridge;

volatile uint8_t g_pictureSum;  // keeps the picture area's reads

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    // Up to 16 pages mapped; the header's own layout may claim anything.
    const size_t mapped = (size_t(data[0]) % 16 + 1) * kAreaAlignment - (data[1] & 1 ? data[1] : 0);
    data += 2;
    size -= 2;

    Layout planned;
    plan_layout(kAreaAlignment * 3, kAreaAlignment * 4, &planned);
    Header header = {};
    write_layout(&header, planned);
    header.request.op = uint32_t(Op::Push);
    auto *bytes = reinterpret_cast<uint8_t *>(&header);
    for (size_t i = 0; i < size && i < sizeof header; ++i) bytes[i] ^= data[i];

    // Exactly the mapped size on the heap, so a read past it is caught.
    std::vector<uint8_t> section(mapped);
    memcpy(section.data(), &header, mapped < sizeof header ? mapped : sizeof header);
    Decoded decoded;
    char why[kTextSize];
    if (!decode_request(section.data(), section.size(), &decoded, why)) {
        if (strnlen(why, kTextSize) == kTextSize) abort();
        return 0;
    }
    const Layout &layout = decoded.layout;
    if (layout.sectionSize > mapped) abort();
    if (decoded.op == Op::Push && uint32_t(decoded.request.pictureSize) > layout.pictureCapacity) abort();
    // The kernel reads the picture area while the helper writes the packet area.
    uint8_t sum = 0;
    for (uint32_t i = 0; i < layout.pictureCapacity; ++i) sum += section[layout.pictureOffset + i];
    g_pictureSum = sum;
    memset(section.data() + layout.packetOffset, 0x5a, layout.packetCapacity);

    Reply reply;
    if (decode_reply(section.data(), layout, decoded.op, &reply, why) && reply.status == uint32_t(Status::Ok) &&
        reply.dataSize > 0 && uint32_t(reply.dataSize) > layout.packetCapacity)
        abort();
    return 0;
}
