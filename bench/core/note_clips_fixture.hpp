// The clips a large project holds in the session benches: `clips` MIDI clips
// of ten quarter-beat notes each, one after another, dealt over `tracks`
// tracks ("track-0" ...).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/session/session_state.hpp"

namespace kv::bench {

inline void add_note_clips(kv::core::EngineState& s, int clips, int tracks) {
    for (int c = 0; c < clips; ++c) {
        kv::core::Clip clip;
        clip.id = "clip-" + std::to_string(c);
        clip.track_id = "track-" + std::to_string(c % tracks);
        clip.start_beats = c * 4.0;
        clip.length_beats = 4.0;
        clip.name = "Clip";
        clip.kind = "midi";
        clip.gain = 1.0;
        clip.source = "user";
        for (int n = 0; n < 10; ++n) {
            clip.midi_notes.push_back(kv::core::MidiNote{.id = "n" + std::to_string(n),
                                                         .start_beats = n * 0.25,
                                                         .length_beats = 0.25,
                                                         .note = static_cast<std::uint8_t>(60 + n),
                                                         .velocity = 100});
        }
        s.clips.push_back(std::move(clip));
    }
}

}  // namespace kv::bench
