// A park/unpark token for the "kv-audio" thread: park waits up to a time-out
// unless a wake-up is pending; unpark leaves a token (a running thread finds
// it at its next park). Not for the render callback: both calls lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kv::audio {

class ThreadParker {
 public:
    // The owning thread only. Returns at once when a token is pending.
    void park_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, timeout, [this] { return token_; });
        token_ = false;
    }
    // Any non-real-time thread.
    void unpark() {
        {
            std::lock_guard lock(mutex_);
            token_ = true;
        }
        cv_.notify_one();
    }

 private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool token_ = false;  // guarded by mutex_
};

}  // namespace kv::audio
