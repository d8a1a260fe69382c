// The /ws session's life: its start (subscriptions, the first two frames,
// the doorbell, the chain, reader and writer), its socket reader and writer,
// the loop over its sources, and its leave.
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <unistd.h>

#include "core/util/json_writer.hpp"
#include "platform/heap_release.hpp"
#include "server/caps/capabilities.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/monitor_correction.hpp"
#include "server/dispatch/tap_arms.hpp"
#include "server/http/session_rules.hpp"
#include "server/http/snapshot_share.hpp"
#include "server/http/ws_client_session.hpp"
#include "server/jobs/measurement_job.hpp"
#include "server/jobs/output_watchdog.hpp"

namespace kv::server::net {
namespace ws {
asio::awaitable<void> Session::run() {
    auto self = shared_from_this();
    ws_session_log().info("WS client connected: {}", id_text_);
    app_.ws_clients->fetch_add(1, std::memory_order_acq_rel);
    app_.clients->json_meter_clients.fetch_add(1, std::memory_order_acq_rel);

    // Subscribed before the snapshot, so no later change can be missed.
    events_ = app_.event_tx.subscribe();
    binary_ = app_.binary_frame_tx.subscribe();
    meters_ = app_.meter_frame_tx.subscribe();
    const std::function<void()> waker = other_threads_waker(self);
    events_.set_waker(waker);
    // Replies addressed to other clients wake this session only now and
    // then, so that one client's command does not wake every session;
    // they are still read (and dropped, by the address they carry, unread)
    // well before the broadcast laps.
    events_.set_wake_filter([id = id_text_, unwoken = unwoken_](const EventText& e) {
        if (!e || !is_addressed_elsewhere(e.routing(), id)) return true;
        if (unwoken->fetch_add(1, std::memory_order_relaxed) + 1 < kUnwokenEventLimit) return false;
        unwoken->store(0, std::memory_order_relaxed);
        return true;
    });
    binary_.set_waker(waker);
    meters_.set_waker(waker);

    // The first two frames: nothing else can reach the socket before the
    // writer exists. Send errors surface later as the end of the stream.
    // The snapshot is copied after the subscriptions, so every change
    // applied after the copy reaches the client as an event behind it; its
    // text is written off this thread (with clips of tens of thousands of
    // notes it takes long), and shared with every session that needs the
    // same one.
    ws_.text(true);
    auto snapshot_done = std::make_shared<Bell>(ws_.get_executor(), 1);
    auto snapshot = limits_.snapshots->request(events_.next_sequence(), SnapshotShare::Taken::AfterRequest,
                                               [snapshot_done] { ring(snapshot_done); });
    if (!snapshot->done()) co_await snapshot_done->async_receive(use_tuple);
    if (snapshot->failure) std::rethrow_exception(snapshot->failure);
    co_await ws_.async_write(asio::buffer(*snapshot->text), use_tuple);
    // This frame lives as long as the session: a large session's text is
    // not kept that long.
    snapshot.reset();
    std::string caps = core::write_json(capabilities_event());
    co_await ws_.async_write(asio::buffer(caps), use_tuple);

    chain_ = std::make_shared<FrameChain>(ws_.get_executor(), limits_.blocking, app_, id_, meter_);
    FrameChain::start(chain_);
    asio::co_spawn(ws_.get_executor(), writer(self), log_task_failure("a /ws writer"));
    asio::co_spawn(ws_.get_executor(), reader(self), log_task_failure("a /ws reader"));

    // The leave always runs, so a failure inside the loop cannot leave the
    // client counted or its claims held; the failure is then passed on.
    std::exception_ptr failure;
    try {
        co_await main_loop();
    } catch (...) {
        failure = std::current_exception();
    }
    co_await leave();
    if (failure) std::rethrow_exception(failure);
}

std::function<void()> Session::other_threads_waker(const std::shared_ptr<Session>& self) {
    auto thread_ring = ThreadRing::open();
    if (!thread_ring) return [bell = bell_] { ring(bell); };
    // A descriptor of the session's own for the same counter: the ring
    // keeps its one while any waker holds it.
    const int own = ::dup(thread_ring->fd());
    error_code ec;
    if (own >= 0) ring_reader_.assign(own, ec);
    if (own < 0 || ec) {
        if (own >= 0) ::close(own);
        return [bell = bell_] { ring(bell); };
    }
    thread_ring_ = thread_ring;
    asio::co_spawn(ws_.get_executor(), relay_rings(self), log_task_failure("a /ws doorbell"));
    // A command's reply is sent on its connection's thread, mostly while
    // that session's loop runs: the descriptor's write and read, and the
    // reactor round between them, would cost more than the command. The
    // session runs here, on the one thread of its runtime; the thread is
    // compared, not the runtime, which the waker may outlive.
    return [thread_ring, here = std::this_thread::get_id(), mark = mark_, bell = bell_] {
        if (std::this_thread::get_id() == here) {
            wake_loop(*mark, bell);
        } else {
            ThreadRing::ring(thread_ring);
        }
    };
}

asio::awaitable<void> Session::relay_rings(std::shared_ptr<Session> s) {
    std::uint64_t count = 0;
    for (;;) {
        auto [ec, n] = co_await s->ring_reader_.async_read_some(asio::buffer(&count, sizeof count), use_tuple);
        if (s->stopping_ || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            // Never seen; the session must not go deaf to the publishers.
            ws_session_log().warn("WS client {}: its doorbell failed ({}); rung directly from now on", s->id_text_,
                       ec.message());
            const std::function<void()> waker = [bell = s->bell_] { ring(bell); };
            s->events_.set_waker(waker);
            s->binary_.set_waker(waker);
            s->meters_.set_waker(waker);
            s->wake_here();
            co_return;
        }
        s->thread_ring_->rearm();
        s->wake_here();
    }
}

asio::awaitable<void> Session::reader(std::shared_ptr<Session> s) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await s->ws_.async_read(buffer, use_tuple);
        if (ec) {
            // Close frame, end of stream or any read error: the session
            // ends once the frames read before it are handled.
            s->inbound_done_ = true;
            s->wake_here();
            co_return;
        }
        if (s->stopping_) co_return;  // the session has left; nobody would handle it
        InFrame frame{s->ws_.got_text(), beast::buffers_to_string(buffer.data()), CommandPath::Pool, InboundRoute{}};
        buffer = beast::flat_buffer{};
        s->meter_->add(frame.cost());
        s->bytes_read_.fetch_add(frame.cost(), std::memory_order_relaxed);
        s->inbound_.push_back(std::move(frame));
        s->wake_here();
        while (s->inbound_.size() >= kInboundReadAhead && !s->stopping_) {
            s->reader_waiting_ = true;
            co_await s->reader_space_.async_receive(use_tuple);
            s->reader_waiting_ = false;
        }
        // Over the byte budget: read nothing more until handled frames
        // give bytes back (the chain runs elsewhere, so look again soon).
        while (s->meter_->over_budget() && !s->stopping_) {
            asio::steady_timer pause(s->ws_.get_executor(), kBudgetPoll);
            co_await pause.async_wait(use_tuple);
        }
        if (s->stopping_) co_return;
    }
}

asio::awaitable<void> Session::writer(std::shared_ptr<Session> s) {
    for (;;) {
        // Named, not a structured binding: g++ 12 destroys a non-trivial
        // co_await result bound that way twice.
        std::tuple<error_code, OutMsg> received = co_await s->out_.async_receive(use_tuple);
        if (std::get<0>(received) || s->stopping_) break;
        OutMsg msg = std::move(std::get<1>(received));
        s->ws_.text(msg.text);
        error_code wec;
        if (msg.text) {
            std::tie(wec, std::ignore) = co_await s->ws_.async_write(asio::buffer(*msg.data), use_tuple);
        } else {
            std::tie(wec, std::ignore) = co_await s->ws_.async_write(asio::buffer(*msg.bin), use_tuple);
        }
        if (wec) break;
        const bool was_full = s->outgoing_full();
        s->queued_out_bytes_ -= msg.bytes();
        // The session left the broadcasts unread while the queue was full.
        if (was_full && !s->outgoing_full()) s->wake_here();
        if (msg.resync) {
            s->resync_queued_ = false;
            s->wake_here();
        }
    }
    s->writer_done_ = true;
    // The session loop may be waiting for room in the full queue: close()
    // completes waiting receives only, and a send left waiting would keep the
    // session (its broadcast places, which hold every later event, its
    // queue, its claims) after its client has gone. Cancelled first, it
    // fails, and the loop leaves.
    s->out_.cancel();
    s->out_.close();
    s->wake_here();
}

asio::awaitable<void> Session::main_loop() {
    for (;;) {
        // A wake from this thread during the round marks it; the loop then
        // polls again instead of waiting.
        mark_->rung = false;
        const auto start = static_cast<int>(rng_() % 5);
        Poll outcome = Poll::Nothing;
        for (int k = 0; k < 5 && outcome == Poll::Nothing; ++k) {
            outcome = co_await poll_source((start + k) % 5);
        }
        if (outcome == Poll::Leave) co_return;
        if (outcome == Poll::Nothing && !mark_->rung) {
            mark_->waiting = true;
            co_await bell_->async_receive(use_tuple);
            mark_->waiting = false;
        }
    }
}

asio::awaitable<Poll> Session::poll_source(int source) {
    switch (source) {
        case 0: co_return co_await poll_inbound();
        case 1: co_return co_await poll_events();
        case 2:
            // Frames that must precede an event are taken with it, whatever
            // the queue holds (poll_events).
            if (outgoing_full()) co_return Poll::Nothing;
            co_return co_await poll_binary();
        case 3: co_return outgoing_full() ? Poll::Nothing : poll_meters();
        default: co_return writer_done_ ? Poll::Leave : Poll::Nothing;
    }
}

asio::awaitable<void> Session::leave() {
    // 1. The writer stops; queued messages are not sent.
    stopping_ = true;
    out_.close();
    (void)reader_space_.try_send(error_code{});
    // 2. Every frame received before the leave runs to its end, also the
    // ones still waiting here when the writer ended first. A failure here
    // must not keep the client counted or its claims held.
    try {
        if (chain_) {
            while (!inbound_.empty()) {
                InFrame frame = std::move(inbound_.front());
                inbound_.pop_front();
                if (frame.text) {
                    const InboundRoute route = route_inbound(frame.data);
                    if (route.kind == InboundRoute::SetBinaryMeters) {
                        meter_->release(frame.cost());  // a setting for a session that is gone
                        continue;
                    }
                    frame.path = path_of(route, frame.data.size());
                }
                chain_->push(std::move(frame));
            }
            chain_->close();
            co_await chain_->wait_done();
        }
    } catch (const std::exception& e) {
        ws_session_log().error("WS client {}: its last frames could not be awaited: {}", id_text_, e.what());
        close_chain_quietly();
    }
    release_client();
}

void Session::close_chain_quietly() noexcept {
    try {
        if (chain_) chain_->close();
    } catch (...) {  // nothing more can be done for frames that never ran
    }
}

void Session::release_client() noexcept {
    const auto step = [this](const char* what, auto&& body) noexcept {
        try {
            body();
        } catch (const std::exception& e) {
            ws_session_log().error("WS client {}: {} failed on leave: {}", id_text_, what, e.what());
        } catch (...) {
            ws_session_log().error("WS client {}: {} failed on leave", id_text_, what);
        }
    };
    // 3.-4.
    (binary_meters_ ? app_.clients->binary_meter_clients : app_.clients->json_meter_clients)
        .fetch_sub(1, std::memory_order_acq_rel);
    step("the disconnect line", [&] { ws_session_log().info("WS client disconnected: {}", id_text_); });
    // The connection's buffers, and what its frames left in the threads'
    // allocator pools, may go back to the system.
    step("the heap release", [&] { platform::note_heap_release(bytes_read_.load(std::memory_order_relaxed)); });
    // 5. The native output this client held goes back unclaimed.
    step("the output release", [&] {
        std::lock_guard lock(app_.output_owner->mutex);
        auto& owner = app_.output_owner->value;
        if (owner.claimed && owner.owner == id_) {
            owner.claimed = false;
            set_output_claimed(app_, false);
        }
    });
    // 6. The measurement claim, and the run of its holder.
    step("the measurement release", [&] { release_measurement_claim_of(app_, id_); });
    // 7. The measured room this client sent goes, with any design still
    // running for it and the correction built from it.
    step("the room profile release", [&] { release_room_profile(app_, id_); });
    // 8. The last client out leaves nothing switched on for it: the
    // analysis taps go, so nothing is captured for nobody.
    if (app_.ws_clients->fetch_sub(1, std::memory_order_acq_rel) == 1) {
        step("the tap removal", [&] { remove_client_taps(app_); });
    }
    // 9. Every leave arms the watchdog (one timer for all of them).
    arm_output_watchdog(app_);
    // 10. Stop listening; the reader ends with the socket.
    events_ = EventReceiver{};
    binary_ = BinaryFrameReceiver{};
    meters_ = BinaryFrameReceiver{};
    step("the doorbell", [&] {
        if (ring_reader_.is_open()) ring_reader_.cancel();
    });
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace ws

asio::awaitable<void> run_ws_session(WsStream ws, AppState app, SessionLimits limits) {
    auto session = std::make_shared<ws::Session>(std::move(ws), std::move(app), std::move(limits));
    co_await session->run();
}

}  // namespace kv::server::net
