// A lock with one condition, for the picture feed's two threads. On Windows it is the
// system's slim lock and condition variable, which wait inside the process; the C++
// library's there sit on winpthreads, whose every wait and wake is a round trip to Wine's
// server when the program runs under Wine. One implementation per platform
// (monitor_win32.cpp, monitor_std.cpp), chosen by the build.
#pragma once

#include <memory>

class Monitor {
public:
    Monitor();
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    // Lockable, for std::unique_lock and std::lock_guard.
    void lock();
    void unlock();
    // With the lock held: returns, the lock held, once `ready()` is true.
    template <typename Ready>
    void wait(Ready ready) {
        while (!ready()) wait_once();
    }
    void notify_all();

private:
    void wait_once();  // may return without a notification

    struct State;
    std::unique_ptr<State> state_;
};
