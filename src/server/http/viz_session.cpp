// The /viz session: each client gets the newest visualisation frame whenever
// one arrived since its last send. There is no queue: while a send waits on
// a slow client newer frames replace older ones in the latest-value channel,
// and the next send carries only the newest.
//
// The session loop, its socket reader and its writes run on the
// connection's strand; the publishing thread only rings the doorbell.
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "server/http/net.hpp"

namespace kv::server::net {
namespace {

using boost::system::error_code;
using Bell = asio::experimental::concurrent_channel<void(error_code)>;

struct VizSession {
    explicit VizSession(WsStream socket) : ws(std::move(socket)), bell(std::make_shared<Bell>(ws.get_executor(), 1)) {}
    WsStream ws;
    std::shared_ptr<Bell> bell;
    bool client_gone = false;
};

void ring(const std::shared_ptr<Bell>& bell) { (void)bell->try_send(error_code{}); }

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

asio::awaitable<void> run_viz_session(WsStream ws, AppState app) {
    auto s = std::make_shared<VizSession>(std::move(ws));
    // A copy of the template counts as a reader from now on; it starts at
    // the template's version, so a frame published since start-up is new.
    VizReceiver frames;
    {
        std::lock_guard lock(app.viz_rx->mutex);
        frames = app.viz_rx->value;
    }
    frames.set_waker([bell = s->bell] { ring(bell); });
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
