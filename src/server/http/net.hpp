// Networking types shared by the server's translation units. Include only
// from src/server/http/*.cpp: it pulls in Boost.Beast and Asio, which cost
// tens of seconds per file to compile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "server/context/app_state.hpp"
#include "server/context/task_failure.hpp"
#include "server/http/net_asio.hpp"

namespace kv::server::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

using WsStream = websocket::stream<beast::tcp_stream>;

// Runs one /ws client session from the completed upgrade to the end of the
// connection. Runs on the connection's strand.
asio::awaitable<void> run_ws_session(WsStream ws, AppState app, SessionLimits limits);

// Serves one /viz socket until the client leaves: the newest visualisation
// frame as one binary message whenever a new one arrived; whatever the
// client sends is ignored, its Close ends the session.
asio::awaitable<void> run_viz_session(WsStream ws, AppState app, SessionLimits limits);

}  // namespace kv::server::net
