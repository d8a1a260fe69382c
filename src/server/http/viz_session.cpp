// The /viz session: each client gets the newest visualisation frame whenever
// one arrived since its last send. There is no queue: while a send waits on
// a slow client newer frames replace older ones in the latest-value channel,
// and the next send carries only the newest.
//
// The session loop, its socket reader and its writes run on the
// connection's strand; the publishing thread only rings the doorbell.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "server/context/app_state.hpp"
#include "server/http/net.hpp"
#include "server/http/ws_doorbell.hpp"

namespace kv::server::net {
namespace {

struct VizSession {
    explicit VizSession(WsStream socket) : ws(std::move(socket)), bell(std::make_shared<ws::Bell>(ws.get_executor(), 1)) {}
    WsStream ws;
    std::shared_ptr<ws::Bell> bell;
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
    ws::ring(s->bell);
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
    frames.set_waker([bell = s->bell] { ws::ring(bell); });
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
    boost::system::error_code ec;
    beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s->ws).socket().close(ec);
}

}  // namespace kv::server::net
