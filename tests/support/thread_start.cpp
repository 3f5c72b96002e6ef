// Holds a test process's exit until every thread it has created has finished starting.
//
// GoogleTest on Windows starts a watcher thread the first time a thread touches one of its
// thread-locals (SCOPED_TRACE does), and a test that passes a few milliseconds later
// returns from main while that thread may still be in Wine's start-up, waiting for the
// server to answer its first request. Wine 8 then kills it there as the process ends, the
// killed thread faults in its own signal handler, and the whole process dies of SIGSEGV
// after the test passed. Once a thread has reached its DLL_THREAD_ATTACH it is safe to kill.
#if defined(_WIN32)
#include "support/thread_start.h"

#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

// Threads alive past their DLL_THREAD_ATTACH, by id; 0 marks a free slot. Plain static
// storage: the callback runs on threads of their own, before and after any constructor.
constexpr int kSlots = 1024;
volatile LONG startedIds[kSlots];

void mark_started(DWORD id) {
    for (volatile LONG &slot : startedIds)
        if (InterlockedCompareExchange(&slot, static_cast<LONG>(id), 0) == 0) return;
}

void forget(DWORD id) {
    for (volatile LONG &slot : startedIds)
        if (InterlockedCompareExchange(&slot, 0, static_cast<LONG>(id)) == static_cast<LONG>(id)) return;
}

bool started(DWORD id) {
    for (volatile LONG &slot : startedIds)
        if (static_cast<DWORD>(slot) == id) return true;
    return false;
}

void NTAPI on_thread_event(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_ATTACH || reason == DLL_THREAD_ATTACH) mark_started(GetCurrentThreadId());
    if (reason == DLL_THREAD_DETACH) forget(GetCurrentThreadId());
}

// Also counts a thread whose detach has run while it is not gone yet. Returns the count,
// and the first of them in `first`.
int not_started(DWORD *first) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    DWORD process = GetCurrentProcessId(), self = GetCurrentThreadId();
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
        if (started(entry.th32ThreadID)) continue;
        if (count++ == 0) *first = entry.th32ThreadID;
    }
    CloseHandle(snapshot);
    return count;
}

void wait_for_starting_threads() {
    // Generous: a loaded machine can keep a thread's first request unanswered for long.
    const DWORD limitMs = 20000;
    DWORD begin = GetTickCount();
    DWORD first = 0;
    while (int count = not_started(&first)) {
        if (GetTickCount() - begin > limitMs) {
            fprintf(stderr, "thread_start: %d thread(s) still not started at exit (first id %lu)\n",
                    count, static_cast<unsigned long>(first));
            fflush(stderr);
            return;
        }
        Sleep(1);
    }
}

struct ExitHook {
    ExitHook() { atexit(wait_for_starting_threads); }
} exitHook;

}  // namespace

int test::threads_not_started() {
    DWORD first;
    return not_started(&first);
}

// The image's TLS callbacks lie between .CRT$XLA and .CRT$XLZ (mingw-w64's tlssup).
extern "C" __attribute__((section(".CRT$XLV"), used))
const PIMAGE_TLS_CALLBACK velostra_thread_start_callback = on_thread_event;

#endif
