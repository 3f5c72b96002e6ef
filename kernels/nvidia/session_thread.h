// The one thread an encoder's session lives on. The header ties nvEncGetSequenceParams to the
// thread that calls nvEncEncodePicture, but a host opens (and so asks for the stream
// headers) on one thread and may encode on another; so every driver call of a session runs
// here, and the entry points hand their work over and wait for it. A hand-over is a lock, a
// wake-up and a wait: no allocation, nothing copied.
#pragma once

#include <string>

#include "kernel_threads.h"

namespace nvidia {

class SessionThread {
public:
    SessionThread() = default;
    ~SessionThread() { stop(); }
    SessionThread(const SessionThread &) = delete;
    SessionThread &operator=(const SessionThread &) = delete;

    // Starts the thread unless it runs; false with the reason in why when it cannot.
    bool start(std::string &why) noexcept {
        std::string reason;
        if (thread_.start([](void *self) { static_cast<SessionThread *>(self)->serve(); }, this, reason))
            return true;
        why = "no thread for the encode session (" + reason + ")";
        return false;
    }

    // Runs job on the thread and returns when it is done; on the calling thread when there
    // is no thread (nothing of a session to touch then). job must not throw.
    template <typename Job>
    void run(Job &job) noexcept {
        if (!thread_.joinable()) {
            job();
            return;
        }
        kernel_threads::Lock lock(mutex_);
        job_ = [](void *context) { (*static_cast<Job *>(context))(); };
        context_ = &job;
        wake_.notify_one();
        done_.wait(lock, [this] { return job_ == nullptr; });
    }

    void stop() noexcept {
        if (!thread_.joinable()) return;
        {
            kernel_threads::Lock lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
        quit_ = false;
    }

private:
    void serve() noexcept {
        kernel_threads::Lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return job_ != nullptr || quit_; });
            if (job_ == nullptr) return;
            lock.unlock();
            job_(context_);
            lock.lock();
            job_ = nullptr;
            done_.notify_one();
        }
    }

    kernel_threads::Mutex mutex_;
    kernel_threads::Condition wake_, done_;
    void (*job_)(void *) = nullptr;
    void *context_ = nullptr;
    bool quit_ = false;
    kernel_threads::Thread thread_;
};

}  // namespace nvidia
