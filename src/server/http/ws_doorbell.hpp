// The doorbells of the WebSocket sessions: a connection's bell, which its
// own tasks await and ring, and the eventfd ring through which the engine's
// other threads wake one connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "server/http/net_asio.hpp"

namespace kv::server::net::ws {

using boost::system::error_code;
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

inline void ring(const std::shared_ptr<Bell>& bell) { (void)bell->try_send(error_code{}); }

// Whether a session loop is waiting on its bell, and whether it was woken
// while it was not. Read and written on the connection's own thread only: a
// ring from there needs no channel message while the loop runs, since the
// loop polls every source once more before it waits.
struct LoopMark {
    bool waiting = false;  // the loop awaits its bell
    bool rung = false;     // woken since the loop's current round of polls began
};

// A wake from the connection's own thread: the bell only while the loop
// waits on it, else the mark.
inline void wake_loop(LoopMark& mark, const std::shared_ptr<Bell>& bell) {
    if (mark.waiting) {
        ring(bell);
    } else {
        mark.rung = true;
    }
}

// The ringing side of a doorbell that the engine's other threads (the tick
// thread's events and meter frames, the publishers' binary frames) ring for
// one connection. Ringing an asio channel from another thread posts to the
// connection runtime's queue under that runtime's lock, and the woken
// connection thread at once waits for the same lock: two wakes per event and
// a preempted publisher. An eventfd needs one write and shares no lock; the
// connection thread wakes once, in its own reactor. A ring while one is
// still pending writes nothing, and a ring from the tick thread writes once
// the tick round is over, so the event pump's and the meter publisher's
// messages of one 16 ms round wake the connection once. Owns its
// descriptor: the wakers may outlive the session.
class ThreadRing {
public:
    // Null when no eventfd can be made (descriptors exhausted).
    static std::shared_ptr<ThreadRing> open();
    ~ThreadRing();
    ThreadRing(const ThreadRing&) = delete;
    ThreadRing& operator=(const ThreadRing&) = delete;

    // Any thread; never blocks.
    static void ring(const std::shared_ptr<ThreadRing>& self);
    // The connection thread, after reading the descriptor and before looking
    // at the sources: a ring from here on writes again.
    void rearm() noexcept { pending_.store(false, std::memory_order_release); }
    [[nodiscard]] int fd() const noexcept { return fd_; }

    // How many times any ring wrote its descriptor in this process: the
    // measure of how often a session was woken from another thread.
    [[nodiscard]] static std::uint64_t writes() noexcept;

private:
    explicit ThreadRing(int fd) : fd_(fd) {}
    int fd_;
    std::atomic<bool> pending_{false};
};

}  // namespace kv::server::net::ws
