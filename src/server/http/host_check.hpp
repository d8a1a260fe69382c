// The Host header rule: the server answers only requests addressed to the
// loopback names. Without it a web page could rebind its own host name to
// 127.0.0.1 and reach the engine as a same-origin request (no Origin header).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::server {

// True when `host` (the Host header; nullopt when absent) names
// "127.0.0.1", "localhost" (any case) or "[::1]", with `port` or no port. A
// browser always sends the port it connected to unless it is the scheme's
// default, so a port-less loopback name cannot come from a page that reached
// this port. A request without a Host header is refused: every browser sends
// one.
[[nodiscard]] bool host_allowed(std::optional<std::string_view> host, std::uint16_t port);

}  // namespace kv::server
