// The event pump's diagnostics-and-load step: what the real-time side only
// counts (dropped events, refused commands, late blocks, missed deadlines)
// becomes one log line and one "ENGINE_DIAGNOSTIC" event per kind whenever
// its total grows; "ENGINE_LOAD" goes out every processing tick; sustained
// deadline misses raise the audio buffer size (at most three times); and a
// plug-in host thread that stops coming round its loop is reported once.
//
// The step itself is pump_diagnostics_and_load (event_pump.hpp); this
// header holds its state and the pure decisions it is built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::engine {

inline constexpr std::uint32_t kPdcBudgetSamples = 8192;
inline constexpr std::uint32_t kXrunStreakToRaise = 30;
inline constexpr std::uint32_t kRaiseCooldownTicks = 300;
inline constexpr std::uint32_t kMaxBufferRaises = 3;
inline constexpr std::uint32_t kMaxRaisedBufferSize = 4096;
inline constexpr std::uint64_t kPluginHostStallMs = 4000;
inline constexpr const char* kNoEditorOpen = "(no editor open)";

// The step's memory between ticks; everything starts at 0 / false, so
// totals counted before the first tick are reported on it as one delta.
struct DiagnosticsState {
    bool pdc_reported = false;
    std::uint64_t last_events_dropped = 0;
    std::uint64_t last_notes_unfollowed = 0;
    std::uint64_t last_rt_refused = 0;
    std::uint64_t last_instrument_overruns = 0;
    std::uint64_t last_lookahead_underruns = 0;
    std::uint64_t last_mixer_stalls = 0;
    std::uint64_t last_single_threaded = 0;
    std::uint32_t last_auto_bypassed = 0;
    std::uint64_t last_xruns = 0;
    std::uint64_t last_refused_commands = 0;
    std::uint32_t xrun_streak = 0;  // processing ticks in a row whose xrun total grew
    std::uint32_t cooldown = 0;     // processing ticks to wait after a raise
    std::uint32_t raise_attempts = 0;
    bool plugin_host_stalled = false;
};

// The growth of a running total since `last`, updating `last`; nothing
// when the total did not grow (a total that went down after the audio side
// restarted counting is ignored until it passes `last` again).
[[nodiscard]] std::optional<std::uint64_t> take_counter_delta(std::uint64_t total, std::uint64_t& last) noexcept;

// Decides, for a tick on which the xrun total grew, whether to try a raise;
// advances the streak and the cooldown.
[[nodiscard]] bool xrun_tick_wants_raise(DiagnosticsState& state) noexcept;
// Advances the streak and cooldown for a tick without new xruns.
void clean_tick(DiagnosticsState& state) noexcept;

// The buffer size a raise moves to, or nothing: the low-latency host (ASIO,
// JACK on Linux) owns its buffer size, and sizes below 16 or from 4096 on
// are left alone.
[[nodiscard]] std::optional<std::uint32_t> raised_buffer_size(const std::optional<std::string>& stream_host_id,
                                                              std::uint32_t buffer_size) noexcept;

// Whether the plug-in host thread counts as responsive at `now_ms`.
[[nodiscard]] bool plugin_host_responsive(bool idle, std::uint64_t heartbeat_ms, std::uint64_t grace_deadline_ms,
                                          std::uint64_t now_ms) noexcept;

// The "ENGINE_LOAD" event text, written directly: it goes out every 32 ms,
// and building it as a JSON value first cost the tick more than the rest of
// the step. The same text the event writer makes of the object.
[[nodiscard]] std::string engine_load_text(std::uint32_t callback_load, std::uint64_t xruns,
                                           std::uint32_t block_frames);

// The stalled log line with its two arguments filled in.
[[nodiscard]] std::string plugin_host_stalled_text(std::uint64_t stall_ms, std::string_view plugins);

}  // namespace kv::engine
