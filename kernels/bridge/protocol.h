// The bridge protocol, written once: the 32-bit bridge and the 64-bit helper both compile
// this header. One shared section per helper holds the header (layout, request, reply), the
// picture area and the packet area. Every field has a fixed size and offset and is
// little-endian on both sides; the contract's records travel field by field, because their
// pointers differ in size between the two processes (offsets into the section take their
// place). The helper trusts nothing the section says: decode_request checks every size and
// offset against the mapping the helper holds. The bridge trusts no reply: decode_reply
// checks it against the layout the bridge keeps to itself.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace bridge {

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the bridge protocol is little-endian on both sides"
#endif

constexpr uint32_t kMagic = 0x4752424bu;  // "KBRG" in the section's first bytes
// Raised with every change to a record below; the helper refuses a section of another version.
constexpr uint32_t kVersion = 2;

// The header takes the first page; the areas start on page boundaries after it.
constexpr uint32_t kHeaderArea = 4096;
constexpr uint32_t kAreaAlignment = 4096;
// No section grows past this: far above a 4:2:0 picture of the largest H.264 level's size,
// and within what a 32-bit host can map.
constexpr uint32_t kMaxSectionSize = 512u << 20;
// The packet area a section starts with: enough for any kernel's stream headers.
constexpr uint32_t kInitialPacketArea = 64u << 10;

// Which contract the helper serves, and in which role (a probe resolves one entry point).
enum class Contract : uint32_t { Cuda = 1, Nvenc = 2 };

enum class Op : uint32_t {
    Support = 1,     // SupportEncode
    Create = 2,      // CreateEncoder: the helper's one kernel encoder
    SetParams = 3,   // SetParameter / SetParams, the record field by field
    GetHeaders = 4,  // GetExtensionData: the bytes into the packet area
    Push = 5,        // PushFrame: the picture in the picture area, the packet into the packet area
    Fetch = 6,       // the bytes of the last GetHeaders or Push again, after the area grew
    Resize = 7,      // the section grew: map it at its new size, then reply
    Close = 8,       // CloseEncoder
    Quit = 9,        // leave now; no reply
};
constexpr uint32_t kFirstOp = 1;
constexpr uint32_t kLastOp = 9;

enum class Status : uint32_t {
    Ok = 1,         // result holds the entry point's result
    NeedRoom = 2,   // the bytes did not fit: dataSize says how many there are (Fetch them)
    Refused = 3,    // the request broke a rule of this header; text says which
    Failed = 4,     // the helper could not do it (no encoder, no mapping); text says why
};

constexpr size_t kTextSize = 192;

// The parameter record, both contracts' fields (the CUDA kernel ignores fAspect).
struct WireParams {
    int32_t nWidth;
    int32_t nHeight;
    int32_t nFrameRate;
    int32_t nKeyIntervalSec;
    int32_t nBitRate;
    int32_t nReserved;
    float fAspect;
    uint32_t pad;
};

struct Request {
    uint32_t op;
    uint32_t pad;
    WireParams params;      // SetParams
    int32_t pictureSize;    // Push: bytes at the picture area's start
    int32_t timeStamp;      // Push
    uint64_t newSection;    // Resize: the section's handle in the helper's process (Win32; 0 natively)
    uint32_t newSize;       // Resize: the section's new size
    uint32_t pad2;
};

// ExtraData and KernelPacket in one: the bytes lie at the packet area's start.
struct Reply {
    uint32_t status;
    int32_t result;     // the entry point's result
    int32_t dataSize;   // ExtraData.size or KernelPacket.nBufSize
    int32_t nPicType;
    int32_t nDts;
    int32_t nReserved;
    uint32_t linesSize;  // bytes of the kernel's debugger lines in the lines area
    // Where the helper's time went, for benchmarks (the bridge acts on neither), in ns up to
    // UINT32_MAX: in the kernel's entry point, and from taking the request to this reply.
    uint32_t kernelNs;
    uint32_t serveNs;
    uint32_t pad;
    char text[kTextSize];  // why, zero-terminated, for Refused and Failed
};

// The kernel's debugger lines during the call, each zero-terminated, for the bridge to pass
// on to the host's channel: the second half of the header page.
constexpr uint32_t kLinesOffset = 2048;
constexpr uint32_t kLinesSize = kHeaderArea - kLinesOffset;

// The section's first page. The serials and waiting flags are read and written atomically
// (std::atomic_ref); everything else is written by one side before it publishes a serial.
struct Header {
    uint32_t magic;
    uint32_t version;
    uint32_t headerSize;
    uint32_t sectionSize;
    uint32_t pictureOffset;
    uint32_t pictureCapacity;
    uint32_t packetOffset;
    uint32_t packetCapacity;
    uint32_t requestSerial;  // the bridge's last request
    uint32_t replySerial;    // the helper's last reply
    uint32_t helperWaiting;  // the helper is about to block: signal it
    uint32_t bridgeWaiting;  // the bridge is about to block: signal it
    uint32_t reserved[4];
    Request request;
    Reply reply;
};

static_assert(sizeof(WireParams) == 32 && offsetof(WireParams, fAspect) == 24);
static_assert(sizeof(Request) == 64 && offsetof(Request, params) == 8 && offsetof(Request, pictureSize) == 40 &&
              offsetof(Request, timeStamp) == 44 && offsetof(Request, newSection) == 48 &&
              offsetof(Request, newSize) == 56);
static_assert(sizeof(Reply) == 232 && offsetof(Reply, dataSize) == 8 && offsetof(Reply, nDts) == 16 &&
              offsetof(Reply, linesSize) == 24 && offsetof(Reply, kernelNs) == 28 && offsetof(Reply, serveNs) == 32 &&
              offsetof(Reply, text) == 40);
static_assert(offsetof(Header, sectionSize) == 12 && offsetof(Header, packetCapacity) == 28 &&
              offsetof(Header, requestSerial) == 32 && offsetof(Header, bridgeWaiting) == 44 &&
              offsetof(Header, request) == 64 && offsetof(Header, reply) == 128 && sizeof(Header) == 360);
static_assert(sizeof(Header) <= kLinesOffset && sizeof(float) == 4);

// A number from the environment, or `fallback` when unset or not a whole number from 1 to
// `most` (an hour in milliseconds by default) written in digits alone.
int number_from_environment(const char *name, int fallback, int most = 3600 * 1000);
// How long either side polls the other's serial before it blocks on its event, in
// microseconds: VELOSTRA_BRIDGE_SPIN_US (the helper inherits it), 500 by default, at most
// 10 ms (larger values poll that long).
constexpr int kMaxSpinUs = 10000;
int spin_us_from_environment();
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Where the areas lie in a section. The bridge chooses it; the helper checks it.
struct Layout {
    uint32_t sectionSize = 0;
    uint32_t pictureOffset = 0;
    uint32_t pictureCapacity = 0;
    uint32_t packetOffset = 0;
    uint32_t packetCapacity = 0;
};

// The layout for a picture area and a packet area of at least these sizes; false when the
// section would pass kMaxSectionSize.
bool plan_layout(uint64_t pictureBytes, uint64_t packetBytes, Layout *layout);
// Writes the layout and a fresh identity into a header (the serials are left alone).
void write_layout(Header *header, const Layout &layout);

// A request as the helper may act on it: every size and offset inside its own mapping.
struct Decoded {
    Op op;
    Layout layout;
    Request request;
};
// Reads the header and request of a section mapped at `mappedSize` bytes (each field once);
// false with the broken rule in `why` (kTextSize bytes) when anything is out of place.
bool decode_request(const void *section, size_t mappedSize, Decoded *decoded, char *why);

// A reply checked against the layout the bridge wrote: false with the rule in `why`.
bool decode_reply(const void *section, const Layout &layout, Op op, Reply *reply, char *why);
// Each of the reply's kernel lines, read from a copy of the lines area (the last one ended
// where the area's count ends it).
template <typename Sink>
void for_each_line(const void *section, const Reply &reply, Sink sink) {
    char lines[kLinesSize + 1];
    const uint32_t size = reply.linesSize < kLinesSize ? reply.linesSize : kLinesSize;
    memcpy(lines, static_cast<const uint8_t *>(section) + kLinesOffset, size);
    lines[size] = '\0';
    for (uint32_t at = 0; at < size;) {
        const char *line = lines + at;
        sink(line);
        at += uint32_t(strlen(line)) + 1;
    }
}

}  // namespace bridge
