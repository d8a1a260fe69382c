// Room measurements, server side: the claim that reserves measuring for one
// client window, the start of a run with its checks, its release, and the
// task that reports level and progress every 50 ms and hands the raw,
// sample-locked capture to every client when the sweep is done. The engine
// does not analyse the capture; the front end does.
//
// Every function here runs on a runtime worker (the dispatcher, a /ws
// session's leave) or on the run's own task thread; each takes the claim,
// the run slot and the session lock only briefly, never two at once, and
// never waits on a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "acoustics/sweep/measurement_sweep.hpp"
#include "core/acoustics/room_wire.hpp"
#include "server/context/app_state.hpp"
#include "server/context/client_id.hpp"

namespace kv::server {

inline constexpr double kMaxMeasurementSecs = 120.0;
inline constexpr std::uint16_t kMeasureCaptureTag = 0x01AB;

// What MEASURE_START asks for.
struct MeasurementRequest {
    std::uint32_t request_id = 0;
    core::MeasureSweep sweep{};
    std::uint32_t out_ch = 0;
    std::uint32_t mic_ch = 0;
    std::optional<std::uint32_t> ref_ch;
};

// MEASURE_CLAIM: `on` claims (answering "ready" or "denied" with a
// reason), false gives the claim back ("idle"; nothing when `client` does
// not hold it).
void claim_measurement(const AppState& app, const ClientId& client, bool on);

// MEASURE_START: refuses with MEASURE_FAILED, or installs the run on the
// audio thread, marks it playing, answers "running" and starts its task.
// Generates the sweep inline (up to 120 s of samples): a pool thread only.
void start_measurement(const AppState& app, const ClientId& client, const MeasurementRequest& request);

// MEASURE_ABORT: with `request_id` 0 or that of the run in the slot, marks
// the run aborted, releases it and answers "idle"; otherwise nothing. The
// claim stays.
void abort_measurement(const AppState& app, std::uint32_t request_id);

// Empties the run slot; when it held a run, tells the audio thread to drop
// it (general channel; a refusal is only counted). The run's memory goes
// with the last reference, never on the audio thread.
void release_measurement(const AppState& app);

// The leave of `client`'s /ws session: when it holds the claim, clears it,
// marks a present run aborted, releases it and updates the wanted input.
// Sends no event.
void release_measurement_claim_of(const AppState& app, const ClientId& client);

// MEASURE_STATE {state[, reason]} to every client.
void broadcast_measure_state(const EventSender& events, std::string_view state,
                             std::optional<std::string_view> reason = std::nullopt);

// WARN "measurement {} refused: {}" and MEASURE_FAILED {request_id, error}.
void refuse_measurement(const AppState& app, std::uint32_t request_id, std::string_view reason);

// The sweep settings of a request at the engine's rate, clamped.
[[nodiscard]] acoustics::SweepParams measurement_sweep_params(const core::MeasureSweep& sweep, double sample_rate);

// ---- the run's task --------------------------------------------------------

using MeasurementClock = std::chrono::steady_clock;

// One run's task: what it owns and its deadline (the signal's length plus
// 10 s after its start).
struct MeasurementTask {
    AppState app;
    acoustics::SweepParams sweep;  // clamped; echoed in MEASURE_RESULT
    std::uint32_t request_id = 0;
    std::shared_ptr<audio::MeasurementCapture> run;
    std::uint64_t signal_length = 0;
    MeasurementClock::time_point deadline{};
};

[[nodiscard]] MeasurementTask new_measurement_task(AppState app, const acoustics::SweepParams& sweep,
                                                   std::uint32_t request_id,
                                                   std::shared_ptr<audio::MeasurementCapture> run,
                                                   MeasurementClock::time_point now);

enum class MeasurementTickOutcome : std::uint8_t { Continue, Ended };

// One 50 ms tick at `now`: MEASURE_LEVEL while the run plays, the deadline
// failure, the finish once the audio thread is done; a run that is not its
// own slot's, or aborted, ends the task without an event.
MeasurementTickOutcome measurement_tick(MeasurementTask& task, MeasurementClock::time_point now);

// The binary capture frame: tag AB 01, channels, flags (bit 0 clipped,
// bit 1 starved blocks), request id, rate, frames, sweep frames, then the
// interleaved f32 samples, little-endian.
[[nodiscard]] std::vector<std::uint8_t> measurement_capture_frame(std::uint8_t channels, std::uint8_t flags,
                                                                  std::uint32_t request_id,
                                                                  std::uint32_t sample_rate,
                                                                  std::uint32_t sweep_frames,
                                                                  const std::vector<float>& samples);

// Runs the task on a thread of its own ("kv-measure"): the first tick at
// once, then every 50 ms, missed ticks skipped. False when no thread could
// be started.
[[nodiscard]] bool spawn_measurement_task(MeasurementTask task);

}  // namespace kv::server
