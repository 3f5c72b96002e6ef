// The real helper driven by a bridge that breaks the protocol: each request that breaks a
// rule is refused with its reason, nothing of it reaches the kernel, and the helper goes on
// serving the requests that keep the rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "bridge_fixture.h"
#include "channel.h"
#include "protocol.h"
#include "support/os.h"

namespace bridgetest {
namespace {

using bridge::Header;
using bridge::Layout;
using bridge::Op;
using bridge::Reply;
using bridge::Request;
using bridge::Status;
namespace channel = bridge::os;

std::atomic_ref<uint32_t> shared(uint32_t &field) { return std::atomic_ref<uint32_t>(field); }

// A build-tree path as this process names it (under Wine a drive path), with its separators.
std::string process_path(const std::string &buildPath) {
    std::string path = os::local_path(buildPath);
    std::replace(path.begin(), path.end(), '/', os::kSeparator);
    return path;
}

class HandMadeBridge {
public:
    bool start() {
        std::string why;
        if (!bridge::plan_layout(64 * 48 * 3 / 2, 64 << 10, &layout_) || !channel::create_section(layout_.sectionSize, &section_, &why))
            return false;
        bridge::write_layout(header(), layout_);
        const std::string kernel = process_path(kBridgeDir + "x64/" + channel::library_file_name("Stavrel"));
        return helper_.start(process_path(kBridgeDir + helper_name()), "nvenc", "encoder", kernel, section_, &why);
    }
    ~HandMadeBridge() {
        if (helper_.started()) helper_.kill();
        channel::close_section(&section_);
    }
    Header *header() { return reinterpret_cast<Header *>(section_.data); }
    // Sends the request as the header stands after `change`; the reply, or status 0 without one.
    template <typename Change>
    Reply ask(Op op, Change change) {
        Header *h = header();
        h->request = Request{};
        h->request.op = uint32_t(op);
        change(h);
        shared(h->bridgeWaiting).store(1);
        shared(h->requestSerial).store(++serial_);
        helper_.signal();
        while (shared(h->replySerial).load() != serial_)
            if (helper_.wait(5000) != channel::Wait::Signalled && shared(h->replySerial).load() != serial_) return Reply{};
        Reply reply = h->reply;
        bridge::write_layout(h, layout_);  // what a change broke is mended for the next request
        return reply;
    }
    Reply ask(Op op) {
        return ask(op, [](Header *) {});
    }

private:
    Layout layout_;
    channel::Section section_;
    channel::Helper helper_;
    uint32_t serial_ = 0;
};

TEST(BridgeHelper, RefusesWhatBreaksTheProtocolAndServesOn) {
    HandMadeBridge bridge;
    ASSERT_TRUE(bridge.start());
    EXPECT_EQ(bridge.ask(Op::Push).status, uint32_t(Status::Refused)) << "a picture before an encoder";
    EXPECT_EQ(bridge.ask(Op::Support).status, uint32_t(Status::Refused)) << "a probe's request to an encoder's helper";
    Reply created = bridge.ask(Op::Create);
    ASSERT_EQ(created.status, uint32_t(Status::Ok));
    EXPECT_EQ(created.result, 1);
    EXPECT_EQ(bridge.ask(Op::Create).status, uint32_t(Status::Refused)) << "a second encoder";
    Reply set = bridge.ask(Op::SetParams, [](Header *h) { h->request.params = {64, 48, 25, 1, 0, 0, 1.0f, 0}; });
    ASSERT_EQ(set.status, uint32_t(Status::Ok));
    EXPECT_EQ(set.result, 1);

    struct Row {
        const char *rule;
        void (*breakIt)(Header *);
    };
    const Row rows[] = {
        {"another magic", [](Header *h) { h->magic = 0; }},
        {"a section larger than the mapping", [](Header *h) { h->sectionSize += 4096; }},
        {"a picture area past the end", [](Header *h) { h->pictureCapacity = 1u << 30; }},
        {"a picture larger than its area", [](Header *h) { h->request.pictureSize = int32_t(h->pictureCapacity) + 1; }},
        {"an unknown operation", [](Header *h) { h->request.op = 77; }},
    };
    for (const Row &row : rows) {
        const Reply reply = bridge.ask(Op::Push, [&](Header *h) {
            h->request.pictureSize = 64 * 48 * 3 / 2;
            row.breakIt(h);
        });
        EXPECT_EQ(reply.status, uint32_t(Status::Refused)) << row.rule;
        EXPECT_STRNE(reply.text, "") << row.rule;
    }
    const Reply pushed = bridge.ask(Op::Push, [](Header *h) { h->request.pictureSize = 64 * 48 * 3 / 2; });
    EXPECT_EQ(pushed.status, uint32_t(Status::Ok));
    EXPECT_EQ(pushed.result, 1);
    EXPECT_GT(pushed.dataSize, 0);
    EXPECT_EQ(bridge.ask(Op::Close).status, uint32_t(Status::Ok));
    // The packet's bytes left with the encoder: nothing may read them now.
    EXPECT_EQ(bridge.ask(Op::Fetch).status, uint32_t(Status::Refused)) << "a fetch after the close";
    EXPECT_EQ(bridge.ask(Op::Push, [](Header *h) { h->request.pictureSize = 10; }).status, uint32_t(Status::Refused))
        << "a picture after the close";
}

}  // namespace
}  // namespace bridgetest
