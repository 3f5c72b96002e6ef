/*
 * Builds Monitor on an exclusive SRW lock, which a thread must not take twice, and a condition
 * variable whose sleep releases that lock and retakes it before returning.
 */
#include "os/monitor.h"

#include <windows.h>

struct Monitor::State {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};

Monitor::Monitor() : state_(std::make_unique<State>()) {}
Monitor::~Monitor() = default;

void Monitor::lock() { AcquireSRWLockExclusive(&state_->lock); }
void Monitor::unlock() { ReleaseSRWLockExclusive(&state_->lock); }
void Monitor::notify_all() { WakeAllConditionVariable(&state_->changed); }
void Monitor::wait_once() { SleepConditionVariableSRW(&state_->changed, &state_->lock, INFINITE, 0); }
