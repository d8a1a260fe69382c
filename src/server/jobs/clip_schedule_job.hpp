// The clip-schedule job (dirty bit 1): the note and controller schedules
// the audio thread plays MIDI clips from. Each call repairs clips that hold
// notes under another kind (announcing each with "CLIP_CHANGED"), resolves
// every clip's target tracks (the track itself, or the instrument tracks
// its MIDI is routed to), runs the notes through the track's MIDI inserts
// and modifiers, fans them out to the targets as note-on/note-off pairs and
// sends both schedules as complete replacements, empty ones included.
//
// Threads: any non-real-time thread (the schedule builder, the recording
// start's batch). Takes the mixer view's lock, then the session lock twice
// (notes, then controllers), never both locks at once.
#pragma once

#include <vector>

#include "audio/mixer/events/schedules.hpp"
#include "server/context/app_state.hpp"
#include "server/jobs/controller_schedule.hpp"

namespace kv::server {

// The note events of every unmuted MIDI clip, in build order (unsorted);
// `strips` gives each target's strip row. Caller holds the session lock.
[[nodiscard]] std::vector<audio::NoteEvent> build_note_schedule(const core::EngineState& state,
                                                                const MixerView& strips);

// Stable by beat; at one beat note-offs come before note-ons, so a repeated
// note retriggers.
void sort_note_events(std::vector<audio::NoteEvent>& events);

// The audio thread's controller events of the controller pass.
[[nodiscard]] std::vector<audio::ControllerEvent> to_controller_events(std::vector<ScheduledController> values);

void rebuild_clip_schedules(const AppState& app);

}  // namespace kv::server
