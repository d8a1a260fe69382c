// What one /ws connection holds of its client's frames: the frames read
// ahead of the session loop and the bytes they cost, counted against the
// connection's and the whole process's budget. The socket reader pauses
// while either budget is spent; handled frames give their bytes back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/dispatch/dispatcher.hpp"
#include "server/http/net_asio.hpp"
#include "server/http/session_rules.hpp"

namespace kv::server::net::ws {

// Frames read ahead of the session loop; the reader pauses beyond this.
constexpr std::size_t kInboundReadAhead = 64;
// What one queued frame costs besides its bytes (queue node, string header),
// so that a flood of empty frames is bounded too.
constexpr std::size_t kFrameOverhead = 64;
// How often a reader paused by a budget looks again.
constexpr auto kBudgetPoll = std::chrono::milliseconds(5);

struct InFrame {
    bool text = true;
    std::string data;
    CommandPath path = CommandPath::Pool;  // text frames of the chain
    InboundRoute route;                    // text frames of the chain: how they were sorted
    [[nodiscard]] std::size_t cost() const { return data.size() + kFrameOverhead; }
};

// The bytes of inbound frames one connection holds, and the process's total.
class InboundMeter {
public:
    explicit InboundMeter(const SessionLimits& limits)
        : process_(limits.process_inbound),
          session_budget_(limits.session_inbound_bytes),
          process_budget_(limits.process_inbound_bytes) {}
    ~InboundMeter() { process_->fetch_sub(held_.load(std::memory_order_acquire), std::memory_order_acq_rel); }
    InboundMeter(const InboundMeter&) = delete;
    InboundMeter& operator=(const InboundMeter&) = delete;

    void add(std::size_t n) {
        held_.fetch_add(n, std::memory_order_acq_rel);
        process_->fetch_add(n, std::memory_order_acq_rel);
    }
    void release(std::size_t n) {
        held_.fetch_sub(n, std::memory_order_acq_rel);
        process_->fetch_sub(n, std::memory_order_acq_rel);
    }
    [[nodiscard]] bool over_budget() const {
        return held_.load(std::memory_order_acquire) >= session_budget_ ||
               process_->load(std::memory_order_acquire) >= process_budget_;
    }

private:
    std::atomic<std::size_t> held_{0};
    std::shared_ptr<std::atomic<std::size_t>> process_;
    std::size_t session_budget_;
    std::size_t process_budget_;
};

}  // namespace kv::server::net::ws
