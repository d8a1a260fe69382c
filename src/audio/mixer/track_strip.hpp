// TrackStrip: the audio thread's processing unit for one track, bus or the
// master, and process_strip_rt, which runs one block of it: instrument (or
// the guarded instrument's finished block), input delay, mono, trim,
// capture, the effect chain and inserts, fader with pan, phase and
// mute/solo, meters and loudness. A strip touches only its own row, so the
// strips of one routing level may run on different threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "audio/mixer/insert_layout.hpp"
#include "audio/mixer/lookahead_protocol.hpp"
#include "dsp/gain/gain_ramp.hpp"
#include "dsp/loudness/loudness_meter.hpp"
#include "plugins/plugin_midi_queue.hpp"
#include "plugins/plugin_seams.hpp"

namespace kv::audio {

inline constexpr std::size_t kStripBlock = 4096;   // strip and bus buffers
inline constexpr std::size_t kRingLength = 8192;   // delay rings, a power of two
inline constexpr std::size_t kMaxRingDelay = kRingLength - 1;  // the compensation budget
inline constexpr double kMaxTimeOffsetMs = 50.0;
inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kCueBuses = 4;
inline constexpr std::uint8_t kAutoBypassStreak = 8;

// A stereo delay ring: the read happens before the write, so a delay of d
// returns the sample written d samples earlier.
struct DelayRing {
  std::vector<float> left;
  std::vector<float> right;
  std::size_t write = 0;
  std::size_t delay = 0;
};
[[nodiscard]] DelayRing new_delay_ring(std::size_t length = kRingLength);

// A track's input ring holds its time offset (at most kMaxTimeOffsetMs at
// `sample_rate`) on top of the full compensation budget, so neither cuts
// the other: the smallest power of two of at least both. A rate below 8000
// counts as 48000.
[[nodiscard]] std::size_t input_ring_length(double sample_rate) noexcept;

// The largest time offset in samples a strip's input ring holds besides the
// compensation budget (0 for a bus, which has no input ring).
[[nodiscard]] std::size_t time_offset_room(const DelayRing& input_ring) noexcept;

struct SendRecord {
  DelayRing ring;
  std::size_t target = kNoRow;
  float level = 0.0F;
  float pan = 0.0F;
  float current_left = 0.0F;
  float current_right = 0.0F;
  bool pre_fader = false;
};

// A routed auxiliary output of the strip's instrument.
struct MultiOutRoute {
  DelayRing ring;
  std::size_t target = kNoRow;
  std::uint32_t port = 1;
};

struct CueSend {
  float level = 0.0F;  // 0..1
  bool pre_fader = true;
  float pan = 0.0F;  // -1..1
};

// One hosted insert on the strip.
struct InsertSlot {
  std::string id;
  Owned<plugins::PluginInsert> instance;
  // The insert's identity (track and instance id), for the rendering marker.
  std::uint64_t identity = 0;
  bool bypassed = false;       // user or automatic bypass; excluded from latency
  bool auto_bypassed = false;  // processing skipped
  std::uint8_t overrun_streak = 0;
};

struct StripMeters {
  float peak_l = 0.0F, peak_r = 0.0F, rms_l = 0.0F, rms_r = 0.0F;
  float post_peak_l = 0.0F, post_peak_r = 0.0F, post_rms_l = 0.0F, post_rms_r = 0.0F;
  float lufs = -100.0F;
};

enum class GuardState : std::uint8_t { None = 0, Guarded = 1, ReleasePending = 2 };

struct TrackStrip {
  // sidechain
  bool has_sidechain = false;
  std::size_t sidechain_row = kNoRow;
  bool sidechain_present = false;

  std::string id;
  GuardKey key;  // the same id, shared with the lookahead worker

  std::vector<SendRecord> sends;
  // Effect chains come with the chain host; until one is installed the
  // chain step passes the block through unchanged.
  std::vector<Owned<FxChain>> chains;
  std::vector<InsertSlot> inserts;
  std::vector<MultiOutRoute> routes;
  std::array<CueSend, kCueBuses> cue_sends{};
  std::size_t cue_send_count = 0;
  std::array<float, kCueBuses * 2> cue_current{};  // left, right per bus

  // buffers, kStripBlock each
  std::vector<float> in_l, in_r;      // input / pre-fader
  std::vector<float> post_l, post_r;  // post-fader
  std::vector<float> sc_l, sc_r;      // sidechain input
  std::vector<float> par_l, par_r;    // parallel-branch copy
  std::vector<float> dry_l, dry_r;    // dry scratch of inserts with a mix or stereo mode
  std::vector<float> capture_l, capture_r;

  DelayRing input_ring;  // empty for buses and the master
  std::size_t alignment_delay = 0;
  DelayRing output_ring;
  std::size_t output_target = kNoRow;

  // The plug-in instrument's (and the inserts') notes of this block.
  plugins::PluginMidiQueue midi;

  std::uint64_t time_offset_samples = 0;
  Owned<InsertLayout> layout;  // none: inserts run in list order before the fader
  Owned<plugins::PluginInstrument> instrument;
  // Arrival stamp of the latest live note routed here; the hand-over to the
  // lookahead worker waits until it is old enough.
  double last_live_note_ms = -std::numeric_limits<double>::infinity();

  dsp::LoudnessMeter loudness{};

  // Analysis taps, mounted by the tap commands: the viz tap is fed while
  // the strip runs, the bass and harm taps by the block's tap walk.
  std::shared_ptr<VizTap> viz_tap;
  std::shared_ptr<AnalysisTap> bass_tap;
  std::shared_ptr<AnalysisTap> harm_tap;

  // targets
  float fader = 1.0F;
  float trim = 1.0F;
  float pan = 0.0F;
  // Whether an automation lane set the fader, pan or mute in force: a
  // mixer install carries those into the track's new strip, so a lane's
  // target never falls back to the stored setting until the lane's next
  // value comes.
  bool lane_fader = false, lane_pan = false, lane_mute = false;

  // lookahead guard
  Owned<GuardHandle> guard_link;
  GuardState guard_state = GuardState::None;
  bool guard_resync = false;
  bool discard_on_return = false;
  float hold_l = 0.0F, hold_r = 0.0F;
  std::uint32_t fade = 0;
  std::uint32_t guard_underruns = 0;
  std::uint32_t guarded_latency = 0;

  // per-block counters, read and reset after every block
  std::uint32_t auto_bypass_count = 0;
  std::uint32_t instrument_overruns = 0;
  std::uint32_t instrument_worst_pct = 0;

  // ramps
  dsp::GainRampValues current{};  // gain, left pan, right pan
  float current_trim = 1.0F;
  float current_listen = 0.0F;

  StripMeters meters{};

  bool mute = false, solo = false, solo_safe = false, phase_invert = false, mono = false, listen = false;
  bool input_monitored = false;
  bool bus = false;
  bool capture_input = false;
};

// Allocates every buffer; off the audio thread. `input_ring` is the length
// of a track's input ring (see input_ring_length).
[[nodiscard]] TrackStrip new_track_strip(std::string id, bool bus, std::size_t input_ring = kRingLength);

// A new time offset for the strip, clamped to its input ring's room for one
// (the ring is sized for the largest offset the server sends at the
// topology's rate, so the clamp only guards against a rate mismatch). The
// part of the ring the new delay reads before it is written again is
// cleared, so the change never replays audio from before it. Audio thread;
// allocates nothing.
void set_time_offset_rt(TrackStrip& s, std::uint64_t offset_samples) noexcept;

// Work that adds into a strip's input pair and belongs with the strip: run
// for a row just before the row's processing, on the thread that processes
// it (the row's clip reads).
struct StripFeed {
  const void* context = nullptr;
  void (*feed_rt)(const void* context, std::size_t row) noexcept = nullptr;
};

// The per-block values every strip of the block shares.
struct StripBlock {
  std::uint32_t frames = 0;  // at most kStripBlock
  float sample_rate = 48000.0F;
  float coef = 0.0F;  // 5 ms one-pole coefficient
  bool any_solo = false;
  const plugins::PluginTransport* transport = nullptr;
  const StripFeed* feed = nullptr;  // run by process_strips_rt; none: the inputs are complete
};

// The 5 ms smoothing coefficient at a rate.
[[nodiscard]] float strip_smoothing_coef(float sample_rate) noexcept;
// Balance law: left = 1 - p for p > 0, right = 1 + p for p < 0.
[[nodiscard]] dsp::GainRampValues pan_gains(float pan) noexcept;
// The fader's gain target: 0 when muted or solo-muted or when the fader is
// not above 0 (it never inverts or boosts), sign flipped by
// phase invert.
[[nodiscard]] float fader_gain_target(const TrackStrip& strip, bool any_solo) noexcept;

// One block of the strip; returns its integrated loudness. Audio callback or
// mixer worker; no allocation, lock or wait.
float process_strip_rt(TrackStrip& strip, const StripBlock& block) noexcept;

// One insert (insert_slot.cpp) with its wet mix (below 1: blended with the
// dry signal) and stereo mode, and the overrun watch: 8 consecutive blocks
// over the block budget bypass it for good (until the user clears the
// bypass); a block the insert excuses (its editor held it up) is left out
// of the count.
struct InsertRun {
  float mix = 1.0F;
  SlotStereoMode mode = SlotStereoMode::Normal;
  float* dry_l = nullptr;  // scratch of at least `frames`
  float* dry_r = nullptr;
};
void process_insert_slot_rt(InsertSlot& slot, float* left, float* right, std::uint32_t frames,
                            const InsertRun& run, double budget_secs, std::uint32_t& auto_bypass_count) noexcept;

// Blocks in which a render (armed or capturing) met an insert switched off
// for overrunning its budget and passed it dry: a render that sees this
// count move cannot be exact. Process-wide, read on the audio thread.
[[nodiscard]] std::uint64_t switched_off_render_blocks() noexcept;

// Slot rows from the layout's references (first insert with that id, else
// -1), slot mix 1 and mode normal; clears resolve-pending. The per-slot mix
// and mode stored in the chain's parameters apply once the chain host
// exists.
void resolve_insert_layout(InsertLayout& layout, const std::vector<InsertSlot>& inserts) noexcept;

// The guarded instrument's step: request the next block, play the newest
// finished one of the right length, or fade the held sample out.
void run_guarded_instrument_rt(TrackStrip& strip, const StripBlock& block) noexcept;

}  // namespace kv::audio
