// The ordered command chain of one /ws connection: its frames run one after
// another in arrival order, each where it may (in place, on the blocking
// pool, or on a thread of its own), while the connection goes on serving
// its socket.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "core/log/log.hpp"
#include "server/context/app_state.hpp"
#include "server/context/client_id.hpp"
#include "server/http/net_asio.hpp"
#include "server/http/session_rules.hpp"
#include "server/http/ws_doorbell.hpp"
#include "server/http/ws_inbound.hpp"

namespace kv::server::net::ws {

// A fast-path command is parsed on the connection's own thread; one larger
// than this is no note or trigger a client sends in earnest and takes the
// chain instead, off the runtime's threads.
constexpr std::size_t kFastPathMaxBytes = 64U << 10;

inline spdlog::logger& ws_session_log() { return core::logger(core::LogTarget::ServerRoutes); }

// Runs one command frame; a command that throws is logged and never stops
// the frames behind it.
void run_command(std::string_view text, const ClientId& client, const AppState& app);

// Where a text frame of the chain runs. A frame too large to be a command
// sent in earnest is read off the runtime's threads, whatever it names.
CommandPath path_of(const InboundRoute& route, std::size_t bytes);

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

    static void start(const std::shared_ptr<FrameChain>& self);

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
    asio::awaitable<void> wait_done();

private:
    static asio::awaitable<void> run(std::shared_ptr<FrameChain> self);

    // Runs one command on the blocking pool; `text` outlives the wait.
    asio::awaitable<void> run_on_pool(std::string_view text);

    // True once the command has run on a thread of its own; false when none
    // could be started (nothing has run then).
    asio::awaitable<bool> run_on_own_thread(std::shared_ptr<const std::string> text);

    // Binary frames are pieces of asset uploads, applied in their place in
    // the connection's order, on the pool: they write files.
    asio::awaitable<void> run_binary(std::string data);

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

}  // namespace kv::server::net::ws
