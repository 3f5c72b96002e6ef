// The one thread an encoder's session lives on. The header ties nvEncGetSequenceParams to the
// thread that calls nvEncEncodePicture, but a host opens (and so asks for the stream
// headers) on one thread and may encode on another; so every driver call of a session runs
// here, and the entry points hand their work over and wait for it. A hand-over is a lock, a
// wake-up and a wait: no allocation, nothing copied.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace nvidia {

class SessionThread {
public:
    SessionThread() = default;
    ~SessionThread() { stop(); }
    SessionThread(const SessionThread &) = delete;
    SessionThread &operator=(const SessionThread &) = delete;

    // Starts the thread unless it runs; false with the reason in why when it cannot.
    bool start(std::string &why) noexcept {
        if (thread_.joinable()) return true;
        try {
            thread_ = std::thread([this] { serve(); });
            return true;
        } catch (const std::exception &e) {
            why = std::string("no thread for the encode session (") + e.what() + ")";
            return false;
        }
    }

    // Runs job on the thread and returns when it is done; on the calling thread when there
    // is no thread (nothing of a session to touch then). job must not throw.
    template <typename Job>
    void run(Job &job) noexcept {
        if (!thread_.joinable()) {
            job();
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = [](void *context) { (*static_cast<Job *>(context))(); };
        context_ = &job;
        wake_.notify_one();
        done_.wait(lock, [this] { return job_ == nullptr; });
    }

    void stop() noexcept {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
        quit_ = false;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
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

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    void (*job_)(void *) = nullptr;
    void *context_ = nullptr;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace nvidia
