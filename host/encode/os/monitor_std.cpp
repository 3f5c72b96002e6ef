#include "os/monitor.h"

#include <condition_variable>
#include <mutex>

struct Monitor::State {
    std::mutex mutex;
    std::condition_variable changed;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;

void Monitor::lock() { state_->mutex.lock(); }
void Monitor::unlock() { state_->mutex.unlock(); }
void Monitor::notify_all() { state_->changed.notify_all(); }

void Monitor::wait_once() {
    // The caller holds the lock and keeps it: adopt it for the wait, then give it back.
    std::unique_lock<std::mutex> held(state_->mutex, std::adopt_lock);
    state_->changed.wait(held);
    held.release();
}
