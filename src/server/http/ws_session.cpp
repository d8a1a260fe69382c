// The two WebSocket sessions, in one unit because they instantiate the same
// Beast stream operations (compiled once here instead of once per file).
//
// The /ws client session: identity, snapshot and capabilities first, then a
// loop that serves the client's inbound frames, the event broadcast and the
// two binary broadcasts fairly until the client leaves.
//
// Everything of one connection (the session loop, its socket reader, its
// command chain and its writer) runs on the connection's strand, so session
// fields need no lock and a reply is written without a thread hop.
// Producers on other threads only ring the session's doorbell; the loop then
// polls every source again, so an item is never missed between a poll and a
// wait. The socket reader is a task of its own that always has a read
// pending: pings are answered while the session is busy, and a read is never
// cancelled to look at another source.
//
// What a client sends is bounded: frames read but not yet handled are
// counted in bytes, across the read-ahead and the command chain, and the
// reader stops reading while the connection or the whole process is over its
// budget. Commands that may block run on the blocking pool (or a thread of
// their own when they may run long), never on the runtime.
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <variant>

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"
#include "platform/heap_release.hpp"
#include "platform/thread.hpp"
#include "server/caps/capabilities.hpp"
#include "server/assets/asset_upload.hpp"
#include "server/context/job_results.hpp"
#include "server/context/log_excerpt.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/monitor_correction.hpp"
#include "server/dispatch/tap_arms.hpp"
#include "server/http/net.hpp"
#include "server/http/session_rules.hpp"
#include "server/wire/engine_action.hpp"
#include "server/jobs/measurement_job.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::server::net {
namespace {

using boost::system::error_code;
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

constexpr std::size_t kOutgoingCapacity = 512;
// Frames read ahead of the session loop; the reader pauses beyond this.
constexpr std::size_t kInboundReadAhead = 64;
// What one queued frame costs besides its bytes (queue node, string header),
// so that a flood of empty frames is bounded too.
constexpr std::size_t kFrameOverhead = 64;
// A fast-path command is parsed on the connection's own thread; one larger
// than this is no note or trigger a client sends in earnest and takes the
// chain instead, off the runtime's threads.
constexpr std::size_t kFastPathMaxBytes = 64U << 10;
// Events addressed to other clients that may wait unread before the session
// is woken anyway; far below any event broadcast's capacity.
constexpr std::size_t kUnwokenEventLimit = 8;
// How often a reader paused by a budget looks again.
constexpr auto kBudgetPoll = std::chrono::milliseconds(5);

spdlog::logger& ws_session_log() { return core::logger(core::LogTarget::ServerRoutes); }

void ring(const std::shared_ptr<Bell>& bell) { (void)bell->try_send(error_code{}); }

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
    static std::shared_ptr<ThreadRing> open() {
        const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::shared_ptr<ThreadRing>(new ThreadRing(fd));
    }
    ~ThreadRing() { ::close(fd_); }
    ThreadRing(const ThreadRing&) = delete;
    ThreadRing& operator=(const ThreadRing&) = delete;

    // Any thread; never blocks.
    static void ring(const std::shared_ptr<ThreadRing>& self) {
        if (self->pending_.exchange(true, std::memory_order_acq_rel)) return;
        wake_after_due_ticks([self] {
            const std::uint64_t one = 1;
            (void)!::write(self->fd_, &one, sizeof one);
        });
    }
    // The connection thread, after reading the descriptor and before looking
    // at the sources: a ring from here on writes again.
    void rearm() noexcept { pending_.store(false, std::memory_order_release); }
    [[nodiscard]] int fd() const noexcept { return fd_; }

private:
    explicit ThreadRing(int fd) : fd_(fd) {}
    int fd_;
    std::atomic<bool> pending_{false};
};

// A frame this large gives enough back once handled to be worth trimming
// the allocator for.
constexpr std::size_t kLargeFrameBytes = std::size_t{256} << 10;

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

struct OutMsg {
    bool text = true;
    EventText data;       // text frames
    BinaryFrame bin;      // binary frames
    bool resync = false;  // the snapshot that replaces lost events
};

using OutQueue = asio::experimental::channel<void(error_code, OutMsg)>;

// Runs one command frame; a command that throws is logged and never stops
// the frames behind it.
void run_command(std::string_view text, const ClientId& client, const AppState& app) {
    try {
        handle_action_text(text, client, app);
    } catch (const std::exception& e) {
        ws_session_log().error("command failed with an exception: {} — frame: {}", log_excerpt(e.what()),
                    log_excerpt(text, 80));
    } catch (...) {
        ws_session_log().error("command failed with an unknown exception — frame: {}", log_excerpt(text, 80));
    }
}

// Where a text frame of the chain runs. A frame too large to be a command
// sent in earnest is read off the runtime's threads, whatever it names.
CommandPath path_of(const InboundRoute& route, std::size_t bytes) {
    if (bytes > kFastPathMaxBytes) return CommandPath::Pool;
    return command_path(engine_action_kind_from_tag(route.action));
}

// Starts a command that may take long on a thread of its own, which rings
// `done` when it has finished, so the blocking pool never fills with such
// commands. The thread owns what it reads: the awaiting chain may be gone by
// then. False when no thread could be started.
bool start_own_thread(const std::shared_ptr<const std::string>& text, const ClientId& client, const AppState& app,
                      const std::shared_ptr<Bell>& done) {
    try {
        std::thread([text, client, app, done] {
            platform::set_current_thread_name("kv-ws-command");
            run_command(*text, client, app);
            ring(done);
        }).detach();
        return true;
    } catch (const std::system_error& e) {
        ws_session_log().warn("no thread of its own for a long command ({}); it runs on the blocking pool", e.what());
        return false;
    }
}

// Runs the connection's ordinary frames one after another, in arrival order,
// each after the previous one has finished (or failed). The chain runs on
// the connection's own strand: a command that never blocks runs right there;
// one that may block goes to the blocking pool (`pool`; when empty, in
// place) and one that may run long to a thread of its own, while the strand
// goes on serving the socket.
class FrameChain {
public:
    FrameChain(asio::any_io_executor strand, asio::any_io_executor pool, AppState app, ClientId client,
               std::shared_ptr<InboundMeter> meter)
        : strand_(std::move(strand)),
          pool_(std::move(pool)),
          bell_(std::make_shared<Bell>(strand_, 1)),
          done_(std::make_shared<Bell>(strand_, 1)),
          app_(std::move(app)),
          client_(client),
          meter_(std::move(meter)) {}

    static void start(const std::shared_ptr<FrameChain>& self) {
        asio::co_spawn(self->strand_, run(self), log_task_failure("a /ws command chain"));
    }

    // Every member is used on the connection's strand only.
    void push(InFrame frame) {
        builds_.open(frame.route);
        queue_.push_back(std::move(frame));
        ring(bell_);
    }

    // No frame waits or runs: a frame handled now keeps the arrival order.
    [[nodiscard]] bool idle() const { return queue_.empty() && !running_; }

    // The fast note `route` must wait here, behind its track's document.
    [[nodiscard]] bool holds(const InboundRoute& route) const { return builds_.holds(route); }

    // No more frames; the chain ends once the queued ones have run.
    void close() {
        closed_ = true;
        ring(bell_);
    }

    // Completes when every frame pushed before close() has been handled.
    asio::awaitable<void> wait_done() { co_await done_->async_receive(use_tuple); }

private:
    static asio::awaitable<void> run(std::shared_ptr<FrameChain> self) {
        for (;;) {
            if (self->queue_.empty()) {
                if (self->closed_) break;
                co_await self->bell_->async_receive(use_tuple);
                continue;
            }
            InFrame frame = std::move(self->queue_.front());
            self->queue_.pop_front();
            self->running_ = true;
            const std::size_t cost = frame.cost();
            if (!frame.text) {
                co_await self->run_binary(std::move(frame.data));
            } else if (frame.path == CommandPath::Inline || !self->pool_) {
                run_command(frame.data, self->client_, self->app_);
            } else if (frame.path == CommandPath::Thread) {
                auto text = std::make_shared<const std::string>(std::move(frame.data));
                if (!co_await self->run_on_own_thread(text)) co_await self->run_on_pool(*text);
            } else {
                co_await self->run_on_pool(frame.data);
            }
            self->builds_.close(frame.route);
            frame = InFrame{};
            // What a large frame built while it ran is gone with it too.
            if (cost >= kLargeFrameBytes) platform::note_heap_release(cost);
            self->running_ = false;
            self->meter_->release(cost);
        }
        ring(self->done_);
    }

    // Runs one command on the blocking pool; `text` outlives the wait.
    asio::awaitable<void> run_on_pool(std::string_view text) {
        co_await asio::co_spawn(
            pool_,
            [&]() -> asio::awaitable<void> {
                run_command(text, client_, app_);
                co_return;
            },
            asio::use_awaitable);
    }

    // True once the command has run on a thread of its own; false when none
    // could be started (nothing has run then).
    asio::awaitable<bool> run_on_own_thread(std::shared_ptr<const std::string> text) {
        auto done = std::make_shared<Bell>(strand_, 1);
        if (!start_own_thread(text, client_, app_, done)) co_return false;
        co_await done->async_receive(use_tuple);
        co_return true;
    }

    // Binary frames are pieces of asset uploads, applied in their place in
    // the connection's order, on the pool: they write files.
    asio::awaitable<void> run_binary(std::string data) {
        auto apply = [&] {
            try {
                receive_asset_frames(app_, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
            } catch (const std::exception& e) {
                ws_session_log().error("asset upload frame failed: {}", e.what());
            }
        };
        if (!pool_) {
            apply();
            co_return;
        }
        co_await asio::co_spawn(
            pool_,
            [&]() -> asio::awaitable<void> {
                apply();
                co_return;
            },
            asio::use_awaitable);
    }

    asio::any_io_executor strand_;
    asio::any_io_executor pool_;
    std::shared_ptr<Bell> bell_;
    std::shared_ptr<Bell> done_;
    AppState app_;
    ClientId client_;
    std::shared_ptr<InboundMeter> meter_;
    std::deque<InFrame> queue_;
    OpenBuilds builds_;  // engine builds among the queued and running frames
    bool running_ = false;
    bool closed_ = false;
};

enum class Poll { Nothing, Handled, Leave };

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(WsStream ws, AppState app, SessionLimits limits)
        : ws_(std::move(ws)),
          app_(std::move(app)),
          limits_(std::move(limits)),
          meter_(std::make_shared<InboundMeter>(limits_)),
          id_(new_client_id()),
          id_text_(client_id_text(id_)),
          bell_(std::make_shared<Bell>(ws_.get_executor(), 1)),
          reader_space_(ws_.get_executor(), 1),
          out_(ws_.get_executor(), kOutgoingCapacity),
          rng_(static_cast<std::uint32_t>(id_.bytes[0] | (id_.bytes[1] << 8) | (id_.bytes[2] << 16))) {}

    asio::awaitable<void> run() {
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
        // they are still read (and dropped) well before the broadcast laps.
        events_.set_wake_filter([id = id_text_, unwoken = unwoken_](const EventText& e) {
            if (!e || !is_addressed_elsewhere(*e, id)) return true;
            if (unwoken->fetch_add(1, std::memory_order_relaxed) + 1 < kUnwokenEventLimit) return false;
            unwoken->store(0, std::memory_order_relaxed);
            return true;
        });
        binary_.set_waker(waker);
        meters_.set_waker(waker);

        // The first two frames: nothing else can reach the socket before the
        // writer exists. Send errors surface later as the end of the stream.
        ws_.text(true);
        std::string snapshot = snapshot_event_text(app_);
        co_await ws_.async_write(asio::buffer(snapshot), use_tuple);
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

private:
    // What the broadcasts' senders call to wake this session: the eventfd
    // ring with its relay when one can be opened, else the bell itself.
    std::function<void()> other_threads_waker(const std::shared_ptr<Session>& self) {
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
        return [thread_ring] { ThreadRing::ring(thread_ring); };
    }

    // Passes the other threads' rings on to the session's bell, on the
    // connection's thread. Ends with the session (the leave cancels it).
    static asio::awaitable<void> relay_rings(std::shared_ptr<Session> s) {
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
                ring(s->bell_);
                co_return;
            }
            s->thread_ring_->rearm();
            ring(s->bell_);
        }
    }

    static asio::awaitable<void> reader(std::shared_ptr<Session> s) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await s->ws_.async_read(buffer, use_tuple);
            if (ec) {
                // Close frame, end of stream or any read error: the session
                // ends once the frames read before it are handled.
                s->inbound_done_ = true;
                ring(s->bell_);
                co_return;
            }
            if (s->stopping_) co_return;  // the session has left; nobody would handle it
            InFrame frame{s->ws_.got_text(), beast::buffers_to_string(buffer.data())};
            buffer = beast::flat_buffer{};
            s->meter_->add(frame.cost());
            s->bytes_read_.fetch_add(frame.cost(), std::memory_order_relaxed);
            s->inbound_.push_back(std::move(frame));
            ring(s->bell_);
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

    static asio::awaitable<void> writer(std::shared_ptr<Session> s) {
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
            if (msg.resync) {
                s->resync_queued_ = false;
                ring(s->bell_);
            }
        }
        s->writer_done_ = true;
        s->out_.close();
        ring(s->bell_);
    }

    asio::awaitable<void> main_loop() {
        for (;;) {
            const auto start = static_cast<int>(rng_() % 5);
            Poll outcome = Poll::Nothing;
            for (int k = 0; k < 5 && outcome == Poll::Nothing; ++k) {
                outcome = co_await poll_source((start + k) % 5);
            }
            if (outcome == Poll::Leave) co_return;
            if (outcome == Poll::Nothing) co_await bell_->async_receive(use_tuple);
        }
    }

    asio::awaitable<Poll> poll_source(int source) {
        switch (source) {
            case 0: co_return co_await poll_inbound();
            case 1: co_return co_await poll_events();
            case 2: co_return co_await poll_binary();
            case 3: co_return poll_meters();
            default: co_return writer_done_ ? Poll::Leave : Poll::Nothing;
        }
    }

    asio::awaitable<Poll> poll_inbound() {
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

    void set_binary_meters(bool enabled) {
        if (enabled == binary_meters_) return;
        binary_meters_ = enabled;
        auto& counters = *app_.clients;
        (enabled ? counters.binary_meter_clients : counters.json_meter_clients)
            .fetch_add(1, std::memory_order_acq_rel);
        (enabled ? counters.json_meter_clients : counters.binary_meter_clients)
            .fetch_sub(1, std::memory_order_acq_rel);
    }

    asio::awaitable<Poll> poll_events() {
        if (resync_wanted_ && !resync_queued_) {
            const auto now = std::chrono::steady_clock::now();
            // A client that keeps lagging gets at most one snapshot per
            // interval: resending the session on every lag feeds the lag.
            const auto interval = limits_.resync_interval;
            if (!resynced_once_ || now - last_resync_ >= interval) co_return co_await resync(now);
            arm_resync_timer(interval - (now - last_resync_));
        }
        auto item = events_.try_recv();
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
                    // A job result among the lost items is answered by its
                    // failure event: the snapshot does not carry results.
                    std::vector<EventText> failures =
                        lost_job_failures(*app_.job_results, item.error().first_lost, item.error().lagged);
                    for (EventText& failed : failures) {
                        if (co_await forward_event(std::move(failed)) == Poll::Leave) co_return Poll::Leave;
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

    asio::awaitable<Poll> forward_event(EventText text) {
        switch (route_event(*text, id_text_, binary_meters_)) {
            case EventRoute::Drop: co_return Poll::Handled;
            case EventRoute::Offer:
                (void)out_.try_send(error_code{}, OutMsg{.text = true, .data = std::move(text), .bin = nullptr});
                co_return Poll::Handled;
            case EventRoute::Deliver: {
                OutMsg msg{.text = true, .data = std::move(text), .bin = nullptr};
                auto [ec] = co_await out_.async_send(error_code{}, std::move(msg), use_tuple);
                co_return ec ? Poll::Leave : Poll::Handled;
            }
        }
        co_return Poll::Handled;
    }

    // A job's frames go into the client's queue before its completion event
    // (`item`, which also keeps `result` alive). The frames do not wait for
    // room: a client whose queue is full is far behind, and it is sent the
    // job's failure event in place of the completion event.
    asio::awaitable<Poll> forward_job_result(EventText item, const JobResult* result) {
        if (writer_done_) co_return Poll::Leave;
        if (route_event(*item, id_text_, binary_meters_) == EventRoute::Drop) co_return Poll::Handled;
        for (const BinaryFrame& frame : result->frames) {
            if (!frame) continue;
            if (!out_.try_send(error_code{}, OutMsg{.text = false, .data = {}, .bin = frame})) {
                ws_session_log().warn(
                    "WS client {}: a job's result frame could not be queued ({} messages waiting) — sending the "
                    "job's failure event instead of its completion",
                    id_text_, kOutgoingCapacity);
                co_return co_await forward_event(result->failed);
            }
        }
        co_return co_await forward_event(std::move(item));
    }

    asio::awaitable<Poll> resync(std::chrono::steady_clock::time_point now) {
        ws_session_log().warn("WS client {} lagged {} event(s) — resynchronizing with a full snapshot", id_text_,
                   lagged_events_);
        lagged_events_ = 0;
        resync_wanted_ = false;
        resync_queued_ = true;
        resynced_once_ = true;
        last_resync_ = now;
        OutMsg msg{.text = true, .data = make_event_text(snapshot_event_text(app_)), .bin = nullptr, .resync = true};
        auto [ec] = co_await out_.async_send(error_code{}, std::move(msg), use_tuple);
        co_return ec ? Poll::Leave : Poll::Handled;
    }

    // Rings the doorbell once the interval allows the next resync.
    void arm_resync_timer(std::chrono::steady_clock::duration delay) {
        if (resync_timer_armed_) return;
        resync_timer_armed_ = true;
        asio::co_spawn(
            ws_.get_executor(),
            [self = shared_from_this(), delay]() -> asio::awaitable<void> {
                asio::steady_timer timer(self->ws_.get_executor(), delay);
                co_await timer.async_wait(use_tuple);
                self->resync_timer_armed_ = false;
                ring(self->bell_);
            },
            asio::detached);
    }

    asio::awaitable<Poll> poll_binary() {
        auto item = binary_.try_recv();
        if (!item) {
            switch (item.error().kind) {
                case core::BroadcastError::Empty: co_return Poll::Nothing;
                case core::BroadcastError::Lagged: co_return Poll::Handled;
                case core::BroadcastError::Closed: co_return Poll::Leave;
            }
            co_return Poll::Nothing;
        }
        if (!*item) co_return Poll::Handled;
        OutMsg msg{.text = false, .data = {}, .bin = std::move(*item)};
        auto [ec] = co_await out_.async_send(error_code{}, std::move(msg), use_tuple);
        co_return ec ? Poll::Leave : Poll::Handled;
    }

    Poll poll_meters() {
        // While binary meters are off this receiver is not read at all.
        if (!binary_meters_) return Poll::Nothing;
        auto item = meters_.try_recv();
        if (!item) {
            switch (item.error().kind) {
                case core::BroadcastError::Empty: return Poll::Nothing;
                case core::BroadcastError::Lagged: return Poll::Handled;
                case core::BroadcastError::Closed: return Poll::Leave;
            }
            return Poll::Nothing;
        }
        if (*item) (void)out_.try_send(error_code{}, OutMsg{.text = false, .data = {}, .bin = std::move(*item)});
        return Poll::Handled;
    }

    asio::awaitable<void> leave() {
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

    void close_chain_quietly() noexcept {
        try {
            if (chain_) chain_->close();
        } catch (...) {  // nothing more can be done for frames that never ran
        }
    }

    // Steps 3-10 of the leave: none of them can stop the ones after it.
    void release_client() noexcept {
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

    WsStream ws_;
    AppState app_;
    SessionLimits limits_;
    std::shared_ptr<InboundMeter> meter_;
    ClientId id_;
    std::string id_text_;
    std::shared_ptr<Bell> bell_;
    // Other threads ring here (none: they ring bell_ directly); the
    // connection thread reads the ring through ring_reader_.
    std::shared_ptr<ThreadRing> thread_ring_;
    asio::posix::stream_descriptor ring_reader_{ws_.get_executor()};

    std::deque<InFrame> inbound_;
    bool inbound_done_ = false;
    bool reader_waiting_ = false;
    asio::experimental::channel<void(error_code)> reader_space_;

    OutQueue out_;
    bool writer_done_ = false;
    bool stopping_ = false;
    std::atomic<std::size_t> bytes_read_{0};  // every inbound frame's cost, for the heap release on leave

    EventReceiver events_;
    // Events addressed to others that arrived without a wake since the
    // receiver was last found empty.
    std::shared_ptr<std::atomic<std::size_t>> unwoken_ = std::make_shared<std::atomic<std::size_t>>(0);
    // Lag recovery: events lost since the last snapshot, and whether one is
    // wanted, queued (until written) or held back by the interval.
    std::uint64_t lagged_events_ = 0;
    bool resync_wanted_ = false;
    bool resync_queued_ = false;
    bool resynced_once_ = false;
    bool resync_timer_armed_ = false;
    std::chrono::steady_clock::time_point last_resync_{};
    BinaryFrameReceiver binary_;
    BinaryFrameReceiver meters_;
    bool binary_meters_ = false;

    std::shared_ptr<FrameChain> chain_;
    std::minstd_rand rng_;
};

}  // namespace

asio::awaitable<void> run_ws_session(WsStream ws, AppState app, SessionLimits limits) {
    auto session = std::make_shared<Session>(std::move(ws), std::move(app), std::move(limits));
    co_await session->run();
}

// ---- /viz ------------------------------------------------------------------
//
// The /viz session: each client gets the newest visualisation frame whenever
// one arrived since its last send. There is no queue: while a send waits on
// a slow client newer frames replace older ones in the latest-value channel,
// and the next send carries only the newest.
//
// The session loop, its socket reader and its writes run on the
// connection's strand; the publishing thread only rings the doorbell.
namespace {

struct VizSession {
    explicit VizSession(WsStream socket) : ws(std::move(socket)), bell(std::make_shared<Bell>(ws.get_executor(), 1)) {}
    WsStream ws;
    std::shared_ptr<Bell> bell;
    bool client_gone = false;
};

// Counts one /viz session in the readers the visualisation pump looks at,
// for the session's life.
class VizReaderCount {
public:
    explicit VizReaderCount(std::shared_ptr<std::atomic<std::uint32_t>> count) : count_(std::move(count)) {}
    ~VizReaderCount() {
        if (count_ && joined_) count_->fetch_sub(1, std::memory_order_acq_rel);
    }
    VizReaderCount(const VizReaderCount&) = delete;
    VizReaderCount& operator=(const VizReaderCount&) = delete;

    // True while no session is counted (no frames are handed on).
    [[nodiscard]] bool none() const { return count_ && count_->load(std::memory_order_acquire) == 0; }
    // Counts the session and wakes the visualisation pump that sleeps while
    // nobody reads.
    void join() {
        if (!count_) return;
        count_->fetch_add(1, std::memory_order_acq_rel);
        count_->notify_all();
        joined_ = true;
    }

private:
    std::shared_ptr<std::atomic<std::uint32_t>> count_;
    bool joined_ = false;
};

// Reads and drops everything the client sends until Close or the end of the
// stream (a read error that the layer cannot recover from ends it too).
asio::awaitable<void> drain_client(std::shared_ptr<VizSession> s) {
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await s->ws.async_read(buffer, use_tuple);
        if (ec) break;
    }
    s->client_gone = true;
    ring(s->bell);
}

}  // namespace

asio::awaitable<void> run_viz_session(WsStream ws, AppState app, SessionLimits limits) {
    auto s = std::make_shared<VizSession>(std::move(ws));
    // A copy of the template counts as a reader from now on; it starts at
    // the template's version, so a frame published since start-up is new.
    VizReceiver frames;
    {
        std::lock_guard lock(app.viz_rx->mutex);
        frames = app.viz_rx->value;
    }
    frames.set_waker([bell = s->bell] { ring(bell); });
    // While no session read, no frames were handed on, so the newest one may
    // be from long ago: the first reader waits for the next frame the audio
    // side builds (within 16 ms). The old frame is marked seen before the
    // count wakes the pump, so no newer frame can be marked with it.
    VizReaderCount counted(std::move(limits.viz_readers));
    if (counted.none()) (void)frames.borrow();
    counted.join();
    s->ws.binary(true);
    asio::co_spawn(s->ws.get_executor(), drain_client(s), asio::detached);

    while (!s->client_gone) {
        if (frames.has_changed()) {
            const VizFrameBytes frame = frames.borrow();
            auto [ec, n] = co_await s->ws.async_write(asio::buffer(frame), use_tuple);
            if (ec) break;
            continue;
        }
        co_await s->bell->async_receive(use_tuple);
    }
    frames.set_waker({});
    frames = VizReceiver{};
    error_code ec;
    beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s->ws).socket().close(ec);
}

}  // namespace kv::server::net
