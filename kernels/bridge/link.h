// The bridge's side of one helper: its section, the process, and one request at a time.
// Every fault (the helper does not start, ends, hangs past the bound, or answers what the
// protocol does not allow) ends the helper, writes one debugger line naming the entry point
// and what happened, and leaves the link dead; the caller then gives its refusal.
#pragma once

#include <stdint.h>

#include <string>

#include "channel.h"
#include "protocol.h"

namespace bridge {

// The bounds in milliseconds, read once per link from the environment.
struct Bounds {
    int open;     // starting, the encoder's set-up and close: VELOSTRA_BRIDGE_OPEN_MS, 10 s
    int picture;  // one PushFrame: VELOSTRA_BRIDGE_PICTURE_MS, 5 s
    int spinUs;   // polling the reply before blocking: VELOSTRA_BRIDGE_SPIN_US, 500 us, at most 10 ms
};
Bounds bounds_from_environment();

class Link {
public:
    Link() = default;
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Starts a helper for the contract in the role (kProbeRole, kEncoderRole); false after a line.
    bool open(Contract contract, const char *role, const char *entry);
    bool alive() const { return helper_.started(); }

    // Starts one entry point's call: each wait in it, however many steps the call takes (a
    // growth, the request, a fetch), ends by this one deadline, `bound` ms from now.
    void begin(int bound);
    // One request and its checked reply (NeedRoom already fetched after growing the packet
    // area). False after a line: the helper has been ended, or the area could not grow (the
    // helper goes on).
    bool exchange(Op op, const Request &request, const char *entry, Reply *reply);
    // Grows the section so that the areas hold at least these many bytes; false after a
    // line. A growth the system refuses costs this call only: the helper goes on in the
    // section it has.
    bool reserve(uint64_t pictureBytes, uint64_t packetBytes, const char *entry);

    uint8_t *picture() const { return section_.data + layout_.pictureOffset; }
    uint32_t picture_capacity() const { return layout_.pictureCapacity; }
    const uint8_t *packet() const { return section_.data + layout_.packetOffset; }
    uint32_t packet_capacity() const { return layout_.packetCapacity; }
    const Bounds &bounds() const { return bounds_; }

    // Ends the helper in order (it leaves when its channel closes), within the open bound.
    void close();
    // A refusal of the link's own, in one line: "<entry>: kernel bridge: <what>".
    void say(const char *entry, const std::string &what) const;

private:
    // With `failureIsAnswer` a Failed reply is returned as it is, the helper kept.
    bool round_trip(Op op, const Request &request, const char *entry, Reply *reply, bool failureIsAnswer = false);
    bool wait_for(uint32_t serial, const char *entry);
    void fault(const char *entry, const std::string &what);
    Header *header() const { return reinterpret_cast<Header *>(section_.data); }

    Bounds bounds_{};
    os::Section section_;
    Layout layout_;
    os::Helper helper_;
    uint32_t serial_ = 0;
    int callBound_ = 0;
    int64_t callDeadline_ = 0;  // us, os::monotonic_us
};

}  // namespace bridge
