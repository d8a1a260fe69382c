// The engine commands of the kick voice and the drum kit, applied on the
// audio thread, and the transport's target for scheduled drum hits.
#pragma once

#include <cstdint>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;
struct DrumHit;

// Applies KickTrigger, SetKickParam, DrumTrigger, SetDrumParams,
// SetDrumChokeGroup and MountDrumSample; false for every other command. A
// replaced drum-pad sampler is left in the command for the retirement that
// follows.
bool apply_drum_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// The transport's drum-hit target (EventTargets::drum_hit): at most
// kDrumHitsPerFrame hits of one frame sound, the rest are counted as dropped
// instrument events.
void drum_hit_target_rt(void* owner, const DrumHit& hit, std::uint8_t override_count, std::uint32_t length_samples,
                        float sample_rate) noexcept;

// Every pad sampler linked to the strip named by its track id, else to the
// drum track's strip, else to the fallback strip. A pad whose own track had
// a strip and has none now (removed) stops at once.
void relink_drum_samplers_rt(RenderContext& ctx) noexcept;

// After a mixer install that took the drum track's row away (the track was
// removed): the kit's synthesized voices and the pad samplers that played
// on that track stop at once (a pad on a track of its own plays on).
void silence_drum_track_voices_rt(RenderContext& ctx) noexcept;

// The drum kit's track becomes `track` (its row looked up now and at every
// later mixer install); the pad samplers that follow it are relinked when
// its row changed.
void set_drum_track_rt(RenderContext& ctx, const InlineStr64& track) noexcept;

}  // namespace kv::audio
