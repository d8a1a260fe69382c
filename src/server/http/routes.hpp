// What the plain HTTP routes do, apart from the HTTP machinery: the /health
// report, the /panic stop and release of the native output, the /shutdown
// request, and the "engine.pid" record the port reclaim reads. /panic and
// /shutdown wait for the audio thread's stop acknowledgement (at most about
// 100 ms), so the server runs them on its blocking pool; /health never
// waits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"

namespace kv::server {

// The /health object as compact JSON. `origin_ok` is the check's outcome;
// `now_ms` the engine clock. Takes no lock.
[[nodiscard]] std::string health_body(const AppState& app, bool origin_ok, double now_ms,
                                      std::uint32_t pid);

// POST /panic after the check passed: pauses the transport and announces
// it, releases a native-output claim (announcing it) and returns the reply
// body {"ok":true,"released_output":…}. Blocks up to the stop
// acknowledgement time-out.
[[nodiscard]] std::string panic_route(const AppState& app);

// POST /shutdown after the check passed: announces "ENGINE_SHUTTING_DOWN",
// pauses the transport without announcing it, raises the shutdown signal
// and returns {"ok":true}. Blocks up to the stop acknowledgement time-out.
[[nodiscard]] std::string shutdown_route(const AppState& app);

// "engine.pid" content: trimmed, an optional single "+", decimal digits, at
// most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_engine_pid(std::string_view text);

// Writes `pid` in decimal, no line end, to <dir>/engine.pid (creating the
// folder). Failures are ignored: only a later reclaim is affected.
void write_engine_pid(const std::filesystem::path& dir, std::uint32_t pid);

// Reads and parses <dir>/engine.pid.
[[nodiscard]] std::optional<std::uint32_t> read_engine_pid(const std::filesystem::path& dir);

}  // namespace kv::server
