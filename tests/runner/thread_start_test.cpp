#include <gtest/gtest.h>

#include <windows.h>

#include "support/thread_start.h"

namespace {

struct Gate {
    HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ~Gate() {
        CloseHandle(running);
        CloseHandle(finish);
    }
};

DWORD WINAPI held(void *param) {
    Gate *gate = static_cast<Gate *>(param);
    SetEvent(gate->running);
    WaitForSingleObject(gate->finish, INFINITE);
    return 0;
}

// What the exit waits for, through one thread's life: not yet started while it is held
// suspended before its first instruction, started once it runs, and nothing once it is gone.
TEST(ThreadStart, ExitWaitsOnlyForThreadsStillStarting) {
    ASSERT_EQ(test::threads_not_started(), 0) << "the main thread and GoogleTest's own have started";
    Gate gate;
    HANDLE thread = CreateThread(nullptr, 0, held, &gate, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(test::threads_not_started(), 1) << "created suspended";

    ResumeThread(thread);
    ASSERT_EQ(WaitForSingleObject(gate.running, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(test::threads_not_started(), 0) << "running";

    SetEvent(gate.finish);
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    EXPECT_EQ(test::threads_not_started(), 0) << "gone";
}

}  // namespace
