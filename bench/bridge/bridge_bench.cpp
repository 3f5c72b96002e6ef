// The kernel bridge's own cost per 1080p picture: NVENC_PushFrame through the bridge less
// the hosted kernel's own PushFrame, which the helper times around the kernel's entry point
// and returns in the reply (kernelNs), so both come from the same call. Rounds alternate a
// memcpy of the picture and pictures through the bridge, back to back; the figure is the
// median of each round's mean cost over that round's memcpy. The cost is split by what the
// reply also says: the helper's time beyond the kernel (serveNs less kernelNs: the packet's
// copy into the section), the picture's copy in (timed alone in this process) and the rest,
// the hand-over both ways. Each packet is copied out after its call, as the module does. Then the call's median
// and 99th percentile back to back and paced at 25 pictures a second, and SupportEncode
// through a short-lived helper.
//
//   bridge_bench [--rounds N] [--paced N] [--bound RATIO] [--paced-bound RATIO] [NAME=BRIDGE_DIR ...]
//
// Each NAME=BRIDGE_DIR is a bridge folder (its Stavrel, the helper, x64/ with the pair it
// hosts); without one, this build's bridge before the lossless pair. With --bound the exit
// status is 1 when a kernel's figure back to back is above it, with --paced-bound when its
// paced figure (the median of the bridge's own cost over the memcpy) is. A folder that is
// not a bridge is refused with exit status 2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "stream_copy.h"
#include "support/kernel_client.h"
#include "support/os.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080, kSize = kWidth * kHeight * 3 / 2;
constexpr int kPerRound = 20;

double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
double percentile99(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}
double mean(const std::vector<double> &values) {
    double sum = 0;
    for (double value : values) sum += value;
    return sum / double(values.size());
}

[[noreturn]] void die(const std::string &why) {
    fprintf(stderr, "bridge_bench: %s\n", why.c_str());
    exit(2);
}

// Whether [from, to) lies in one mapping of a shared section (on Windows a mapped view;
// natively the bridge's memfd), so that the header before a packet can be read at all.
bool in_one_section(const uint8_t *from, const uint8_t *to) {
#if defined(_WIN32)
    MEMORY_BASIC_INFORMATION first, last;
    return VirtualQuery(from, &first, sizeof first) == sizeof first && VirtualQuery(to - 1, &last, sizeof last) ==
           sizeof last && first.Type == MEM_MAPPED && first.State == MEM_COMMIT &&
           first.AllocationBase == last.AllocationBase;
#else
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) return false;
    bool inside = false;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long start = 0, end = 0;
        if (sscanf(line, "%llx-%llx", &start, &end) != 2) continue;
        if (uintptr_t(from) >= start && uintptr_t(from) < end) {
            inside = uintptr_t(to) <= end && strstr(line, "memfd:velostra-bridge") != nullptr;
            break;
        }
    }
    fclose(maps);
    return inside;
#endif
}

// One call through the bridge as the helper accounted for it.
struct Call {
    double wallUs;
    double kernelUs;  // in the kernel's entry point
    double serveUs;   // in the helper, from taking the request to its reply
};

// The bridge's section as this process maps it: the packet a PushFrame hands back lies in
// its packet area, whose offset follows from the picture area's size. The header is checked
// before a reply is read from it, and each call must bring a reply of its own.
class Section {
public:
    Section() {
        bridge::Layout layout;
        if (!bridge::plan_layout(kSize, 0, &layout)) die("no layout for a 1080p picture");
        packetOffset_ = layout.packetOffset;
    }

    Call read(const test::Packet &packet, double wallUs) {
        if (packet.data == nullptr) die("no packet to find the section by");
        // Only a bridge hands back a packet in its section: anything else is not read before.
        const auto address = uintptr_t(packet.data);
        if (address < packetOffset_ || !in_one_section(packet.data - packetOffset_, packet.data))
            die("the packet does not lie in a bridge's section: not a bridge folder");
        auto *header = reinterpret_cast<bridge::Header *>(const_cast<uint8_t *>(packet.data) - packetOffset_);
        if (header->magic != bridge::kMagic || header->version != bridge::kVersion ||
            header->packetOffset != packetOffset_ || header->pictureOffset != bridge::kHeaderArea)
            die("the packet does not lie in a bridge section of this version");
        const uint32_t serial = std::atomic_ref<uint32_t>(header->replySerial).load();
        if (serial == lastSerial_ || serial != header->requestSerial) die("a reply of another call");
        lastSerial_ = serial;
        const Call call{wallUs, header->reply.kernelNs / 1e3, header->reply.serveNs / 1e3};
        if (call.kernelUs > call.serveUs || call.serveUs > wallUs) die("a helper's account larger than the call");
        return call;
    }

private:
    uint32_t packetOffset_;
    uint32_t lastSerial_ = 0;
};

struct Options {
    int rounds = 21;
    int paced = 100;
    double bound = 0;  // 0: quoted only
    double pacedBound = 0;
    std::vector<std::pair<std::string, std::string>> bridges;
};

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = i + 1 < argc;
        if (arg == "--rounds" && valued)
            options.rounds = atoi(argv[++i]);
        else if (arg == "--paced" && valued)
            options.paced = atoi(argv[++i]);
        else if (arg == "--bound" && valued)
            options.bound = atof(argv[++i]);
        else if (arg == "--paced-bound" && valued)
            options.pacedBound = atof(argv[++i]);
        else if (arg.find('=') != std::string::npos && arg[0] != '-')
            options.bridges.emplace_back(arg.substr(0, arg.find('=')), arg.substr(arg.find('=') + 1));
        else
            die("usage: bridge_bench [--rounds N] [--paced N] [--bound RATIO] [--paced-bound RATIO] "
                "[NAME=BRIDGE_DIR ...]");
    }
    if (options.rounds < 3 || options.paced < 1) die("--rounds must be 3 or more, --paced 1 or more");
    if (options.bridges.empty()) options.bridges.emplace_back("lossless", BRIDGE_DIR);
    return options;
}

// One kernel behind one bridge folder; false when its figure is above the bound.
bool measure(const std::string &name, const std::string &dir, const Options &options) {
    // A bridge folder has its helper beside the pair; the pair alone is not one.
    FILE *helper = fopen((dir + os::executable_file_name("velostra-bridge-helper")).c_str(), "rb");
    if (helper != nullptr) fclose(helper);
    if (helper == nullptr)
        die(dir + ": not a bridge folder (no velostra-bridge-helper beside its pair)");
    test::KernelClient bridged(KernelLibrary::Nvenc, dir);
    if (!bridged.loaded()) die(dir + ": the bridge did not load");
    std::vector<uint8_t> picture(kSize), target(kSize), delivered(2 * kSize);
    for (int i = 0; i < kSize; ++i) picture[i] = uint8_t(16 + (i % kWidth + i / kWidth) % 200);
    const test::Params params{kWidth, kHeight, 25, 1, 4000000, 16.0f / 9.0f};
    test::Session session(bridged);
    if (session.handle() == nullptr || bridged.set_params(session.handle(), params) != 1)
        die(name + ": no 1080p encoder through the bridge");
    Section section;
    int32_t stamp = 0;
    auto push = [&] {
        test::Packet packet;
        const Clock::time_point start = Clock::now();
        if (bridged.push_in_place(session.handle(), picture.data(), kSize, stamp++, &packet) != 1)
            die(name + ": PushFrame refused");
        const Call call = section.read(packet, us_since(start));
        // Taken out as the module does, untimed: the helper's next copy meets lines read here.
        if (packet.size < 0 || size_t(packet.size) > delivered.size()) die(name + ": a packet past its bound");
        memcpy(delivered.data(), packet.data, size_t(packet.size));
        return call;
    };

    std::vector<double> ratios, copies, streams, walls, kernels, beyond, handOver;
    for (int round = -1; round < options.rounds; ++round) {  // round -1 warms up, the section grows
        Clock::time_point start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            memcpy(target.data(), picture.data(), kSize);
            asm volatile("" ::"r"(target.data()) : "memory");
        }
        const double copy = us_since(start) / kPerRound;
        // The bridge's own copy in, streaming, into a buffer of this process's.
        start = Clock::now();
        for (int i = 0; i < kPerRound; ++i) {
            bridge::stream_copy(target.data(), picture.data(), kSize);
            asm volatile("" ::"r"(target.data()) : "memory");
        }
        const double streamed = us_since(start) / kPerRound;
        std::vector<double> costs;
        for (int i = 0; i < kPerRound; ++i) {
            const Call call = push();
            if (round < 0) continue;
            costs.push_back(call.wallUs - call.kernelUs);
            walls.push_back(call.wallUs);
            kernels.push_back(call.kernelUs);
            beyond.push_back(call.serveUs - call.kernelUs);
            handOver.push_back(call.wallUs - call.serveUs - streamed);
        }
        if (round < 0) continue;
        copies.push_back(copy);
        streams.push_back(streamed);
        ratios.push_back(mean(costs) / copy);
    }
    std::vector<double> pacedWalls, pacedCosts;
    Clock::time_point tick = Clock::now();
    for (int i = 0; i < options.paced; ++i) {
        tick += std::chrono::microseconds(40000);
        std::this_thread::sleep_until(tick);
        const Call call = push();
        pacedWalls.push_back(call.wallUs);
        pacedCosts.push_back(call.wallUs - call.kernelUs);
    }
    std::vector<double> supports;
    for (int i = 0; i < 11; ++i) {
        const Clock::time_point start = Clock::now();
        bridged.support();
        supports.push_back(us_since(start));
    }

    const double ratio = median(ratios), copy = median(copies);
    const double pacedRatio = median(pacedCosts) / copy;
    const bool pacedWithin = options.pacedBound <= 0 || pacedRatio <= options.pacedBound;
    const bool within = (options.bound <= 0 || ratio <= options.bound) && pacedWithin;
    printf("%s: memcpy of one 1080p picture %.1f us; the hosted kernel's PushFrame %.1f us\n", name.c_str(), copy,
           median(kernels));
    printf("%s: the bridge's own cost %.2f memcpy (median of %d rounds of %d; rounds %.2f to %.2f)%s\n",
           name.c_str(), ratio, options.rounds, kPerRound, *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()),
           options.bound > 0 ? (ratio <= options.bound ? "  within the bound" : "  ABOVE THE BOUND") : "");
    printf("%s:   of it: the picture's copy in (streaming; alone %.1f us), the helper beyond the kernel %.1f us, "
           "the rest %.1f us: the hand-over both ways (medians)\n",
           name.c_str(), median(streams), median(beyond), median(handOver));
    printf("%s: PushFrame through the bridge back to back: median %.1f us, p99 %.1f us (%zu calls)\n", name.c_str(),
           median(walls), percentile99(walls), walls.size());
    printf("%s: PushFrame paced at 25 a second: median %.1f us, p99 %.1f us, the bridge's own median %.1f us = "
           "%.2f memcpy (%zu calls)%s\n",
           name.c_str(), median(pacedWalls), percentile99(pacedWalls), median(pacedCosts), pacedRatio,
           pacedWalls.size(),
           options.pacedBound > 0 ? (pacedWithin ? "  within the bound" : "  ABOVE THE BOUND") : "");
    printf("%s: SupportEncode through a short-lived helper: median %.1f us, p99 %.1f us (%zu calls)\n", name.c_str(),
           median(supports), percentile99(supports), supports.size());
    fflush(stdout);
    return within;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    bool within = true;
    for (const auto &[name, dir] : options.bridges) within = measure(name, dir, options) && within;
    return within ? 0 : 1;
}
