// The protocol's two checks, as tables: each row breaks one rule of a well-formed section
// (or reply) and must be refused with its reason; the well-formed one passes as written.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "protocol.h"
#include "stream_copy.h"
#include "support/os.h"

namespace bridge {
namespace {

constexpr uint32_t kPicture = 1000, kPacket = 5000;

struct Section {
    std::vector<uint8_t> bytes;
    Layout layout;
    Header &header() { return *reinterpret_cast<Header *>(bytes.data()); }
};

Section well_formed(Op op) {
    Section section;
    EXPECT_TRUE(plan_layout(kPicture, kPacket, &section.layout));
    section.bytes.assign(section.layout.sectionSize, 0);
    write_layout(&section.header(), section.layout);
    section.header().request.op = uint32_t(op);
    section.header().request.pictureSize = int32_t(kPicture);
    section.header().request.newSize = 2 * section.layout.sectionSize;
    return section;
}

TEST(BridgeProtocol, TheLayoutKeepsEachAreaOnItsOwnPages) {
    Layout layout;
    ASSERT_TRUE(plan_layout(kPicture, kPacket, &layout));
    EXPECT_EQ(layout.pictureOffset, kHeaderArea);
    EXPECT_EQ(layout.pictureCapacity, 4096u);
    EXPECT_EQ(layout.packetOffset, 2 * 4096u);
    EXPECT_EQ(layout.packetCapacity, 2 * 4096u);
    EXPECT_EQ(layout.sectionSize, 4 * 4096u);
    EXPECT_FALSE(plan_layout(kMaxSectionSize, 1, &layout));
    EXPECT_FALSE(plan_layout(uint64_t(1) << 40, 0, &layout));
}

struct BadRequest {
    const char *rule;
    Op op;
    std::function<void(Section &)> breakIt;
    size_t mappedLess;  // the helper maps this many bytes fewer than the section says
};

const BadRequest kBadRequests[] = {
    {"another magic", Op::Push, [](Section &s) { s.header().magic ^= 1; }, 0},
    {"another version", Op::Push, [](Section &s) { s.header().version = kVersion + 1; }, 0},
    {"another header size", Op::Push, [](Section &s) { s.header().headerSize = 64; }, 0},
    {"larger than the mapping", Op::Push, [](Section &) {}, 4096},
    {"past the largest section", Op::Push, [](Section &s) { s.header().sectionSize = kMaxSectionSize + 4096; }, 0},
    {"picture area in the header", Op::Push, [](Section &s) { s.header().pictureOffset = 64; }, 0},
    {"picture area past the end", Op::Push, [](Section &s) { s.header().pictureCapacity = 1u << 20; }, 0},
    {"packet area wrapping round", Op::Push,
     [](Section &s) {
         s.header().packetOffset = 0xFFFFF000u;
         s.header().packetCapacity = 0x2000u;
     },
     0},
    {"areas overlapping", Op::Push, [](Section &s) { s.header().packetOffset = s.layout.pictureOffset + 512; }, 0},
    {"operation 0", Op::Push, [](Section &s) { s.header().request.op = 0; }, 0},
    {"an operation past the last", Op::Push, [](Section &s) { s.header().request.op = kLastOp + 1; }, 0},
    {"a negative picture", Op::Push, [](Section &s) { s.header().request.pictureSize = -1; }, 0},
    {"a picture larger than its area", Op::Push,
     [](Section &s) { s.header().request.pictureSize = int32_t(s.layout.pictureCapacity + 1); }, 0},
    {"a section grown past the largest", Op::Resize, [](Section &s) { s.header().request.newSize = kMaxSectionSize + 1; },
     0},
    {"a section grown smaller than a header", Op::Resize, [](Section &s) { s.header().request.newSize = 100; }, 0},
};

TEST(BridgeProtocol, TheHelperRefusesEveryRequestThatBreaksARule) {
    for (Op op : {Op::Push, Op::Resize}) {
        Section section = well_formed(op);
        Decoded decoded;
        char why[kTextSize] = "";
        ASSERT_TRUE(decode_request(section.bytes.data(), section.bytes.size(), &decoded, why)) << why;
        EXPECT_EQ(decoded.op, op);
        EXPECT_EQ(decoded.layout.packetOffset, section.layout.packetOffset);
        EXPECT_EQ(decoded.layout.pictureCapacity, section.layout.pictureCapacity);
    }
    for (const BadRequest &row : kBadRequests) {
        Section section = well_formed(row.op);
        row.breakIt(section);
        Decoded decoded;
        char why[kTextSize] = "";
        EXPECT_FALSE(decode_request(section.bytes.data(), section.bytes.size() - row.mappedLess, &decoded, why))
            << row.rule;
        EXPECT_STRNE(why, "") << row.rule;
    }
    char why[kTextSize];
    Decoded decoded;
    std::vector<uint8_t> small(kHeaderArea - 1);
    EXPECT_FALSE(decode_request(small.data(), small.size(), &decoded, why)) << "a mapping smaller than a header";
}

struct ReplyCase {
    const char *rule;
    Op op;
    Status status;
    int32_t dataSize;
    bool passes;
};

const ReplyCase kReplies[] = {
    {"a packet filling its area", Op::Push, Status::Ok, int32_t(2 * 4096), true},
    {"no packet (the kernel's own count)", Op::Push, Status::Ok, -7, true},
    {"a packet past its area", Op::Push, Status::Ok, int32_t(2 * 4096 + 1), false},
    {"bytes after an operation that has none", Op::SetParams, Status::Ok, 5, false},
    {"room for headers", Op::GetHeaders, Status::NeedRoom, 1 << 20, true},
    {"room that the area already has", Op::Push, Status::NeedRoom, 100, false},
    {"room past the largest section", Op::Push, Status::NeedRoom, int32_t(kMaxSectionSize + 1), false},
    {"room after a probe", Op::Support, Status::NeedRoom, 1 << 20, false},
    {"room again after a fetch", Op::Fetch, Status::NeedRoom, 1 << 20, false},
    {"a failure with its reason", Op::Create, Status::Failed, 0, true},
    {"status 0", Op::Push, Status(0), 0, false},
    {"status past the last", Op::Push, Status(99), 0, false},
};

TEST(BridgeProtocol, TheBridgeRefusesEveryReplyThatBreaksARule) {
    for (const ReplyCase &row : kReplies) {
        Section section = well_formed(row.op);
        Reply &written = section.header().reply;
        written.status = uint32_t(row.status);
        written.dataSize = row.dataSize;
        memset(written.text, 'x', sizeof written.text);  // unterminated: the bridge ends it
        Reply reply;
        char why[kTextSize] = "";
        EXPECT_EQ(decode_reply(section.bytes.data(), section.layout, row.op, &reply, why), row.passes)
            << row.rule << ": " << why;
        EXPECT_EQ(strlen(reply.text), kTextSize - 1) << row.rule;
    }
}

// The streaming copy leaves exactly the bytes memcpy would, at every alignment of either
// side and every tail, and writes nothing outside its target.
// The bounds take digits alone, from 1 up to the most; the poll is capped at 10 ms.
TEST(BridgeProtocol, BoundsAreDigitsAloneAndThePollIsCapped) {
    struct Row {
        const char *text;
        int read;
    };
    const Row rows[] = {{"250", 250},  {"3600000", 3600000}, {" 5", 77}, {"+5", 77}, {"5 ", 77},  {"-5", 77},
                        {"0", 77},     {"0x10", 77},         {"5ms", 77}, {"1.5", 77}, {"3600001", 77},
                        {"99999999999", 77}, {"", 77}};
    for (const Row &row : rows) {
        ::os::set_variable("VELOSTRA_BRIDGE_TEST_BOUND", row.text);
        EXPECT_EQ(number_from_environment("VELOSTRA_BRIDGE_TEST_BOUND", 77), row.read) << '"' << row.text << '"';
    }
    ::os::set_variable("VELOSTRA_BRIDGE_TEST_BOUND", nullptr);
    const Row spins[] = {{"300", 300}, {"10000", 10000}, {"20000", 10000}, {"+300", 500}};
    for (const Row &row : spins) {
        ::os::set_variable("VELOSTRA_BRIDGE_SPIN_US", row.text);
        EXPECT_EQ(spin_us_from_environment(), row.read) << row.text;
    }
    ::os::set_variable("VELOSTRA_BRIDGE_SPIN_US", nullptr);
}

TEST(BridgeStreamCopy, CopiesAsMemcpyAtEveryAlignmentAndTail) {
    std::vector<uint8_t> from(600), to(700);
    for (size_t i = 0; i < from.size(); ++i) from[i] = uint8_t(i * 7 + 1);
    for (size_t fromAt : {0, 1, 8, 15})
        for (size_t toAt : {0, 1, 7, 16, 33})
            for (size_t size : {0, 1, 15, 16, 63, 64, 65, 127, 128, 200, 511}) {
                SCOPED_TRACE(std::to_string(fromAt) + " -> " + std::to_string(toAt) + ", " + std::to_string(size));
                std::fill(to.begin(), to.end(), 0xee);
                stream_copy(to.data() + toAt, from.data() + fromAt, size);
                EXPECT_EQ(memcmp(to.data() + toAt, from.data() + fromAt, size), 0);
                const auto untouched = [](uint8_t byte) { return byte == 0xee; };
                EXPECT_TRUE(std::all_of(to.begin(), to.begin() + ptrdiff_t(toAt), untouched));
                EXPECT_TRUE(std::all_of(to.begin() + ptrdiff_t(toAt + size), to.end(), untouched));
            }
}

}  // namespace
}  // namespace bridge
