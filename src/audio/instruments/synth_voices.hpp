// The built-in synth's named voices: the ten fixed patches a track's voice
// name selects ("synth", "synth-fm", "lab-gran" ...), and a track's map of
// named overrides applied on top, every field clamped to its range.
//
// Threads: any non-real-time thread (the schedule jobs, the dispatcher);
// pure, allocation-free apart from the caller's map.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "audio/instruments/synth_patch.hpp"

namespace kv::audio {

// The patch of a voice name; only the part before the first ':' counts and
// unknown names (matched exactly, case-sensitive) give the fallback voice.
[[nodiscard]] SynthPatch synth_patch_for_voice(std::string_view voice_name);

// The voice's patch with every known key of `overrides` that holds a finite
// value applied, then the whole patch clamped (waves at most 2, octaves
// -4..4, timbres 6 and above become 0). `level_ref` is never overridden.
[[nodiscard]] SynthPatch synth_patch_with_params(std::string_view voice_name,
                                                 const std::map<std::string, double>& overrides);

}  // namespace kv::audio
