#include "link.h"

#include <string.h>

#include <algorithm>
#include <atomic>

#include "contracts.h"

namespace bridge {

namespace {

std::atomic_ref<uint32_t> shared(uint32_t &field) { return std::atomic_ref<uint32_t>(field); }

const char *word_of(Contract contract) {
    return contract == Contract::Cuda ? ContractOf<Contract::Cuda>::kWord : ContractOf<Contract::Nvenc>::kWord;
}
const char *library_of(Contract contract) {
    return contract == Contract::Cuda ? ContractOf<Contract::Cuda>::kLibrary : ContractOf<Contract::Nvenc>::kLibrary;
}

}  // namespace

Bounds bounds_from_environment() {
    return {number_from_environment("VELOSTRA_BRIDGE_OPEN_MS", 10000),
            number_from_environment("VELOSTRA_BRIDGE_PICTURE_MS", 5000), spin_us_from_environment()};
}

void Link::begin(int bound) {
    callBound_ = bound;
    callDeadline_ = os::monotonic_us() + int64_t(bound) * 1000;
}

Link::~Link() {
    if (helper_.started()) helper_.kill();
    os::close_section(&section_);
}

void Link::say(const char *entry, const std::string &what) const {
    os::debug_line(std::string(entry) + ": kernel bridge: " + what);
}

void Link::fault(const char *entry, const std::string &what) {
    const std::string how = helper_.kill();
    say(entry, what + "; helper " + how);
}

bool Link::open(Contract contract, const char *role, const char *entry) {
    bounds_ = bounds_from_environment();
    std::string why;
    if (!plan_layout(0, kInitialPacketArea, &layout_) || !os::create_section(layout_.sectionSize, &section_, &why)) {
        say(entry, "no section (" + why + ")");
        return false;
    }
    write_layout(header(), layout_);
    const std::string program = os::helper_path(&why);
    const std::string dir = os::library_dir(&why);
    if (program.empty() || dir.empty()) {
        say(entry, "the helper did not start (" + why + ")");
        return false;
    }
    const std::string kernel = dir + kKernelFolder + os::kSeparator + os::library_file_name(library_of(contract));
    if (!helper_.start(program, word_of(contract), role, kernel, section_, &why)) {
        say(entry, "the helper did not start (" + why + ")");
        return false;
    }
    return true;
}

bool Link::wait_for(uint32_t serial, const char *entry) {
    Header *h = header();
    auto replied = [&] { return shared(h->replySerial).load() == serial; };
    // The poll looks at the helper's process each millisecond, so that a long one still
    // hears a crash at once.
    const int64_t spinStart = os::monotonic_us();
    const int64_t spinEnd = spinStart + bounds_.spinUs;
    int64_t look = spinStart + 1000;
    for (int64_t now = spinStart; now < spinEnd; now = os::monotonic_us()) {
        for (int i = 0; i < 64; ++i) {
            if (replied()) return true;
            spin_pause();
        }
        if (now >= look) {
            look = now + 1000;
            if (!helper_.running() && !replied()) {
                fault(entry, "the helper ended");
                return false;
            }
        }
    }

    for (;;) {
        // Said before the last look, so that a reply published after it also signals.
        shared(h->bridgeWaiting).store(1);
        if (replied()) break;
        const int64_t left = callDeadline_ - os::monotonic_us();
        const os::Wait woke = left > 0 ? helper_.wait(int((left + 999) / 1000)) : os::Wait::TimedOut;
        shared(h->bridgeWaiting).store(0);
        if (replied()) return true;
        if (woke == os::Wait::Ended) {
            fault(entry, "the helper ended");
            return false;
        }
        if (woke == os::Wait::TimedOut && os::monotonic_us() >= callDeadline_) {
            fault(entry, "no answer within " + std::to_string(callBound_) + " ms");
            return false;
        }
    }
    shared(h->bridgeWaiting).store(0);
    return true;
}

bool Link::round_trip(Op op, const Request &request, const char *entry, Reply *reply, bool failureIsAnswer) {
    if (!helper_.started()) {
        say(entry, "the helper has already ended");
        return false;
    }
    Header *h = header();
    const uint32_t serial = ++serial_;
    h->request = request;
    h->request.op = uint32_t(op);
    shared(h->requestSerial).store(serial);
    if (shared(h->helperWaiting).load() != 0) helper_.signal();
    if (!wait_for(serial, entry)) return false;
    char why[kTextSize];
    if (!decode_reply(section_.data, layout_, op, reply, why)) {
        fault(entry, std::string("a garbled answer (") + why + ")");
        return false;
    }
    // What the kernel said during the call, as it would have said it in-process.
    for_each_line(section_.data, *reply, [](const char *line) { os::debug_line(line); });
    if (failureIsAnswer && Status(reply->status) == Status::Failed) return true;
    if (Status(reply->status) == Status::Refused || Status(reply->status) == Status::Failed) {
        fault(entry, std::string(Status(reply->status) == Status::Refused ? "the helper refused the request ("
                                                                           : "the helper failed (") +
                         reply->text + ")");
        return false;
    }
    return true;
}

bool Link::exchange(Op op, const Request &request, const char *entry, Reply *reply) {
    if (!round_trip(op, request, entry, reply)) return false;
    if (Status(reply->status) != Status::NeedRoom) return true;
    // The kernel's bytes wait in the helper until the next kernel call: grow, then fetch them.
    const Reply first = *reply;
    // A quarter more, so that the next packets of a size like this one fit at once.
    uint64_t room = uint64_t(first.dataSize) + uint64_t(first.dataSize) / 4;
    Layout roomy;
    if (!plan_layout(layout_.pictureCapacity, room, &roomy)) room = uint64_t(first.dataSize);
    if (!reserve(layout_.pictureCapacity, room, entry) ||
        !round_trip(Op::Fetch, Request{}, entry, reply))
        return false;
    if (Status(reply->status) != Status::Ok || reply->dataSize != first.dataSize) {
        fault(entry, "a garbled answer (fetched " + std::to_string(reply->dataSize) + " bytes of " +
                         std::to_string(first.dataSize) + ")");
        return false;
    }
    reply->result = first.result;
    reply->nPicType = first.nPicType;
    reply->nDts = first.nDts;
    reply->nReserved = first.nReserved;
    return true;
}

bool Link::reserve(uint64_t pictureBytes, uint64_t packetBytes, const char *entry) {
    if (pictureBytes <= layout_.pictureCapacity && packetBytes <= layout_.packetCapacity) return true;
    if (!helper_.started()) {
        say(entry, "the helper has already ended");
        return false;
    }
    Layout grown;
    if (!plan_layout(std::max<uint64_t>(pictureBytes, layout_.pictureCapacity),
                     std::max<uint64_t>(packetBytes, layout_.packetCapacity), &grown)) {
        // Sizes no section holds are refused as a kernel refuses them: the helper and its
        // encoder go on.
        say(entry, "no room for a picture of " + std::to_string(pictureBytes) + " and a packet of " +
                       std::to_string(packetBytes) + " bytes");
        return false;
    }
    os::Section next;
    uint64_t peerHandle = 0;
    std::string why;
    const std::string sizes = std::to_string(grown.sectionSize) + " bytes";
    if (!helper_.grow(section_, grown.sectionSize, &next, &peerHandle, &why)) {
        say(entry, "the section did not grow to " + sizes + " (" + why + "); the helper goes on");
        return false;
    }
    // A new section (Win32) starts as a copy of the header, the old layout included, so that
    // the helper reads nothing new there until the next request.
    if (next.handle != section_.handle) memcpy(next.data, section_.data, sizeof(Header));
    Request request{};
    request.newSection = peerHandle;
    request.newSize = grown.sectionSize;
    Reply reply;
    const bool answered = round_trip(Op::Resize, request, entry, &reply, true);
    if (!answered || Status(reply.status) != Status::Ok) {
        if (answered && Status(reply.status) == Status::Failed)
            // It could not map it and closed what it was given: it serves on in the old one.
            say(entry, "the helper could not map the section grown to " + sizes + " (" + reply.text +
                           "); the helper goes on");
        else if (helper_.started())
            fault(entry, "the helper did not take the grown section");
        if (next.handle != section_.handle)
            os::close_section(&next);
        else
            os::retire_section(&next, section_);
        return false;
    }
    os::retire_section(&section_, next);
    section_ = next;
    layout_ = grown;
    Header *h = header();
    write_layout(h, layout_);
    shared(h->requestSerial).store(serial_);
    shared(h->replySerial).store(serial_);
    return true;
}

void Link::close() {
    if (helper_.started()) {
        // Asked to leave, without a reply; on its way out or not, it is ended within the bound.
        Header *h = header();
        h->request = Request{};
        h->request.op = uint32_t(Op::Quit);
        shared(h->requestSerial).store(++serial_);
        helper_.signal();
        helper_.finish(bounds_.open);
    }
    os::close_section(&section_);
    layout_ = {};
}

}  // namespace bridge
