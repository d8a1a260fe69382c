// MixerTopology: the compiled, self-contained routing the audio thread mixes
// from, and build_mixer_topology, which compiles it from the session's
// tracks off the audio thread: one strip per track (VCA tracks only scale
// their targets), buses ordered after their sources, every signal flowing
// from a lower row to a higher one, routing levels, and every buffer and
// ring the audio thread will use. Installed whole by pointer swap.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixer/rt_worker_pool.hpp"
#include "audio/mixer/track_strip.hpp"
#include "core/session/records.hpp"

namespace kv::audio {

struct MixerPools;

inline constexpr std::size_t kLevelSlots = 16;
inline constexpr std::string_view kMasterRowId = "__master__";

// One send or main output of a routing level, as the summing adds it.
enum class SumKind : std::uint8_t { PreSend, PostSend, Output };
struct SumContribution {
  std::uint32_t source = 0;  // row
  std::uint32_t target = 0;  // row
  std::uint32_t index = 0;   // the send's index
  SumKind kind = SumKind::Output;
};

// A piece of one level's summing for one worker: the contributions
// [begin, end) into one target, over frames [first_frame, end_frame), or
// the whole block through the rings when `whole`.
struct SumItem {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t first_frame = 0;
  std::uint32_t end_frame = 0;
  bool whole = false;
};

// A target whose additions hold no state this block is cut into at most
// this many frame ranges.
inline constexpr std::size_t kMaxSumChunks = 16;

// A level summed in stages: at most this many (one per thread of the pool).
inline constexpr std::size_t kMaxSumStages = 64;

// The staged form of a level's summing (see level_sum_stages.hpp): a grid
// of cells, stage p by chunk c of frames; cell (p, c) adds the
// contributions of the sources in rows [first_row[p], first_row[p + 1])
// over chunk c, after cell (p - 1, c) was added. Per stage, one flag per
// chunk: taken by a thread, and added.
struct LevelSumStages {
  struct alignas(64) Taken {
    std::atomic<std::uint32_t> bits{0};
  };
  std::array<RtBaton, kMaxSumStages> done;
  std::array<Taken, kMaxSumStages> taken;
  std::array<std::uint32_t, kMaxSumStages + 1> first_row{};
  std::uint32_t count = 0;
  std::uint32_t frames = 0;
  std::uint32_t chunk_frames = 0;
  std::uint32_t chunks = 0;
};

// Scratch for summing one level on the pool, reserved at build so the
// audio thread never grows it.
struct LevelSumScratch {
  std::vector<SumContribution> collected;   // in the serial order
  std::vector<SumContribution> grouped;     // by target, the serial order within
  std::vector<std::uint32_t> target_count;  // one per row
  std::vector<SumItem> items;
  std::unique_ptr<LevelSumStages> stages;   // made at build
};

struct MixerTopology {
  std::vector<TrackStrip> rows;        // strips in order, the master last
  std::vector<std::uint16_t> levels;   // one per row
  std::uint16_t max_level = 0;
  std::vector<std::uint32_t> level_index;  // reserved: one level's rows
  std::vector<std::uint32_t> own_latency;  // delay-compensation scratch, per row
  std::vector<std::uint32_t> path_latency;
  // Per row, the render entry's record of the block's clips the strip reads
  // itself (see split_clip_reads_rt).
  std::vector<std::uint32_t> clip_heads;
  LevelSumScratch sum_scratch;

  std::vector<float> listen_l, listen_r;
  std::array<std::vector<float>, kCueBuses> cue_l, cue_r;

  plugins::PluginTransport transport{};  // overwritten by the render entry each block

  std::map<std::string, std::size_t, std::less<>> id_map;  // every row, the master too
  std::size_t master_row = 0;

  // level scheduling (given by the render entry at installation)
  const MixerPools* pools = nullptr;
  std::array<double, kLevelSlots> level_avg_secs{};
  std::uint64_t stalled_fork_joins = 0;
  std::uint64_t demoted_levels = 0;
  std::uint16_t serial_countdown = 0;
  std::uint8_t miss_streak = 0;
  std::uint64_t parallel_dispatches = 0;

  std::uint32_t generation = 0;
  // The build set the master strip from the session's master fader; the
  // session then wins over the fader of the topology it replaces.
  bool master_fader_given = false;

  // delay compensation
  std::uint32_t widest_path = 0;        // W
  std::uint32_t largest_requested = 0;  // before clamping to the rings
  float dc_sample_rate = 48000.0F;
  std::uint32_t dc_frames = 0;
  bool dc_dirty = true;

  bool any_solo = false;
};

// What one strip row is built from (the master excepted).
struct StripSpec {
  struct Send {
    std::string target;
    float level = 0.0F;
    bool pre_fader = false;
    float pan = 0.0F;
  };
  struct Route {
    std::uint32_t port = 1;
    std::string target;
  };
  std::string id;
  std::vector<Send> sends;
  std::vector<Route> routes;
  std::vector<CueSend> cue_sends;
  std::optional<std::string> output;  // none: the master
  std::optional<std::string> sidechain;
  std::uint64_t time_offset_samples = 0;
  std::size_t input_ring = kRingLength;  // input_ring_length at the build's rate
  float fader = 1.0F;
  float trim = 1.0F;
  float pan = 0.0F;
  bool bus = false, mute = false, solo = false, solo_safe = false, phase_invert = false, mono = false,
       listen = false;
};

// What the build hands back besides the topology: the VCA offsets (track id
// → summed dB) and every track's resolved output, for the server's views.
struct MixerBuild {
  Owned<MixerTopology> topology;
  std::map<std::string, double> vca_offsets_db;
  std::map<std::string, std::optional<std::string>> outputs;
  std::vector<std::string> row_ids;  // meter row labels, "__master__" last
};

[[nodiscard]] bool is_bus_kind(std::string_view kind) noexcept;

// The strip descriptions in strip order. `sample_rate` below 8000 counts as
// 48000. Never fails: routing errors fall back to the master or drop the
// route.
[[nodiscard]] std::vector<StripSpec> build_strip_specs(std::span<const core::Track> tracks,
                                                       std::uint32_t sample_rate,
                                                       std::map<std::string, double>* vca_offsets_db = nullptr,
                                                       std::map<std::string, std::optional<std::string>>* outputs =
                                                           nullptr);

// Rows, routing and levels from the specs, every buffer allocated.
// `generation` tags the build. Off the audio thread.
[[nodiscard]] Owned<MixerTopology> assemble_topology(const std::vector<StripSpec>& specs,
                                                     std::uint32_t generation);

// Both steps, with the process-wide build counter. Off the audio thread;
// allocates.
[[nodiscard]] MixerBuild build_mixer_topology(std::span<const core::Track> tracks, std::uint32_t sample_rate);

// The row of a track id, or kNoRow. Any thread; no allocation.
[[nodiscard]] std::size_t row_of(const MixerTopology& topology, std::string_view id) noexcept;

}  // namespace kv::audio
