// What the /ws session loop polls, and how each item reaches the client:
// its inbound frames (run here or handed to the chain), the event broadcast
// with its lag recovery and job results, the binary broadcast and the
// binary meters.
#include <chrono>
#include <exception>
#include <vector>

#include "server/context/job_results.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/http/session_rules.hpp"
#include "server/http/ws_client_session.hpp"

namespace kv::server::net::ws {

namespace {

// What a binary receiver's failed read means for the loop: nothing new, or
// frames lost to a lag (skipped: a binary frame is only worth its latest
// state, and the next read takes the oldest one kept), or its broadcast
// gone for good.
Poll binary_read_failure_poll(const core::BroadcastError& error) noexcept {
    switch (error.kind) {
        case core::BroadcastError::Empty: return Poll::Nothing;
        case core::BroadcastError::Lagged: return Poll::Handled;
        case core::BroadcastError::Closed: return Poll::Leave;
    }
    return Poll::Nothing;
}

}  // namespace

asio::awaitable<Poll> Session::poll_inbound() {
    if (inbound_.empty()) co_return inbound_done_ ? Poll::Leave : Poll::Nothing;
    InFrame frame = std::move(inbound_.front());
    inbound_.pop_front();
    if (reader_waiting_) (void)reader_space_.try_send(error_code{});
    const InboundRoute route = frame.text ? route_inbound(frame.data) : InboundRoute{};
    if (route.kind == InboundRoute::SetBinaryMeters) {
        set_binary_meters(route.binary_meters);
    } else if (route.kind == InboundRoute::Fast && frame.data.size() <= kFastPathMaxBytes &&
               !chain_->holds(route)) {
        run_command(frame.data, id_, app_);
    } else {
        if (frame.text) frame.path = path_of(route, frame.data.size());
        if (frame.text && frame.path == CommandPath::Inline && chain_->idle()) {
            // Nothing of this connection is ahead of it: run it here, in
            // order, without a hop through the chain.
            run_command(frame.data, id_, app_);
        } else {
            frame.route = route;
            chain_->push(std::move(frame));
            co_return Poll::Handled;  // the chain gives the bytes back
        }
    }
    meter_->release(frame.cost());
    co_return Poll::Handled;
}

bool Session::offer_out(OutMsg msg) {
    const std::size_t bytes = msg.bytes();
    if (!out_.try_send(error_code{}, std::move(msg))) return false;
    queued_out_bytes_ += bytes;
    return true;
}

asio::awaitable<bool> Session::queue_out(OutMsg msg) {
    const std::size_t bytes = msg.bytes();
    queued_out_bytes_ += bytes;
    // With room in the queue the message goes in at once: an awaited send
    // would suspend the loop and resume it through the runtime's queue even
    // then. A refused try leaves `msg` as it was.
    if (out_.try_send(error_code{}, std::move(msg))) co_return true;
    auto [ec] = co_await out_.async_send(error_code{}, std::move(msg), use_tuple);
    if (ec) queued_out_bytes_ -= bytes;
    co_return !ec;
}

void Session::set_binary_meters(bool enabled) {
    if (enabled == binary_meters_) return;
    binary_meters_ = enabled;
    auto& counters = *app_.clients;
    (enabled ? counters.binary_meter_clients : counters.json_meter_clients)
        .fetch_add(1, std::memory_order_acq_rel);
    (enabled ? counters.json_meter_clients : counters.binary_meter_clients)
        .fetch_sub(1, std::memory_order_acq_rel);
}

asio::awaitable<Poll> Session::poll_events() {
    // The writer rings once the queue drains below the budget. Meanwhile
    // the broadcast keeps what this session has not taken, within its own
    // bounds, and reports the rest lost; a snapshot taken once the client
    // reads again replaces it.
    if (outgoing_full()) co_return Poll::Nothing;
    if (resync_wait_) {
        // No event is read until the snapshot that covers them is queued.
        if (!resync_wait_->done()) co_return Poll::Nothing;
        co_return co_await queue_resync();
    }
    if (resync_wanted_ && !resync_queued_) {
        const auto now = std::chrono::steady_clock::now();
        // A client that keeps lagging gets at most one snapshot per
        // interval: resending the session on every lag feeds the lag.
        const auto interval = limits_.resync_interval;
        if (!resynced_once_ || now - last_resync_ >= interval) co_return co_await resync(now);
        arm_resync_timer(interval - (now - last_resync_));
    }
    // Events addressed to other clients are passed over in the broadcast
    // itself, by the address they carry: one lock for a run of them, none
    // copied or woken for.
    auto item = events_.try_recv_passing(
        [this](const EventText& e) { return e && is_addressed_elsewhere(e.routing(), id_text_); });
    if (!item) {
        switch (item.error().kind) {
            case core::BroadcastError::Empty:
                unwoken_->store(0, std::memory_order_relaxed);
                co_return Poll::Nothing;
            case core::BroadcastError::Closed: co_return Poll::Leave;
            case core::BroadcastError::Lagged: {
                // Every lag until the snapshot is queued is answered by
                // that one snapshot; one being written already answers
                // the lags before it was taken, so the next one waits.
                lagged_events_ += item.error().lagged;
                resync_wanted_ = true;
                // The snapshot does not carry job outcomes: a job's last
                // word among the lost items is given again, and a result
                // with frames is answered by its failure event.
                std::vector<EventText> outcomes =
                    lost_job_outcomes(*app_.job_results, item.error().first_lost, item.error().lagged);
                for (EventText& outcome : outcomes) {
                    if (co_await forward_event(std::move(outcome)) == Poll::Leave) co_return Poll::Leave;
                }
                co_return Poll::Handled;
            }
        }
        co_return Poll::Nothing;
    }
    if (!*item) co_return Poll::Handled;
    // Binary frames broadcast before this event reach the client before
    // it (a measurement's capture frame precedes its result): the two
    // channels are otherwise polled in no fixed order.
    for (std::size_t k = 0; k < kBinaryFrameCapacity; ++k) {
        const Poll binary = co_await poll_binary();
        if (binary == Poll::Leave) co_return Poll::Leave;
        if (binary == Poll::Nothing) break;
    }
    if (const JobResult* result = job_result_of(*item)) co_return co_await forward_job_result(std::move(*item), result);
    co_return co_await forward_event(std::move(*item));
}

asio::awaitable<Poll> Session::forward_event(EventText text) {
    switch (route_event(text.routing(), id_text_, binary_meters_)) {
        case EventRoute::Drop: co_return Poll::Handled;
        case EventRoute::Offer:
            (void)offer_out(OutMsg{.text = true, .data = std::move(text), .bin = nullptr});
            co_return Poll::Handled;
        case EventRoute::Deliver: {
            // Named, not a temporary inside the co_await: g++ 12 destroys
            // such a temporary twice.
            OutMsg msg{.text = true, .data = std::move(text), .bin = nullptr};
            const bool queued = co_await queue_out(std::move(msg));
            co_return queued ? Poll::Handled : Poll::Leave;
        }
    }
    co_return Poll::Handled;
}

asio::awaitable<Poll> Session::forward_job_result(EventText item, const JobResult* result) {
    if (writer_done_) co_return Poll::Leave;
    if (route_event(item.routing(), id_text_, binary_meters_) == EventRoute::Drop) co_return Poll::Handled;
    for (const BinaryFrame& frame : result->frames) {
        if (!frame) continue;
        if (!offer_out(OutMsg{.text = false, .data = {}, .bin = frame})) {
            ws_session_log().warn(
                "WS client {}: a job's result frame could not be queued ({} messages waiting) — sending the "
                "job's failure event instead of its completion",
                id_text_, kOutgoingCapacity);
            co_return co_await forward_event(result->failed);
        }
    }
    co_return co_await forward_event(std::move(item));
}

asio::awaitable<Poll> Session::resync(std::chrono::steady_clock::time_point now) {
    ws_session_log().warn("WS client {} lagged {} event(s) — resynchronizing with a full snapshot", id_text_,
               lagged_events_);
    lagged_events_ = 0;
    resync_wanted_ = false;
    resync_queued_ = true;
    resynced_once_ = true;
    last_resync_ = now;
    resync_wait_ = limits_.snapshots->request(events_.next_sequence(), SnapshotShare::Taken::AnyCovering,
                                              [bell = bell_] { ring(bell); });
    if (resync_wait_->done()) co_return co_await queue_resync();
    co_return Poll::Handled;
}

asio::awaitable<Poll> Session::queue_resync() {
    const std::shared_ptr<SnapshotWait> wait = std::move(resync_wait_);
    resync_wait_.reset();
    if (wait->failure) std::rethrow_exception(wait->failure);
    OutMsg msg{.text = true, .data = wait->text, .bin = nullptr, .resync = true};
    const bool queued = co_await queue_out(std::move(msg));
    co_return queued ? Poll::Handled : Poll::Leave;
}

void Session::arm_resync_timer(std::chrono::steady_clock::duration delay) {
    if (resync_timer_armed_) return;
    resync_timer_armed_ = true;
    asio::co_spawn(
        ws_.get_executor(),
        [self = shared_from_this(), delay]() -> asio::awaitable<void> {
            asio::steady_timer timer(self->ws_.get_executor(), delay);
            co_await timer.async_wait(use_tuple);
            self->resync_timer_armed_ = false;
            self->wake_here();
        },
        asio::detached);
}

asio::awaitable<Poll> Session::poll_binary() {
    auto item = binary_.try_recv();
    if (!item) co_return binary_read_failure_poll(item.error());
    if (!*item) co_return Poll::Handled;
    OutMsg msg{.text = false, .data = {}, .bin = std::move(*item)};
    const bool queued = co_await queue_out(std::move(msg));
    co_return queued ? Poll::Handled : Poll::Leave;
}

Poll Session::poll_meters() {
    // While binary meters are off this receiver is not read at all.
    if (!binary_meters_) return Poll::Nothing;
    auto item = meters_.try_recv();
    if (!item) return binary_read_failure_poll(item.error());
    if (*item) (void)offer_out(OutMsg{.text = false, .data = {}, .bin = std::move(*item)});
    return Poll::Handled;
}

}  // namespace kv::server::net::ws
