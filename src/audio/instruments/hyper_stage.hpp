// The render context's synth-engine instruments: installing one per track
// (AudioCommand::InstallHyperEngine), notes, parameter and expression
// writes, strip links, release-all and tempo, the block render with its
// economy and parallel governors, the frame-by-frame hand-over into the
// strips and the statistics rows.
//
// Audio thread; nothing here allocates or frees (replaced engines stay in
// the command for its retirement).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/observer_publish.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio {

struct RenderContext;

// Synth-engine instruments a render context holds at most.
inline constexpr std::size_t kHyperEngineSlots = 64;

// Load back-off of the engine stage, kept across blocks.
struct HyperGovernor {
  std::uint8_t economy_level = 0;
  std::uint32_t economy_high_blocks = 0;
  std::uint32_t economy_low_blocks = 0;
  std::uint32_t parallel_strikes = 0;
  std::uint32_t parallel_cooldown = 0;
};

// One step of the governors after a block whose engine stage took
// `stage_secs` of a block of `block_secs`; `parallel_allowed` says whether
// the pool was offered in that block.
void step_hyper_governor(HyperGovernor& g, double stage_secs, double block_secs, bool parallel_allowed) noexcept;
// Whether the next block may offer the pool (counts the cool-down down).
[[nodiscard]] bool hyper_parallel_allowed(HyperGovernor& g, bool pool_exists) noexcept;

// HyperNoteOn/Off, HyperControlParam, HyperControlExpression, the four wind
// controls and InstallHyperEngine; false for every other command. A replaced or refused
// engine stays in the command.
bool apply_hyper_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// An engine's `strip_index` once its track had a row and lost it: the
// engine is heard nowhere (while -1, no row yet, it plays on the master).
inline constexpr std::int64_t kHyperTrackGone = -2;

// Every engine to the row of its track; an engine whose track had a row and
// has none now (removed) is silenced and heard nowhere.
void relink_hyper_engines_rt(RenderContext& ctx) noexcept;
// The transport's and live input's target: true when an engine belongs to
// the track (it queued the note or dropped it on a full queue).
bool hyper_note_target_rt(void* owner, std::string_view track_id, bool note_off, std::uint8_t note,
                          float velocity) noexcept;
void release_hyper_engines_rt(RenderContext& ctx) noexcept;
// clamp(bpm, 20, 400) into every engine.
void set_hyper_tempo_rt(RenderContext& ctx, double bpm) noexcept;

void render_hyper_engines_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
void add_hyper_frame_rt(RenderContext& ctx, const StripInputs& strips, std::size_t fallback_row,
                        std::size_t frame) noexcept;

[[nodiscard]] std::size_t hyper_engine_count_rt(const RenderContext& ctx) noexcept;
[[nodiscard]] SynthStatsRowSource hyper_engine_stats_of_rt(const RenderContext& ctx, std::size_t index) noexcept;

}  // namespace kv::audio
