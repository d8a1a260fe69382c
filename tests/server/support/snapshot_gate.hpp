// Holds a snapshot text's writer for a test: counts the texts written and
// holds the first one written after arm() until open(). Given to the server
// as its before_snapshot_text hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace kv::test {

class SnapshotGate {
  public:
    void arm() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        passes_ = 0;
    }

    // The server's hook: runs where a snapshot text is about to be written.
    void pass() {
        std::unique_lock lock(mutex_);
        ++passes_;
        if (!armed_) return;
        armed_ = false;
        held_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }

    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return held_; });
    }

    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Texts written since arm().
    std::size_t passes() {
        std::lock_guard lock(mutex_);
        return passes_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    bool open_ = false;
    std::size_t passes_ = 0;
};

// The server's stop joins the writer: a failing test must not leave it held.
struct OpenGateOnExit {
    SnapshotGate& gate;
    ~OpenGateOnExit() { gate.open(); }
};

}  // namespace kv::test
