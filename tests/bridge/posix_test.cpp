// The native bridge in a host whose process is less kind than a test's: a system that refuses
// the pidfd the bridge watches its helper by, and a timer signal arriving every 2 ms. Each
// case runs in a child process of its own, so that a call that would hang fails the case
// instead of the test run, and a seccomp filter or a timer leaves nothing behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "bridge_fixture.h"
#include "support/kernel_client.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace bridgetest {
namespace {

using Clock = std::chrono::steady_clock;

// The scenario's exit code in a child process, or -1 when it had not ended within the bound
// (it is then killed).
int in_child_within(std::chrono::milliseconds bound, const std::function<int()> &scenario) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) _exit(scenario());
    if (child < 0) return -2;
    const Clock::time_point deadline = Clock::now() + bound;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// From now on pidfd_open and clone3 (whose CLONE_PIDFD gives one too) fail with ENOSYS in
// this process, as on kernels before 5.3 and in containers whose seccomp profile predates
// them.
bool refuse_pidfd_open() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {sizeof filter / sizeof filter[0], filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

void ignore(int) {}

// SIGALRM every 2 ms, caught: each one breaks a blocking call off with EINTR.
bool tick_every_2ms() {
    struct sigaction action = {};
    action.sa_handler = ignore;
    const itimerval every = {{0, 2000}, {0, 2000}};
    return sigaction(SIGALRM, &action, nullptr) == 0 && setitimer(ITIMER_REAL, &every, nullptr) == 0;
}

class BridgeHost : public testing::TestWithParam<KernelLibrary> {};

// The helper has started when the pidfd is refused: the open gives no encoder, one line, and
// the helper is ended and collected (it used to wait for a signal nobody could send).
TEST_P(BridgeHost, WithoutAPidfdTheOpenFailsAndTheHelperIsCollected) {
    const std::string create = test::entry_names(GetParam())[1];
    const int code = in_child_within(std::chrono::seconds(5), [&] {
        auto kernel = test::load_kernel(GetParam(), kBridgeDir);
        if (!kernel || !refuse_pidfd_open()) return 10;
        test::TraceCapture trace;
        if (kernel->create() != nullptr) return 11;
        const std::vector<std::string> lines = trace.lines();
        if (lines.size() != 1 || lines[0].rfind(create + ": kernel bridge: the helper did not start (pidfd_open", 0) != 0)
            return 12;
        return os::child_processes().empty() ? 0 : 13;
    });
    EXPECT_EQ(code, 0) << "-1: the open hung; 10 no set-up; 11 an encoder; 12 not the one line; 13 a helper stayed";
}

// A helper that stays after it is told to leave is killed when the open bound (300 ms here)
// has passed, also when signals keep breaking the wait off.
TEST_P(BridgeHost, CloseEndsALingeringHelperWithinItsBoundUnderATimerSignal) {
    const Variable bound("VELOSTRA_BRIDGE_OPEN_MS", "300");
    const Variable mode("VELOSTRA_FAULT_HELPER", "linger");
    BridgeFolder folder(kFaultHelper);
    ASSERT_FALSE(folder.dir().empty());
    const int code = in_child_within(std::chrono::seconds(10), [&] {
        auto kernel = test::load_kernel(GetParam(), folder.dir());
        if (!kernel) return 10;
        void *encoder = kernel->create();
        if (encoder == nullptr || !tick_every_2ms()) return 11;
        const Clock::time_point start = Clock::now();
        kernel->close(encoder);
        // The lingering helper leaves by itself after 3 s: well past this.
        if (Clock::now() - start > std::chrono::milliseconds(1500)) return 12;
        return os::child_processes().empty() ? 0 : 13;
    });
    EXPECT_EQ(code, 0) << "10 no kernel; 11 no encoder or timer; 12 close overran its bound; 13 a helper stayed";
}

volatile sig_atomic_t g_interrupted = 0;
void note_interrupt(int) { g_interrupted = 1; }

// A host that catches SIGINT to finish its file (ffmpeg does) is sent it with its whole
// process group, as a terminal's Ctrl+C sends it: its encoder's helper is not ended by it,
// and the stream goes on to its end.
TEST_P(BridgeHost, CtrlCToTheHostsGroupLeavesItsEncodersGoing) {
    const int code = in_child_within(std::chrono::seconds(10), [&] {
        if (setpgid(0, 0) != 0) return 10;
        struct sigaction action = {};
        action.sa_handler = note_interrupt;
        if (sigaction(SIGINT, &action, nullptr) != 0) return 10;
        auto kernel = test::load_kernel(GetParam(), kBridgeDir);
        if (!kernel) return 10;
        test::TraceCapture trace;
        void *encoder = kernel->create();
        if (encoder == nullptr || kernel->set_params(encoder, {64, 48, 25, 1, 200000, 1.0f}) != 1) return 11;
        std::vector<uint8_t> bytes = picture(64, 48, 5);
        test::Packet packet;
        if (kernel->push(encoder, bytes.data(), int32_t(bytes.size()), 0, &packet) != 1) return 11;
        if (kill(0, SIGINT) != 0) return 10;
        // The helper would have been ended by now: its end is heard within a millisecond.
        for (int i = 0; i < 100 && !g_interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!g_interrupted) return 12;
        for (int32_t i = 1; i < 5; ++i)
            if (kernel->push(encoder, bytes.data(), int32_t(bytes.size()), i, &packet) != 1 || packet.size <= 0)
                return 13;
        kernel->close(encoder);
        return trace.lines().empty() && os::child_processes().empty() ? 0 : 14;
    });
    EXPECT_EQ(code, 0) << "10 no set-up; 11 no encoder; 12 no SIGINT; 13 a picture refused after it; 14 lines or a "
                          "helper left";
}

// The system refuses to make the section larger (here a file size limit, as a host's
// RLIMIT_FSIZE would): that picture is refused with one line, and the helper goes on, so
// the next picture of the size set encodes.
TEST_P(BridgeHost, AGrowthTheSystemRefusesRefusesThatPictureOnly) {
    const std::string push = test::entry_names(GetParam())[4];
    const int code = in_child_within(std::chrono::seconds(10), [&] {
        auto kernel = test::load_kernel(GetParam(), kBridgeDir);
        if (!kernel) return 10;
        void *encoder = kernel->create();
        if (encoder == nullptr || kernel->set_params(encoder, {64, 48, 25, 1, 200000, 1.0f}) != 1) return 11;
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit = {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        test::TraceCapture trace;
        std::vector<uint8_t> large(4 << 20, 0x80);
        test::Packet packet;
        if (kernel->push(encoder, large.data(), int32_t(large.size()), 0, &packet) != 0) return 12;
        const std::vector<std::string> lines = trace.lines();
        if (lines.size() != 1 || lines[0].rfind(push + ": kernel bridge: the section did not grow to ", 0) != 0 ||
            lines[0].find("the helper goes on") == std::string::npos)
            return 13;
        std::vector<uint8_t> bytes = picture(64, 48, 6);
        if (kernel->push(encoder, bytes.data(), int32_t(bytes.size()), 1, &packet) != 1 || packet.size <= 0) return 14;
        if (os::child_processes().size() != 1) return 15;
        kernel->close(encoder);
        return 0;
    });
    EXPECT_EQ(code, 0) << "10 no set-up; 11 no encoder; 12 the large picture passed; 13 not its one line; 14 the next "
                          "picture refused; 15 no helper";
}

INSTANTIATE_TEST_SUITE_P(Kernels, BridgeHost, testing::ValuesIn(test::kKernels),
                         [](const auto &info) { return test::case_name(info.param); });

}  // namespace
}  // namespace bridgetest
