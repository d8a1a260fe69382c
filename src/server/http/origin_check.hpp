// Who may act on the engine's loopback port: the origin and token check that
// every route runs before it has any effect, and the reading of the extra
// trusted origins from the environment. Pure functions over plain strings;
// no I/O, no locks, callable from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::server {

// Request parts the check looks at. `origin` is the first Origin header as
// received (absent when the request has none); `query` maps each query
// parameter to its decoded value (the last one wins on repeats).
struct RequestCredentials {
    std::optional<std::string_view> origin;
    const std::map<std::string, std::string>* query = nullptr;
};

// True when the request is admitted. An empty `token` switches the token
// requirement off; unknown web origins are refused either way. The token is
// compared in constant time so its bytes cannot be probed by timing.
[[nodiscard]] bool check_origin_and_token(std::string_view token,
                                          const std::vector<std::string>& extra_origins,
                                          const RequestCredentials& request);

// KV_ENGINE_EXTRA_ORIGINS split at ",", each piece trimmed, empty ones
// dropped, kept byte for byte in their order.
[[nodiscard]] std::vector<std::string> parse_extra_origins(std::string_view value);

// Equal length and bytes, in time that depends only on the lengths.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kv::server
