// The Asio side of the server's networking types, without Beast: for the
// units that run a session's tasks (its doorbell, its command chain) but
// touch no HTTP or WebSocket stream. net.hpp adds the Beast streams.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/context/task_failure.hpp"

namespace kv::server::net {

namespace asio = boost::asio;

class SnapshotShare;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using server::log_task_failure;

// What one /ws session may hold of its client's frames and where its chained
// commands run.
struct SessionLimits {
    // Bytes of frames read but not yet handled, counted across the read-ahead
    // and the command chain; the socket reader pauses above either budget.
    std::size_t session_inbound_bytes = 64U << 20;
    std::size_t process_inbound_bytes = 512U << 20;
    // The process-wide count, shared by every session of one server.
    std::shared_ptr<std::atomic<std::size_t>> process_inbound =
        std::make_shared<std::atomic<std::size_t>>(0);
    // The blocking pool the ordered command chains send what may block to.
    asio::any_io_executor blocking;
    // The least time between two lag snapshots of one client.
    std::chrono::milliseconds resync_interval{1000};
    // Bytes of messages queued for the client but not yet written. Above
    // it the session takes nothing more from the event and binary
    // broadcasts, so a client that reads slowly falls behind them (and is
    // resynchronised) instead of holding their items in its queue.
    std::size_t session_outgoing_bytes = 32U << 20;
    // Where the sessions get their "SNAPSHOT" texts (snapshot_share.hpp),
    // one for all the sessions of a server; a session without one makes its
    // own.
    std::shared_ptr<SnapshotShare> snapshots;
    // Where the /viz sessions count themselves for the visualisation pump,
    // which hands frames on only while the count is not 0; none: frames come
    // whether anyone reads or not (tests).
    std::shared_ptr<std::atomic<std::uint32_t>> viz_readers;
};

}  // namespace kv::server::net
