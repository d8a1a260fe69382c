// The render context's orchestra instruments: installing one per track
// (AudioCommand::InstallOrchestra), notes, section, parameter, seat and
// expression commands, the transport's and live input's note target, strip
// links, release-all and tempo, the block render with its load, and the
// frame-by-frame hand-over into the strips.
//
// Audio thread; nothing here allocates or frees (a replaced rack and a
// section's parameter list stay in the command for its retirement).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/engine/audio_command.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio {

struct RenderContext;

// Orchestra instruments a render context holds at most.
inline constexpr std::size_t kOrchestraSlots = 4;

// InstallOrchestra, OrchNoteOn/Off, SetOrchSection and the three
// OrchControl forms; false for every other command.
bool apply_orchestra_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// Every orchestra to the row of its track; one whose track had a row and
// has none now (removed) is reset, its voices silent.
void relink_orchestras_rt(RenderContext& ctx) noexcept;
// The transport's and live input's target: true when an orchestra belongs
// to the track (it played the note or found no such section).
bool orchestra_note_target_rt(void* owner, std::string_view track_id, std::uint8_t section, std::uint8_t note,
                              float velocity, bool note_on) noexcept;
void release_orchestras_rt(RenderContext& ctx) noexcept;
// clamp(bpm, 20, 400) into every orchestra.
void set_orchestra_tempo_all_rt(RenderContext& ctx, double bpm) noexcept;

void render_orchestra_stage_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
void add_orchestra_frame_rt(RenderContext& ctx, const StripInputs& strips, std::size_t frame) noexcept;
// Whether an orchestra prepared voices for the current block.
[[nodiscard]] bool orchestras_sounding_rt(const RenderContext& ctx) noexcept;

}  // namespace kv::audio
