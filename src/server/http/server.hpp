// The control server: HTTP and WebSocket on the engine's loopback port. The
// routes are /health, /shutdown, /panic, /ws, /viz and /asset/:hash, with a
// permissive CORS layer over all of them; admission is decided by the origin
// and token check inside each route.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/util/result.hpp"
#include "server/context/app_state.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::server {

inline constexpr std::uint16_t kEnginePort = 44322;

// Bounds on what a client can make the server hold. Any local process (and,
// without a token, any web page) can connect, so every inbound layer has one.
struct ServerLimits {
    // A request's header must arrive within this time (also the idle time
    // allowed between keep-alive requests). Off once a socket is a WebSocket.
    std::chrono::milliseconds header_timeout{10'000};
    // Connections open at once, WebSockets included; more are closed at accept.
    std::size_t max_connections = 512;
    // No route takes a body: one up to this size (with a declared length) is
    // read and dropped; a larger one is not read and the connection closes.
    std::size_t body_discard_bytes = 64U << 10;
    // Inbound WebSocket frames read but not yet handled, per connection and
    // for the whole process; a connection's reader pauses above either.
    std::size_t session_inbound_bytes = 64U << 20;
    std::size_t process_inbound_bytes = 512U << 20;
    // A client that falls behind the event stream gets at most one full
    // snapshot per this interval; lags in between are answered by the next.
    std::chrono::milliseconds resync_interval{1000};
    // Messages queued for one client but not yet written, in bytes; above
    // it the client's session stops taking events and falls behind.
    std::size_t session_outgoing_bytes = 32U << 20;
    // Tests only (empty in the engine): runs where a snapshot text is
    // written (a new client's, or one shared by lagged clients), after the
    // session was copied and its lock released, so a test can hold that
    // writing while it looks at everything else.
    std::function<void()> before_snapshot_text;
};

struct ServerConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = kEnginePort;  // 0: any free port (tests)
    // Where "engine.pid" is written and read; empty: none is written.
    std::filesystem::path data_dir;
    // Reclaim the port from a wedged earlier engine when it is taken.
    bool reclaim = true;
    // Runtime worker threads; 0: one per logical processor.
    unsigned threads = 0;
    ServerLimits limits;
    // Where the /viz sessions count themselves; none: nobody waits for them.
    std::shared_ptr<std::atomic<std::uint32_t>> viz_readers;
};

// The engine's server stage: assembles AppState from the hand-over, reads
// KV_ENGINE_EXTRA_ORIGINS, binds 127.0.0.1:44322 (reclaiming it when it is
// held by a wedged engine), writes "engine.pid" and serves on `io` (the
// engine's runtime, run by its own worker threads) until the process ends.
// The listener closes as soon as shutdown is raised, so a new engine started
// meanwhile binds the port instead of deferring to one that is leaving.
// Blocks the calling thread meanwhile. When a healthy engine already serves
// the port it logs so and ends the process with exit code 0; any other
// failure to bind, or a failure while serving, is returned. `viz_readers`:
// where the /viz sessions count themselves for the visualisation pump (none:
// frames are handed on regardless).
[[nodiscard]] core::Status run_server(boost::asio::io_context& io, ServerInputs inputs,
                                      std::shared_ptr<std::atomic<std::uint32_t>> viz_readers = {});

// A server running in this process on its own threads (tests, benchmarks).
class ServerInstance {
public:
    ~ServerInstance();
    ServerInstance(const ServerInstance&) = delete;
    ServerInstance& operator=(const ServerInstance&) = delete;

    // Binds and starts serving. No port reclaim: a bind failure is returned.
    // Like the engine's server, it stops listening when the app's shutdown
    // signal is raised.
    [[nodiscard]] static core::Result<std::unique_ptr<ServerInstance>> start(AppState app,
                                                                              ServerConfig config);

    [[nodiscard]] std::uint16_t port() const;
    // Stops the runtime and joins its threads. Idempotent.
    void stop();

    struct Impl;

private:
    explicit ServerInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kv::server
