// The clip-player job (dirty bit 2): decides, for every playable audio clip
// (kind "audio", not muted, with an asset hash), which decoded audio the
// audio thread plays, adds one player per frozen track, and installs the
// whole set in one AudioCommand::InstallClipPlayers. Missing audio is never
// an error: a clip without usable audio is left out until a later run finds
// it.
//
// Threads: any non-real-time thread. The session lock is held only while
// the clips are copied; the job's memory lock is held from the choice of
// buffers through the send, so two runs never interleave their sets.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixer/clips/clip_player.hpp"
#include "server/context/app_state.hpp"
#include "server/jobs/live_warp_map.hpp"
#include "server/jobs/session_helpers.hpp"

namespace kv::server {

// The transposition of a clip's `semitones`: 2^(semitones/12) clamped to
// [0.25, 4]; 1 when that is not a finite positive number.
[[nodiscard]] double live_warp_pitch(double semitones) noexcept;

// The player of one clip playing `audio`: position, fades, gain and bends,
// normalised; the seconds taken through `map` (the audio thread derives
// them again from its own map).
[[nodiscard]] audio::AudioClipPlayer clip_player_for(const WarpClipSource& clip, audio::SharedDecodedAudio audio,
                                                     const core::TempoMap& map);

void rebuild_clip_players(const AppState& app);

}  // namespace kv::server
