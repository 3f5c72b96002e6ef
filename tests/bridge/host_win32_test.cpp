// The bridge in a Windows host that does what hosts do besides encoding: starting plain
// children that inherit its inheritable handles, running at a raised priority class, and
// holding so much of a 32-bit address space that a section cannot grow; and a kernel that
// loads a library by its bare name.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "bridge_fixture.h"
#include "support/kernel_client.h"
#include "support/kernels.h"
#include "support/os.h"
#include "support/trace_capture.h"

namespace bridgetest {
namespace {

using test::Packet;
using test::Params;

// The inheritor's exit code: the handles it inherited beyond its standard ones; -1 when it
// did not run.
int inherited_by_a_plain_child() {
    std::string program = os::local_path(INHERITOR);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    std::string line = "\"" + program + "\"";
    if (!CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process))
        return -1;
    CloseHandle(process.hThread);
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(process.hProcess, 30000) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.hProcess, &code))
        code = DWORD(-1);
    CloseHandle(process.hProcess);
    return int(code);
}

// One thread opens, feeds and closes encoders while another starts plain children with
// inheritance on: none of them may get a handle of the bridge's (its section, events or
// host handle), however their starts fall among the helpers'.
TEST(BridgeInAWindowsHost, PlainChildrenStartedMeanwhileInheritNothingOfTheBridge) {
    const int alone = inherited_by_a_plain_child();
    ASSERT_GE(alone, 0);
    auto kernel = test::load_kernel(KernelLibrary::Nvenc, kBridgeDir);
    ASSERT_TRUE(kernel);
    std::atomic<bool> done{false};
    std::thread encoders([&] {
        std::vector<uint8_t> bytes = picture(64, 48, 2);
        while (!done.load()) {
            test::Session session(*kernel);
            if (session.handle() == nullptr || kernel->set_params(session.handle(), {64, 48, 25, 1, 200000, 1.0f}) != 1)
                continue;
            Packet packet;
            kernel->push(session.handle(), bytes.data(), int32_t(bytes.size()), 0, &packet);
        }
    });
    std::vector<int> counts;
    for (int i = 0; i < 24; ++i) counts.push_back(inherited_by_a_plain_child());
    done.store(true);
    encoders.join();
    EXPECT_EQ(counts, std::vector<int>(24, alone)) << "handles each child inherited, alone " << alone;
}

// A bare name a kernel or its driver loads at run time is looked for in System32 alone: a
// library of that name beside the helper (the host's folder, where the release puts it) is
// never loaded, while a system library by its bare name is.
TEST(BridgeInAWindowsHost, ABareNameAKernelLoadsIsNotLookedForBesideTheHelper) {
    BridgeFolder folder(kBridgeDir + helper_name(), HOSTILE_DIR "/");
    ASSERT_FALSE(folder.dir().empty());
    ASSERT_TRUE(os::copy_file(HOSTILE_DIR "/" + os::library_file_name("Brennic"), folder.dir() + "velostra-planted.dll"));
    auto kernel = test::load_kernel(KernelLibrary::Nvenc, folder.dir());
    ASSERT_TRUE(kernel);
    {
        const Variable load("VELOSTRA_LOAD_BARE", "version.dll");
        EXPECT_EQ(kernel->support(), 1) << "a system library by its bare name";
    }
    const Variable load("VELOSTRA_LOAD_BARE", "velostra-planted.dll");
    EXPECT_EQ(kernel->support(), 0) << "a library beside the helper by its bare name";
}

// A capture host raises its class to keep up; its encoder's helper runs in the same class.
TEST(BridgeInAWindowsHost, AHelperRunsAtItsHostsPriorityClass) {
    auto kernel = test::load_kernel(KernelLibrary::Nvenc, kBridgeDir);
    ASSERT_TRUE(kernel);
    const DWORD before = GetPriorityClass(GetCurrentProcess());
    ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS));
    DWORD helperClass = 0;
    {
        test::Session session(*kernel);
        const std::vector<int> children = os::child_processes();
        if (session.handle() != nullptr && children.size() == 1) {
            HANDLE helper = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(children[0]));
            if (helper != nullptr) {
                helperClass = GetPriorityClass(helper);
                CloseHandle(helper);
            }
        }
    }
    SetPriorityClass(GetCurrentProcess(), before);
    EXPECT_EQ(helperClass, DWORD(HIGH_PRIORITY_CLASS));
}

// This process's free address space taken in stretches of `piece` bytes, until none is
// left, for the object's life: no view larger than a piece can be mapped meanwhile.
class AddressSpaceTaken {
public:
    explicit AddressSpaceTaken(SIZE_T piece) {
        for (int i = 0; i < 4096; ++i) {
            void *taken = VirtualAlloc(nullptr, piece, MEM_RESERVE, PAGE_NOACCESS);
            if (taken == nullptr) break;
            taken_.push_back(taken);
        }
    }
    ~AddressSpaceTaken() {
        for (void *taken : taken_) VirtualFree(taken, 0, MEM_RELEASE);
    }
    size_t taken() const { return taken_.size(); }

private:
    std::vector<void *> taken_;
};

// A picture whose section cannot be mapped in the host (its address space too fragmented)
// is refused with one line, and the helper goes on: the next picture of the size set encodes.
TEST(BridgeInAWindowsHost, AGrowthTheHostCannotMapRefusesThatPictureOnly) {
    auto kernel = test::load_kernel(KernelLibrary::Nvenc, kBridgeDir);
    ASSERT_TRUE(kernel);
    test::Session session(*kernel);
    ASSERT_NE(session.handle(), nullptr);
    ASSERT_EQ(kernel->set_params(session.handle(), {64, 48, 25, 1, 200000, 1.0f}), 1);
    std::vector<uint8_t> bytes = picture(64, 48, 4);
    std::vector<uint8_t> large(48 << 20, 0x80);
    const std::string push = test::entry_names(KernelLibrary::Nvenc)[4];
    test::TraceCapture trace;
    Packet packet;
    {
        // No stretch of 16 MB is left, so a section for a picture of 48 MB cannot be mapped.
        const AddressSpaceTaken taken(SIZE_T(16) << 20);
        ASSERT_GT(taken.taken(), 0u);
        EXPECT_EQ(kernel->push(session.handle(), large.data(), int32_t(large.size()), 0, &packet), 0);
    }
    const std::vector<std::string> lines = trace.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(push + ": kernel bridge: the section did not grow to ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("the helper goes on"), std::string::npos) << lines[0];
    EXPECT_EQ(kernel->push(session.handle(), bytes.data(), int32_t(bytes.size()), 1, &packet), 1);
    EXPECT_GT(packet.size, 0);
    EXPECT_EQ(os::child_processes().size(), 1u);
}

}  // namespace
}  // namespace bridgetest
