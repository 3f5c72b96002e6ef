// Encoder instances that run side by side: each must push its own picture to its own
// kernel encoder and get its own packets back, whether two threads encode at once or one
// thread alternates between them.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/host_encoder.h"
#include "support/kernels.h"
#include "support/rig.h"
#include "support/scripts.h"

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

uint32_t fnv1a(const uint8_t *bytes, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

void register_encoders() {
    static rig::Module *module = new rig::Module;  // kept: libavcodec's registry points into it
    ASSERT_TRUE(module->loaded());
    module->register_cuda_codec();
    module->register_nvenc_codec();
}

ScriptedKernel &script_of(const std::string &codec) {
    return test::script_of(codec == "cuda264" ? KernelLibrary::Cuda : KernelLibrary::Nvenc);
}

// A host's codec context with a tight YUV420P picture of its own and an output buffer.
class Instance : public test::HostEncoder {
public:
    explicit Instance(const char *codecName) : HostEncoder(codecName, kWidth, kHeight), name_(codecName) {
        open();
    }

    const std::string &name() const { return name_; }

    // Fills the picture from seed and returns the hash of its packed bytes.
    uint32_t paint(int seed) {
        const size_t bytes = picture_size();
        for (size_t i = 0; i < bytes; ++i) picture()[i] = static_cast<uint8_t>(seed * 29 + i * 7);
        return fnv1a(picture(), bytes);
    }

private:
    std::string name_;
};

// The kernel encoders in the order they were created, from a script's log.
std::vector<void *> created_encoders(const ScriptedKernel &script) {
    std::vector<void *> encoders;
    for (int i = 0; i < script.callCount && i < kScriptedCallCapacity; ++i)
        if (script.calls[i].entry == kScriptedCreateEncoder) encoders.push_back(script.calls[i].encoder);
    return encoders;
}

struct Pair {
    const char *first;
    const char *second;
};

void PrintTo(const Pair &pair, std::ostream *os) { *os << pair.first << "+" << pair.second; }

std::string pair_name(const ::testing::TestParamInfo<Pair> &info) {
    return std::string(info.param.first) + "_" + info.param.second;
}

class TwoThreads : public ::testing::TestWithParam<Pair> {};

// Each thread pushes its own time stamps; the kernel echoes them as nDts, so every packet
// that comes back tells which push it answers.
TEST_P(TwoThreads, EachEncodesItsOwnInstance) {
    constexpr int kPictures = 2000;
    constexpr int64_t kSecondBase = 1000000;
    register_encoders();
    test::reset_scripts();
    std::vector<uint8_t> packet(700);
    for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 3 + 1);
    for (ScriptedKernel *script : {&velostra_cuda_script, &velostra_nvenc_script}) {
        script->packetData = packet.data();
        script->packetSize = static_cast<int32_t>(packet.size());
        script->picType = 2;
        script->dtsFromTimeStamp = 1;
        script->hashPictures = 1;
    }

    Instance first(GetParam().first);
    Instance second(GetParam().second);
    ASSERT_TRUE(first.opened());
    ASSERT_TRUE(second.opened());
    const uint32_t hashes[2] = {first.paint(1), second.paint(2)};
    const bool sameKernel = first.name() == second.name();
    void *const encoders[2] = {created_encoders(script_of(first.name())).front(),
                               created_encoders(script_of(second.name())).back()};
    ASSERT_NE(encoders[0], encoders[1]);

    std::atomic<int> ready{0};
    int wrong[2] = {0, 0};
    auto run = [&](Instance *instance, int64_t base, int *failures) {
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();  // start together
        for (int i = 0; i < kPictures; ++i) {
            const int64_t pts = base + i;
            bool right = instance->encode(pts) == static_cast<int>(packet.size()) &&
                         memcmp(instance->output(), packet.data(), packet.size()) == 0 &&
                         instance->coded().pts == pts && instance->coded().pict_type == AV_PICTURE_TYPE_P;
            *failures += !right;
        }
    };
    std::thread one(run, &first, 0, &wrong[0]);
    std::thread two(run, &second, kSecondBase, &wrong[1]);
    one.join();
    two.join();

    EXPECT_EQ(wrong[0], 0) << first.name();
    EXPECT_EQ(wrong[1], 0) << second.name();
    if (sameKernel) {
        EXPECT_EQ(script_of(first.name()).counts[kScriptedPushFrame], 2 * kPictures);
    } else {
        EXPECT_EQ(script_of(first.name()).counts[kScriptedPushFrame], kPictures);
        EXPECT_EQ(script_of(second.name()).counts[kScriptedPushFrame], kPictures);
    }
    // Every logged push went to the encoder of the instance whose time stamps it carries,
    // with that instance's picture.
    int logged = 0;
    for (const ScriptedKernel *script : {&velostra_cuda_script, &velostra_nvenc_script}) {
        for (int i = 0; i < script->callCount && i < kScriptedCallCapacity; ++i) {
            const ScriptedCall &call = script->calls[i];
            if (call.entry != kScriptedPushFrame) continue;
            ++logged;
            const int which = call.timeStamp >= kSecondBase ? 1 : 0;
            EXPECT_EQ(call.encoder, encoders[which]) << "logged call " << i << " time stamp " << call.timeStamp;
            EXPECT_EQ(call.pictureHash, hashes[which]) << "logged call " << i;
        }
    }
    EXPECT_GT(logged, 0);
}

INSTANTIATE_TEST_SUITE_P(Encoders, TwoThreads,
                         ::testing::Values(Pair{"nvenc264", "nvenc264"}, Pair{"cuda264", "cuda264"},
                                           Pair{"cuda264", "nvenc264"}),
                         pair_name);

class Interleaved : public ::testing::TestWithParam<const char *> {};

// Two instances of one kind take turns on one thread; the kernel answers every push with a
// packet of its own, which must land in the instance that pushed and nowhere else.
TEST_P(Interleaved, EachGetsItsOwnPushesAndPackets) {
    constexpr int kTurns = 12;
    register_encoders();
    test::reset_scripts();
    ScriptedKernel &script = script_of(GetParam());
    script.hashPictures = 1;

    Instance a(GetParam());
    Instance b(GetParam());
    ASSERT_TRUE(a.opened());
    ASSERT_TRUE(b.opened());
    Instance *instances[2] = {&a, &b};
    std::vector<void *> encoders = created_encoders(script);
    ASSERT_EQ(encoders.size(), 2u);
    ASSERT_NE(encoders[0], encoders[1]);
    const int pushesBefore = script.callCount;

    struct Turn {
        std::vector<uint8_t> packet;
        int32_t picType, dts;
        uint32_t pictureHash;
    };
    std::vector<Turn> turns(kTurns);
    const int64_t none = static_cast<int64_t>(AV_NOPTS_VALUE);
    int64_t lastPts[2] = {none, none};
    for (int k = 0; k < kTurns; ++k) {
        SCOPED_TRACE("turn " + std::to_string(k));
        const int who = k % 2, other = 1 - who;
        Instance &mine = *instances[who];
        Turn &turn = turns[k];
        turn.packet.assign(100 + 17 * k, static_cast<uint8_t>(0x40 + k));
        turn.picType = 1 + k % 3;
        turn.dts = 500 + 10 * k;
        turn.pictureHash = mine.paint(k);
        script.packetData = turn.packet.data();
        script.packetSize = static_cast<int32_t>(turn.packet.size());
        script.picType = turn.picType;
        script.dts = turn.dts;

        const AVFrame otherBefore = instances[other]->coded();
        ASSERT_EQ(mine.encode(k), static_cast<int>(turn.packet.size()));
        EXPECT_EQ(memcmp(mine.output(), turn.packet.data(), turn.packet.size()), 0);
        EXPECT_EQ(mine.coded().pts, turn.dts);
        EXPECT_EQ(mine.coded().pict_type, turn.picType);
        EXPECT_EQ(mine.coded().key_frame, turn.picType == AV_PICTURE_TYPE_I ? 1 : 0);
        lastPts[who] = turn.dts;
        const AVFrame &otherNow = instances[other]->coded();
        EXPECT_EQ(otherNow.pts, lastPts[other]);
        EXPECT_EQ(otherNow.pts, otherBefore.pts);
        EXPECT_EQ(otherNow.pict_type, otherBefore.pict_type);
        EXPECT_EQ(otherNow.key_frame, otherBefore.key_frame);
    }

    ASSERT_EQ(script.callCount, pushesBefore + kTurns);
    for (int k = 0; k < kTurns; ++k) {
        const ScriptedCall &call = script.calls[pushesBefore + k];
        EXPECT_EQ(call.entry, kScriptedPushFrame) << "turn " << k;
        EXPECT_EQ(call.encoder, encoders[k % 2]) << "turn " << k;
        EXPECT_EQ(call.timeStamp, k) << "turn " << k;
        EXPECT_EQ(call.size, kWidth * kHeight * 3 / 2) << "turn " << k;
        EXPECT_EQ(call.pictureHash, turns[k].pictureHash) << "turn " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Encoders, Interleaved, ::testing::Values("cuda264", "nvenc264"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

}  // namespace
