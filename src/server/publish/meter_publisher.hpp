// The meter publisher: every 16 ms it copies the audio thread's meter table
// out of ObserverState, names its rows with the strip ids and sends
// "METERS" as a JSON event to clients in the default mode and as a binary
// meter frame to clients that asked for binary meters. It builds only the
// forms somebody wants, nothing while no client is connected, and thins to
// one message every 30 ticks while every track is silent.
//
// Binary meter frame (little-endian): u8 0xA5, u32 frame_seq, u16 rows,
// then per row u16 id length, id bytes, nine f32 (peak_l, peak_r, rms_l,
// rms_r, post_peak_l, post_peak_r, post_rms_l, post_rms_r, lufs_i), u8 NF,
// NF f32 fx_gr, u8 NA, NA f32 ag_trim. Lengths are capped at their fields.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/observer/observer_state.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

inline constexpr std::uint8_t kMeterFrameKind = 0xA5;
inline constexpr unsigned kMeterCopyAttempts = 8;
inline constexpr std::uint64_t kQuietSendEvery = 30;
inline constexpr float kLoudLevel = 1e-4F;

struct MeterRow {
    std::string track_id;
    std::array<float, core::kMeterValues> values{};  // peak_l .. lufs_i
    std::vector<float> fx_gr;
    std::vector<float> ag_trim;
};

// The task's state from tick to tick; reused buffers, never reset.
struct MeterPublisher {
    std::vector<float> table;
    std::vector<std::string> ids;
    std::optional<std::uint64_t> ids_generation;
    std::vector<MeterRow> rows;
    std::uint64_t quiet_ticks = 0;
    bool was_quiet = false;
    std::uint32_t frame_seq = 0;
};

// What one tick sends; each form only when someone wants it.
struct MeterOutput {
    std::optional<std::vector<std::uint8_t>> binary;
    std::optional<std::string> json;
};

// One tick with the client counts read once: nullopt when nothing is sent
// (no client, a busy table, or a thinned silent tick). Any non-real-time
// thread; allocates only while its buffers grow.
[[nodiscard]] std::optional<MeterOutput> meter_tick(MeterPublisher& state, core::ObserverState& observer,
                                                    std::uint64_t json_clients, std::uint64_t binary_clients);

// The two forms of the rows.
[[nodiscard]] std::vector<std::uint8_t> encode_meter_frame(std::uint32_t frame_seq, const std::vector<MeterRow>& rows);
[[nodiscard]] std::string meters_event_json(const std::vector<MeterRow>& rows);

// One tick against the shared context: reads the counts, sends on the
// event broadcast and the binary-meter broadcast.
void run_meter_tick(MeterPublisher& state, const AppState& app);

}  // namespace kv::server
