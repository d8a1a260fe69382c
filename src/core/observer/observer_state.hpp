// ObserverState: the one record through which the real-time side tells the
// rest of the engine what it is doing (transport position, heartbeat, meters,
// synth-engine statistics, diagnostic totals, load) and through which other
// threads raise requests for the audio thread (stop, rebuild, suspend).
//
// One instance per process, created at start-up (new_observer_state) and
// shared by std::shared_ptr; it outlives every stream rebuild. The audio
// callback is the only writer of the fields marked "audio" and never blocks
// or allocates while writing them: blocks go through sequence locks,
// counters through atomic adds, words and flags through plain atomic stores.
// `device_status` is the only member behind a lock, taken only by
// non-real-time threads (lock order: the session's EngineState first, then
// this one).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/seqlock.hpp"
#include "core/observer/seq_table.hpp"
#include "core/session/control_room.hpp"

namespace kv::core {

// The transport as the latest block left it. Written once per block by the
// render entry under `ObserverState::transport`; readers (event pump
// "PLAYHEAD", stream rebuilds resuming the transport) copy it whole.
struct TransportBlock {  // trivial on purpose: value-initialise with {}
  double position_secs;
  double position_beats;
  double host_time_ms;       // engine clock at publication
  double output_latency_ms;  // device estimate + processing latency
  std::uint64_t engine_samples;  // total after this block's frames
  double bpm;                // 0 until the first block publishes a tempo
  std::uint64_t playing;     // 1 while the transport runs

  friend bool operator==(const TransportBlock&, const TransportBlock&) = default;
};

// The latest stream report or failure, kept until a reader takes it.
// After a failed attempt host_id and device are empty and error holds the
// failure text; after a success they name the host and output device.
// `answers_host_request`: the build that made it was the first to read a
// host switch the front end asked for, which is answered with the host
// taken even when it is the one already playing.
struct AudioStatus {
  std::string host_id;
  std::string device;
  std::optional<std::string> requested_host_id;
  std::optional<std::string> error;
  bool answers_host_request = false;
};

// Capacities and strides of the two tables, fixed by the creator.
struct ObserverLayout {
  std::uint64_t meter_row_capacity = 256;
  std::uint64_t fx_gr_len = 43;
  std::uint64_t ag_trim_len = 38;
  std::uint64_t meter_row_stride = 10 + 43 + 38;

  std::uint64_t synth_stats_row_capacity = 64;
  std::uint64_t synth_stats_row_stride = 28 + 10 + 17 + 3 + 8 + 8 + 8;
  // channels, mod_sources, lfo_phase, env_pos, fx_wet, fx_thru
  std::array<std::uint64_t, 6> synth_stats_block_len{10, 17, 3, 8, 8, 8};
  std::array<std::uint64_t, 6> synth_stats_block_offset{28, 38, 55, 58, 66, 74};
};

// Meter-row layout: floats 0..8 are peak_l, peak_r, rms_l, rms_r,
// post_peak_l, post_peak_r, post_rms_l, post_rms_r, lufs_i; float 9 holds
// the flags as an integer bit pattern; the optional blocks follow.
inline constexpr std::size_t kMeterValues = 9;
inline constexpr std::size_t kMeterFlagsIndex = 9;
inline constexpr std::uint32_t kMeterFlagFxGr = 1U << 0;
inline constexpr std::uint32_t kMeterFlagAgTrim = 1U << 1;

// Synth-engine row layout: floats 0..15 the track id (UTF-8, four bytes per
// float, little-endian), float 16 its byte length as an integer bit
// pattern, floats 17..27 voices, peak_l, peak_r, vca, limiter_gr, cpu, work,
// bend, pressure, slide, seq_step; the six blocks at their offsets.
inline constexpr std::size_t kSynthStatsIdLenIndex = 16;
inline constexpr std::size_t kSynthStatsScalarsIndex = 17;
inline constexpr std::size_t kSynthStatsFixedFloats = 28;

// The control-room parameters before any document was applied: monitor set 0
// on pair 0 at full level, the others unassigned, no cue routes, no
// talkback, external source or subwoofer, and the documents' default dims.
[[nodiscard]] ControlRoomParams control_room_startup_params() noexcept;

struct ObserverState {
  explicit ObserverState(const ObserverLayout& layout = ObserverLayout{});
  ObserverState(const ObserverState&) = delete;
  ObserverState& operator=(const ObserverState&) = delete;

  // ---- meter table (audio) ----
  SeqTable meter_rows;  // its sequence word is `meter_rows.sequence()`
  std::atomic<std::uint64_t> meter_row_count{0};
  const std::uint64_t meter_row_capacity;
  const std::uint64_t meter_row_stride;
  const std::uint64_t fx_gr_len;
  const std::uint64_t ag_trim_len;
  // Names of the meter rows: the strip ids in row order, "__master__" last.
  // Replaced whole by the topology build (store_meter_track_ids), which
  // then advances the generation; readers copy the list only when the
  // generation moved. Non-real-time threads only.
  std::mutex meter_track_ids_mutex;
  std::vector<std::string> meter_track_ids;  // guarded by meter_track_ids_mutex
  std::atomic<std::uint64_t> meter_ids_generation{0};

  // ---- synth-engine table (audio) ----
  SeqTable synth_stats_rows;
  std::atomic<std::uint64_t> synth_stats_row_count{0};
  const std::uint64_t synth_stats_row_capacity;
  const std::uint64_t synth_stats_row_stride;
  const std::array<std::uint64_t, 6> synth_stats_block_len;
  const std::array<std::uint64_t, 6> synth_stats_block_offset;

  // Shared with AudioCommandSenders: commands handed back because both
  // channels were full (or disconnected). Set by the creator.
  std::shared_ptr<std::atomic<std::uint64_t>> refused_commands;

  // ---- transport block (audio) ----
  SeqLock<TransportBlock> transport;
  std::atomic<std::uint64_t> engine_samples{0};  // frames rendered, total
  std::atomic<double> heartbeat_ms{0.0};         // engine clock at block start
  // Output streams started so far: a render that sees it move knows its
  // context (capture target, transport) was replaced under it.
  std::atomic<std::uint64_t> stream_starts{0};

  // ---- diagnostic totals (audio, atomic adds) ----
  std::atomic<std::uint64_t> instrument_events_dropped{0};
  // Note-ons past the records of sounding notes: their note-offs take the
  // ordinary way instead of following their taker.
  std::atomic<std::uint64_t> notes_unfollowed{0};
  std::atomic<std::uint64_t> rt_refused{0};
  std::atomic<std::uint64_t> mixer_stalls{0};
  std::atomic<std::uint64_t> mixer_single_threaded_blocks{0};
  std::atomic<std::uint64_t> instrument_overruns{0};
  std::atomic<std::uint64_t> lookahead_underruns{0};
  std::atomic<std::uint64_t> xruns{0};

  // ---- device status (non-real-time threads only, under its own lock) ----
  std::mutex device_status_mutex;
  std::optional<AudioStatus> device_status;  // guarded by device_status_mutex

  // ---- control room (written by the dispatcher, one writer at a time;
  // read once per block by the output stage) ----
  SeqLock<ControlRoomParams> control_room{control_room_startup_params()};
  std::atomic<float> cue_level{1.0F};                 // listen bus in the monitor, 0..1.5
  std::atomic<std::uint8_t> native_output_owned{0};   // 0 silences every output
  std::atomic<std::uint8_t> talkback_active{0};       // the talk switch

  // ---- words ----
  std::atomic<std::uint32_t> pdc_needed_samples{0};
  std::atomic<std::uint32_t> plugins_auto_bypassed{0};
  std::atomic<std::uint32_t> instrument_overrun_worst_pct{0};  // swap to 0 on read
  std::atomic<std::uint32_t> block_frames{0};
  std::atomic<std::uint32_t> callback_load{0};  // parts per million of a block
  std::atomic<std::uint32_t> monitor_excursion_peak_l{0};  // f32 bits, swap to 0
  std::atomic<std::uint32_t> monitor_excursion_peak_r{0};  // f32 bits, swap to 0
  std::atomic<std::uint32_t> asio_latency{0};
  // Suspensions ordered so far: streams built before one go even when a
  // claim lifted it before the audio thread looked at the flag.
  std::atomic<std::uint32_t> suspensions{0};
  // The transport's loop wraps so far, stored after the transport block
  // of the block they happened in.
  std::atomic<std::uint32_t> loop_wraps{0};
  // The transport's timeline passes so far (each loop wrap, Seek and Play
  // begins one), stored likewise.
  std::atomic<std::uint32_t> timeline_passes{0};

  // ---- flags (0 or 1) ----
  std::atomic<std::uint8_t> playing_flag{0};
  std::atomic<std::uint8_t> rebuild_requested{0};  // 2: taken by a build whose stream is starting
  std::atomic<std::uint8_t> streams_suspended{0};
  std::atomic<std::uint8_t> stop_requested{0};
  std::atomic<std::uint8_t> audio_stopped{0};
  std::atomic<std::uint8_t> ready{0};         // the output stream runs
  std::atomic<std::uint8_t> initializing{0};  // streams being built and started
  std::atomic<std::uint8_t> monitor_excursion_active{0};
  std::atomic<std::uint8_t> control_panel_requested{0};
  std::atomic<std::uint8_t> host_switch_requested{0};  // set by a host switch, taken by the next build
  // Stream starts the event pump has not yet handed to the schedule builder.
  std::atomic<std::uint8_t> stream_changed{0};
  // The running stream's block size, chosen by its driver, is now known:
  // the clients hear of it; the context plays on and needs nothing again.
  std::atomic<std::uint8_t> buffer_size_learned{0};
  std::atomic<std::uint8_t> render_armed{0};  // a render (export or bounce) holds the transport
  std::atomic<std::uint8_t> render_rest_owed{0};  // a render's rest of the instruments or chains is not done yet
};

// Creates the process's ObserverState with the given table layout and the
// shared refused-command counter (a fresh one when null). Start-up only.
[[nodiscard]] std::shared_ptr<ObserverState> new_observer_state(
    const ObserverLayout& layout = ObserverLayout{},
    std::shared_ptr<std::atomic<std::uint64_t>> refused_commands = nullptr);

// Reads the transport block; retries until it gets a consistent copy. Any
// thread; never blocks the writer.
[[nodiscard]] TransportBlock read_transport(const ObserverState& observer) noexcept;

// Replaces the meter row names and advances their generation
// (non-real-time threads only).
void store_meter_track_ids(ObserverState& observer, std::vector<std::string> ids);

// Replaces the device status (non-real-time threads only). An untaken
// status's error survives a replacement that has none, and so does its
// answered host switch.
void store_device_status(ObserverState& observer, AudioStatus status);
// Takes the device status out, leaving the slot empty (non-real-time only).
[[nodiscard]] std::optional<AudioStatus> take_device_status(ObserverState& observer);

// Atomic maximum on an unsigned word (compare-and-swap loop). Lock-free,
// real-time safe.
void raise_to_max(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept;

// Adds to a 64-bit total, saturating at the largest value. Real-time safe.
void add_saturating(std::atomic<std::uint64_t>& total, std::uint64_t amount) noexcept;

}  // namespace kv::core
