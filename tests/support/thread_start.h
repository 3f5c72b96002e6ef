// Windows test processes wait at exit for their threads to finish starting
// (tests/support/thread_start.cpp).
#pragma once

#if defined(_WIN32)
namespace test {

// Threads of this process, other than the caller, that have not reached their
// DLL_THREAD_ATTACH: the ones the exit waits for.
int threads_not_started();

}  // namespace test
#endif
