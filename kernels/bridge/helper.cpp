// velostra-bridge-helper: hosts one kernel of a pair for one bridge encoder (or one probe)
// and serves the bridge's requests until the bridge goes. It trusts nothing in the section:
// each request is decoded against the mapping it holds before anything is done, and a
// request that breaks a rule is refused, not acted on.
//
//   velostra-bridge-helper cuda|nvenc probe|encoder KERNEL_PATH   (started by the bridge only)
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "channel.h"
#include "contracts.h"
#include "kernel_threads.h"
#include "protocol.h"
#include "stream_copy.h"

namespace bridge {
namespace {

std::atomic_ref<uint32_t> shared(uint32_t &field) { return std::atomic_ref<uint32_t>(field); }

using Clock = std::chrono::steady_clock;
uint32_t ns_since(Clock::time_point start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
    return uint32_t(std::min<decltype(ns)>(ns, UINT32_MAX));
}

// The kernel's debugger lines since the last reply, each with its zero, as they fit the
// lines area; the kernel may write from a thread of its own.
kernel_threads::Mutex g_linesLock;
std::string g_lines;
uint32_t g_linesLost = 0;

void keep_line(const char *line) {
    kernel_threads::Lock lock(g_linesLock);
    const size_t size = strlen(line) + 1;
    if (g_lines.size() + size <= kLinesSize - 64)
        g_lines.append(line, size);
    else
        ++g_linesLost;
}

class Server {
public:
    explicit Server(os::Attachment attachment)
        : section_(attachment.section), spin_(std::chrono::microseconds(spin_us_from_environment())) {}

    // Loads the kernel and finds the entry points of the role; a failure is kept as the
    // answer to every request.
    template <Contract C>
    void load(const std::string &path, bool probe) {
        library_ = os::load_kernel(path, &problem_);
        if (library_ == nullptr) return;
        for (int slot = probe ? kSupportEncode : kCreateEncoder; slot <= (probe ? kSupportEncode : kCloseEncoder);
             ++slot) {
            entries_[slot] = os::kernel_symbol(library_, ContractOf<C>::kNames[slot]);
            if (entries_[slot] == nullptr) {
                problem_ = path + " lacks " + ContractOf<C>::kNames[slot];
                return;
            }
        }
    }

    template <Contract C>
    void serve() {
        for (;;) {
            if (!next_request()) return;
            taken_ = Clock::now();
            kernelNs_ = 0;
            Reply reply{};
            Decoded decoded;
            char why[kTextSize];
            if (!decode_request(section_.data, section_.size, &decoded, why))
                refuse(&reply, Status::Refused, why);
            else if (decoded.op == Op::Quit)
                return;
            else if (!problem_.empty())
                refuse(&reply, Status::Failed, problem_.c_str());
            else
                handle<C>(decoded, &reply);
            answer(reply);
            if (grown_.data != nullptr) {
                // The reply went out in the old view; from now on the grown one serves.
                os::retire_section(&section_, grown_);
                section_ = grown_;
                grown_ = {};
            }
        }
    }

private:
    // One kernel call, its time kept for the reply.
    template <typename Fn, typename... Args>
    auto timed(Fn entry, Args... args) {
        const Clock::time_point start = Clock::now();
        const auto result = entry(args...);
        kernelNs_ = ns_since(start);
        return result;
    }

    static void refuse(Reply *reply, Status status, const char *why) {
        reply->status = uint32_t(status);
        snprintf(reply->text, sizeof reply->text, "%s", why);
    }

    Header *header() const { return reinterpret_cast<Header *>(section_.data); }

    // Waits for the bridge's next serial, polling for the spin first (a host pushing pictures
    // back to back sends the next one while its wake-up would still be on its way); false
    // when the bridge has gone.
    bool next_request() {
        const uint32_t wanted = served_ + 1;
        auto arrived = [&] { return shared(header()->requestSerial).load() == wanted; };
        // The poll looks for the bridge each millisecond, so that a long one still hears it go.
        const Clock::time_point spinStart = Clock::now();
        const Clock::time_point spinEnd = spinStart + spin_;
        Clock::time_point look = spinStart + std::chrono::milliseconds(1);
        for (Clock::time_point now = spinStart; now < spinEnd; now = Clock::now()) {
            for (int i = 0; i < 64; ++i) {
                if (arrived()) return take(wanted);
                spin_pause();
            }
            if (now >= look) {
                look = now + std::chrono::milliseconds(1);
                if (os::bridge_gone()) return arrived() ? take(wanted) : false;
            }
        }
        for (;;) {
            shared(header()->helperWaiting).store(1);
            if (arrived()) break;
            const bool bridgeThere = os::wait_for_bridge();
            shared(header()->helperWaiting).store(0);
            if (arrived()) break;
            if (!bridgeThere) return false;
        }
        shared(header()->helperWaiting).store(0);
        return take(wanted);
    }
    bool take(uint32_t serial) {
        served_ = serial;
        return true;
    }

    void answer(Reply reply) {
        {
            kernel_threads::Lock lock(g_linesLock);
            if (g_linesLost != 0) {
                const std::string note = "kernel bridge: " + std::to_string(g_linesLost) + " kernel lines lost";
                g_lines.append(note.c_str(), note.size() + 1);
            }
            memcpy(section_.data + kLinesOffset, g_lines.data(), g_lines.size());
            reply.linesSize = uint32_t(g_lines.size());
            g_lines.clear();
            g_linesLost = 0;
        }
        reply.kernelNs = kernelNs_;
        reply.serveNs = ns_since(taken_);
        header()->reply = reply;
        shared(header()->replySerial).store(served_);
        if (shared(header()->bridgeWaiting).load() != 0) os::signal_bridge();
    }

    // The kernel's bytes into the packet area, or a request for room; they stay pending
    // (valid until the kernel's next call) for a Fetch.
    void hand_back(const uint8_t *bytes, int32_t size, const Layout &layout, Reply *reply) {
        pending_ = bytes;
        pendingSize_ = size;
        reply->dataSize = size;
        if (size <= 0) return;
        if (bytes == nullptr) return refuse(reply, Status::Failed, "the kernel gave no bytes for its count");
        if (uint32_t(size) > layout.packetCapacity) {
            reply->status = uint32_t(Status::NeedRoom);
            return;
        }
        stream_copy(section_.data + layout.packetOffset, bytes, size_t(size));
    }

    template <Contract C>
    void handle(const Decoded &decoded, Reply *reply) {
        using K = ContractOf<C>;
        const Layout &layout = decoded.layout;
        reply->status = uint32_t(Status::Ok);
        // The kernel's bytes stay valid only until its next call: only a Fetch after the
        // section grew may read them.
        if (decoded.op != Op::Fetch && decoded.op != Op::Resize) {
            pending_ = nullptr;
            pendingSize_ = 0;
        }
        switch (decoded.op) {
            case Op::Support:
                if (entries_[kSupportEncode] == nullptr) return refuse(reply, Status::Refused, "not a probe");
                reply->result = timed(reinterpret_cast<typename K::SupportEncodeFn>(entries_[kSupportEncode]));
                return;
            case Op::Create:
                if (entries_[kCreateEncoder] == nullptr || encoder_ != nullptr || closed_)
                    return refuse(reply, Status::Refused, "an encoder already, or not an encoder's helper");
                encoder_ = timed(reinterpret_cast<typename K::CreateEncoderFn>(entries_[kCreateEncoder]));
                reply->result = encoder_ != nullptr ? 1 : 0;
                return;
            case Op::SetParams: {
                if (encoder_ == nullptr) return refuse(reply, Status::Refused, "no encoder");
                auto params = params_as<typename K::KernelParams>(decoded.request.params);
                reply->result =
                    timed(reinterpret_cast<typename K::SetParametersFn>(entries_[kSetParameters]), encoder_, &params);
                return;
            }
            case Op::GetHeaders: {
                if (encoder_ == nullptr) return refuse(reply, Status::Refused, "no encoder");
                typename K::ExtraData headers{};
                reply->result = timed(reinterpret_cast<typename K::GetExtensionDataFn>(entries_[kGetExtensionData]),
                                      encoder_, &headers);
                return hand_back(headers.pData, headers.size, layout, reply);
            }
            case Op::Push: {
                if (encoder_ == nullptr) return refuse(reply, Status::Refused, "no encoder");
                typename K::KernelPacket packet{};
                reply->result = timed(reinterpret_cast<typename K::PushFrameFn>(entries_[kPushFrame]), encoder_,
                                      section_.data + layout.pictureOffset, decoded.request.pictureSize,
                                      decoded.request.timeStamp, &packet);
                reply->nPicType = packet.nPicType;
                reply->nDts = packet.nDts;
                reply->nReserved = packet.nReserved;
                if (reply->result <= 0) return hand_back(nullptr, 0, layout, reply);
                return hand_back(packet.pBuffer, packet.nBufSize, layout, reply);
            }
            case Op::Fetch:
                if (pendingSize_ <= 0 || pending_ == nullptr) return refuse(reply, Status::Refused, "nothing to fetch");
                return hand_back(pending_, pendingSize_, layout, reply);
            case Op::Resize: {
                std::string why;
                if (!os::map_grown(section_, decoded.request.newSection, decoded.request.newSize, &grown_, &why))
                    return refuse(reply, Status::Failed, why.c_str());
                return;
            }
            case Op::Quit:
                return;
            case Op::Close:
                if (encoder_ == nullptr) return refuse(reply, Status::Refused, "no encoder");
                reply->result = timed(reinterpret_cast<typename K::CloseEncoderFn>(entries_[kCloseEncoder]), encoder_);
                encoder_ = nullptr;
                closed_ = true;
                return;
        }
    }

    os::Section section_;
    os::Section grown_;
    void *library_ = nullptr;
    void *entries_[6] = {};
    std::string problem_;
    void *encoder_ = nullptr;
    bool closed_ = false;
    const Clock::duration spin_;
    uint32_t served_ = 0;
    Clock::time_point taken_;
    uint32_t kernelNs_ = 0;
    const uint8_t *pending_ = nullptr;
    int32_t pendingSize_ = 0;
};

template <Contract C>
int run(const os::Attachment &attachment) {
    os::listen_to_kernel(keep_line);
    Server server(attachment);
    server.load<C>(attachment.kernelPath, attachment.role == kProbeRole);
    server.serve<C>();
    return 0;
}

}  // namespace
}  // namespace bridge

int main(int argc, char **argv) {
    using namespace bridge;
    os::Attachment attachment;
    std::string why;
    if (!os::attach(argc, argv, &attachment, &why)) {
        fprintf(stderr, "velostra-bridge-helper: %s\n", why.c_str());
        return 2;
    }
    if (attachment.role != kProbeRole && attachment.role != kEncoderRole) {
        fprintf(stderr, "velostra-bridge-helper: role %s\n", attachment.role.c_str());
        return 2;
    }
    if (attachment.contract == ContractOf<Contract::Cuda>::kWord) return run<Contract::Cuda>(attachment);
    if (attachment.contract == ContractOf<Contract::Nvenc>::kWord) return run<Contract::Nvenc>(attachment);
    fprintf(stderr, "velostra-bridge-helper: contract %s\n", attachment.contract.c_str());
    return 2;
}
