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
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "server/context/app_state.hpp"
#include "server/context/client_id.hpp"
#include "server/context/job_results.hpp"
#include "server/http/net.hpp"
#include "server/http/snapshot_share.hpp"
#include "server/http/ws_doorbell.hpp"
#include "server/http/ws_frame_chain.hpp"
#include "server/http/ws_inbound.hpp"

namespace kv::server::net::ws {

constexpr std::size_t kOutgoingCapacity = 512;
// Events addressed to other clients that may wait unread before the session
// is woken anyway; far below any event broadcast's capacity. Passing them
// over costs the session next to nothing (they are skipped in the broadcast
// by their address), but each wake from another thread costs a descriptor
// write and a reactor round: with a handful of busy clients the limit is
// reached between one session's own replies only now and then.
constexpr std::size_t kUnwokenEventLimit = 32;

struct OutMsg {
    bool text = true;
    EventText data;       // text frames
    BinaryFrame bin;      // binary frames
    bool resync = false;  // the snapshot that replaces lost events

    [[nodiscard]] std::size_t bytes() const noexcept {
        if (text) return data ? data->size() : 0;
        return bin ? bin->size() : 0;
    }
};

using OutQueue = asio::experimental::channel<void(error_code, OutMsg)>;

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
          rng_(static_cast<std::uint32_t>(id_.bytes[0] | (id_.bytes[1] << 8) | (id_.bytes[2] << 16))) {
        if (!limits_.snapshots) limits_.snapshots = std::make_shared<SnapshotShare>(app_, limits_.blocking, nullptr);
    }

    asio::awaitable<void> run();

private:
    // What the broadcasts' senders call to wake this session: from the
    // connection's own thread (a reply to this client's own command, or to a
    // neighbour's on the same runtime) the loop's mark or bell; from any
    // other thread the eventfd ring with its relay when one can be opened,
    // else the bell itself.
    std::function<void()> other_threads_waker(const std::shared_ptr<Session>& self);

    // A wake from the connection's own thread (see wake_loop).
    void wake_here() { wake_loop(*mark_, bell_); }

    // Passes the other threads' rings on to the session's bell, on the
    // connection's thread. Ends with the session (the leave cancels it).
    static asio::awaitable<void> relay_rings(std::shared_ptr<Session> s);

    static asio::awaitable<void> reader(std::shared_ptr<Session> s);

    static asio::awaitable<void> writer(std::shared_ptr<Session> s);

    asio::awaitable<void> main_loop();

    asio::awaitable<Poll> poll_source(int source);

    asio::awaitable<Poll> poll_inbound();

    void set_binary_meters(bool enabled);

    // Queues a message without waiting; false when the queue is full.
    bool offer_out(OutMsg msg);

    // Queues a message, waiting for room; false once the writer is gone.
    asio::awaitable<bool> queue_out(OutMsg msg);

    // Whether the messages waiting for the writer reach the session's
    // outgoing budget: the broadcasts are then left unread.
    [[nodiscard]] bool outgoing_full() const noexcept {
        return queued_out_bytes_ >= limits_.session_outgoing_bytes;
    }

    asio::awaitable<Poll> poll_events();

    asio::awaitable<Poll> forward_event(EventText text);

    // A job's frames go into the client's queue before its completion event
    // (`item`, which also keeps `result` alive). The frames do not wait for
    // room: a client whose queue is full is far behind, and it is sent the
    // job's failure event in place of the completion event.
    asio::awaitable<Poll> forward_job_result(EventText item, const JobResult* result);

    // Asks for the snapshot that replaces the lost events; it is queued
    // once there (at once when a text that covers this session is at hand).
    asio::awaitable<Poll> resync(std::chrono::steady_clock::time_point now);

    asio::awaitable<Poll> queue_resync();

    // Rings the doorbell once the interval allows the next resync.
    void arm_resync_timer(std::chrono::steady_clock::duration delay);

    asio::awaitable<Poll> poll_binary();

    Poll poll_meters();

    asio::awaitable<void> leave();

    void close_chain_quietly() noexcept;

    // Steps 3-10 of the leave: none of them can stop the ones after it.
    void release_client() noexcept;

    WsStream ws_;
    AppState app_;
    SessionLimits limits_;
    std::shared_ptr<InboundMeter> meter_;
    ClientId id_;
    std::string id_text_;
    std::shared_ptr<Bell> bell_;
    // Shared with the wakers, which may outlive the session; touched on the
    // connection's thread only.
    std::shared_ptr<LoopMark> mark_ = std::make_shared<LoopMark>();
    // Other threads ring here (none: they ring bell_ directly); the
    // connection thread reads the ring through ring_reader_.
    std::shared_ptr<ThreadRing> thread_ring_;
    asio::posix::stream_descriptor ring_reader_{ws_.get_executor()};

    std::deque<InFrame> inbound_;
    bool inbound_done_ = false;
    bool reader_waiting_ = false;
    asio::experimental::channel<void(error_code)> reader_space_;

    OutQueue out_;
    std::size_t queued_out_bytes_ = 0;  // in out_ or being written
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
    // The snapshot asked for and not yet there: no event is read meanwhile,
    // so the text covers every event this session will not read.
    std::shared_ptr<SnapshotWait> resync_wait_;
    std::chrono::steady_clock::time_point last_resync_{};
    BinaryFrameReceiver binary_;
    BinaryFrameReceiver meters_;
    bool binary_meters_ = false;

    std::shared_ptr<FrameChain> chain_;
    std::minstd_rand rng_;
};

}  // namespace kv::server::net::ws
