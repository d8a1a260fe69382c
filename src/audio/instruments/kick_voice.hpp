// The kick voice: one synthesized kick drum on the audio thread, started by
// AudioCommand::KickTrigger or by a kick-patch note, and sounded sample by
// sample by the render entry into the strip that triggered it. Audio
// thread; never allocates.
#pragma once

#include <cstdint>
#include <string_view>

#include "audio/instruments/builtin_instruments.hpp"
#include "audio/mixer/clips/strip_access.hpp"

namespace kv::audio {

// The voice kind of a SynthPatch that plays the kick voice.
inline constexpr std::uint8_t kKickTimbre = 5;

// Starts (or restarts) a hit at velocity v in 0..1.
void trigger_kick_voice_rt(KickVoice& kick, float velocity) noexcept;

// The sounding hit stops at once (its track went); parameters and noise
// stay.
void silence_kick_voice_rt(KickVoice& kick) noexcept;

// The voice back to rest as a new stream builds it (idle, its noise seed
// restarted); its parameters stay.
void rest_kick_voice_rt(KickVoice& kick) noexcept;

// One output sample of an active voice (0 when idle), advancing it; clears
// `active` once the hit has died away. The render entry adds a non-zero
// sample to both inputs of the kick owner strip.
[[nodiscard]] float render_kick_sample_rt(KickVoice& kick) noexcept;

// One frame of the kick: while the voice is active, its sample is added
// (when not zero) to both inputs of the owner strip at `frame`, or of
// `fallback_row` (the master strip) for owner -1.
void sound_kick_frame_rt(KickVoice& kick, std::int32_t owner_strip, std::size_t fallback_row,
                         const StripInputs& strips, std::size_t frame) noexcept;

// The SET_KICK_PARAM edit of one member by its key, clamped to the key's
// range; false for an unknown key (nothing changes).
[[nodiscard]] bool set_drum_voice_param(KickParams& params, std::string_view key, double value) noexcept;

}  // namespace kv::audio
