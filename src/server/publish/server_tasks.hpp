// The control server's periodic publishers, started once by the server
// start-up; each runs as long as the process does.
#pragma once

#include "server/context/app_state.hpp"

namespace boost::asio {
class io_context;
}

namespace kv::server {

// Starts the meter publisher (16 ms, a tick of the tick runtime's grid), the three
// analysis-tap publishers (33 ms, one timer on the tick runtime), the
// monitor excursion reports (50 ms, on the tick runtime) and the
// sweep of abandoned asset uploads (30 s, on `io`). Each task gets its own copy of
// what it uses. Returns at once.
void start_server_publishers(boost::asio::io_context& io, const AppState& app);

}  // namespace kv::server
