// The kernels' threads, locks and waits. A kernel library is loaded and freed at every open
// and close, so on Windows these go straight to the system (SRWLOCK, CONDITION_VARIABLE,
// CreateThread and the waits): std::mutex and std::thread come from a statically linked POSIX
// threads library there, which keeps a TLS slot, a thread handle and an event at each unload,
// and a process that loads a kernel 1,088 times runs out of TLS slots. Natively the standard
// library's, which give everything back. On Windows the kernels are built by the Win32-threads
// compilers (kernels/CMakeLists.txt), whose libstdc++ (GCC 12) has no std::mutex,
// std::condition_variable or std::thread: these are the kernels' only threads, locks and waits.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#endif

#include <string>

namespace kernel_threads {

// A lock with no constructor to run: a global or function-local static one costs no guard.
class Mutex {
public:
    constexpr Mutex() noexcept = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
#if defined(_WIN32)
    void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

private:
    friend class Condition;
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    void lock() noexcept { lock_.lock(); }
    void unlock() noexcept { lock_.unlock(); }

private:
    friend class Condition;
    std::mutex lock_;
#endif
};

// Holds a Mutex for a scope; unlock() and lock() let a scope leave it for a while.
class Lock {
public:
    explicit Lock(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~Lock() {
        if (held_) mutex_.unlock();
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void unlock() noexcept {
        mutex_.unlock();
        held_ = false;
    }
    void lock() noexcept {
        mutex_.lock();
        held_ = true;
    }

private:
    friend class Condition;
    Mutex &mutex_;
    bool held_ = true;
};

// A condition to wait on under a held Lock.
class Condition {
public:
    Condition() noexcept = default;
    Condition(const Condition &) = delete;
    Condition &operator=(const Condition &) = delete;

    template <typename Predicate>
    void wait(Lock &lock, Predicate ready) noexcept {
        while (!ready()) wait_once(lock);
    }
#if defined(_WIN32)
    void notify_one() noexcept { WakeConditionVariable(&condition_); }
    void notify_all() noexcept { WakeAllConditionVariable(&condition_); }

private:
    void wait_once(Lock &lock) noexcept {
        SleepConditionVariableSRW(&condition_, &lock.mutex_.lock_, INFINITE, 0);
    }
    CONDITION_VARIABLE condition_ = CONDITION_VARIABLE_INIT;
#else
    void notify_one() noexcept { condition_.notify_one(); }
    void notify_all() noexcept { condition_.notify_all(); }

private:
    void wait_once(Lock &lock) noexcept {
        std::unique_lock<std::mutex> held(lock.mutex_.lock_, std::adopt_lock);
        condition_.wait(held);
        held.release();
    }
    std::condition_variable condition_;
#endif
};

// One thread running body(context); joined by join(), which its owner must call before it
// goes (and, in a kernel, before the library can be freed).
class Thread {
public:
    Thread() noexcept = default;
    ~Thread() { join(); }
    Thread(const Thread &) = delete;
    Thread &operator=(const Thread &) = delete;

    bool joinable() const noexcept {
#if defined(_WIN32)
        return handle_ != nullptr;
#else
        return thread_.joinable();
#endif
    }

    // False with the reason in why when no thread starts; body must not throw.
    bool start(void (*body)(void *), void *context, std::string &why) noexcept {
        if (joinable()) return true;
        body_ = body;
        context_ = context;
#if defined(_WIN32)
        handle_ = CreateThread(nullptr, 0, &Thread::run, this, 0, nullptr);
        if (handle_ != nullptr) return true;
        why = "CreateThread failed with " + std::to_string(GetLastError());
        return false;
#else
        try {
            thread_ = std::thread([this] { body_(context_); });
            return true;
        } catch (const std::exception &e) {
            why = e.what();
            return false;
        }
#endif
    }

    void join() noexcept {
        if (!joinable()) return;
#if defined(_WIN32)
        WaitForSingleObject(handle_, INFINITE);
        CloseHandle(handle_);
        handle_ = nullptr;
#else
        thread_.join();
#endif
    }

private:
#if defined(_WIN32)
    static DWORD WINAPI run(void *self) {
        Thread *thread = static_cast<Thread *>(self);
        thread->body_(thread->context_);
        return 0;
    }
    HANDLE handle_ = nullptr;
#else
    std::thread thread_;
#endif
    void (*body_)(void *) = nullptr;
    void *context_ = nullptr;
};

}  // namespace kernel_threads
