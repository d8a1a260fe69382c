/*
 * Turns the session's MIDI clips into timed events for the audio thread and installs them.
 * rebuild_clip_schedules copies the strip rows and then the session, each under its own lock, and
 * builds the notes from those copies: note_targets picks the receiving tracks, placed_notes yields
 * the notes, and build_note_schedule pairs the two. The note events are sorted before their chase
 * index is built. The controller pass comes second and reads the live session again, so it sees
 * the clip kinds the note pass repaired.
 */
#include "server/jobs/clip_schedule_job.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/instruments/midi_modifiers.hpp"
#include "core/session/session_state.hpp"
#include "server/jobs/clip_repair.hpp"
#include "server/jobs/midi_insert_reader.hpp"
#include "server/jobs/midi_inserts.hpp"
#include "server/jobs/schedule_builder.hpp"
#include "server/jobs/session_helpers.hpp"

namespace kv::server {
namespace {

// A track that receives a clip's notes, with its strip hint.
struct NoteTarget {
    std::string track_id;
    std::optional<audio::SynthPatch> patch;
    std::uint32_t strip_generation = 0;  // 0: not in the directory
    // Has a meaning when strip_generation is not 0; a row number belongs to the generation it was
    // read with.
    std::uint32_t strip_index = 0;
};

bool plays_routed_midi(const core::Track& t) {
    return t.kind == "beats" || t.kind == "sampler" || t.kind == "instrument";
}

// The tracks a clip's notes go to; empty when the clip is silenced (its
// instrument, or every instrument it is routed to, is bypassed or frozen).
std::vector<NoteTarget> note_targets(const core::EngineState& state, const core::Clip& clip,
                                     const core::Track* track, const MixerView& strips) {
    std::vector<NoteTarget> targets;
    if (track == nullptr) {
        targets.push_back({clip.track_id, std::nullopt});
    } else {
        // An unset, empty or "__internal__" output lets the routing list count. With another
        // output the list is ignored and the notes stay on the clip's own track.
        const bool internal = !track->midi_output_id || track->midi_output_id->empty() ||
                              *track->midi_output_id == "__internal__";
        std::vector<const core::Track*> routed;
        if (internal) {
            for (const std::string& id : track->midi_out_track_ids) {
                // The track itself and ids already taken are passed over, so a list of A, B, A
                // gives each note to A and B once.
                if (id == track->id ||
                    std::ranges::any_of(routed, [&](const core::Track* t) { return t->id == id; })) {
                    continue;
                }
                const core::Track* t = core::find_track(state, id);
                if (t != nullptr && plays_routed_midi(*t)) routed.push_back(t);
            }
        }
        // No usable routed track, because the list is empty or its ids are unknown or of other
        // kinds: the clip falls back to its own track. This differs from routed tracks that are
        // all bypassed or frozen, which leave targets empty and silence the clip.
        if (routed.empty()) {
            targets.push_back({track->id, track_synth_patch(state, track->id)});
        } else {
            for (const core::Track* t : routed) {
                if (!instrument_bypassed_or_frozen(*t)) targets.push_back({t->id, track_synth_patch(state, t->id)});
            }
            if (targets.empty()) return targets;
        }
    }
    for (NoteTarget& t : targets) {
        const auto row = strips.strip_rows.find(t.track_id);
        // A track without a strip row remains a target; its generation stays 0.
        if (row == strips.strip_rows.end()) continue;
        t.strip_generation = strips.generation;
        t.strip_index = row->second;
    }
    return targets;
}

// The clip's notes through the track's inserts (when it has enabled ones)
// and modifiers, placed on the timeline.
std::vector<core::PlacedNote> placed_notes(const core::Clip& clip, const core::Track* track,
                                           const core::ClipNoteContext& ctx) {
    std::vector<core::PlacedNote> placed;
    const std::vector<MidiInsert> rack = track != nullptr ? enabled_midi_inserts(*track) : std::vector<MidiInsert>{};
    if (rack.empty()) {
        std::uint64_t index = 0;
        for (const core::MidiNote& n : clip.midi_notes) {
            // Muted notes are skipped before the index advances, while a note the modifiers drop
            // still uses one up. With the second of three notes muted, the others get indexes 0
            // and 1.
            if (n.muted) continue;
            const core::SourceNote source{n.start_beats, n.length_beats, n.note, static_cast<double>(n.velocity) / 127.0,
                                          n.pitch_offset};
            if (auto p = core::apply_midi_modifiers(ctx, source, index)) placed.push_back(*p);
            ++index;
        }
        return placed;
    }
    std::vector<InsertNote> input;
    for (const core::MidiNote& n : clip.midi_notes) {
        if (n.muted) continue;
        // The inserts work in beats from the clip start: a note at beat 9 in a clip that starts at
        // 8 goes in as 1, and 8 is added back to what comes out. Velocity is scaled from 0..127 to
        // 0..1 here, so the output is not divided again.
        input.push_back({n.start_beats - clip.start_beats, n.length_beats, n.note,
                         static_cast<float>(n.velocity) / 127.0F});
    }
    const std::vector<InsertNote> output = render_midi_inserts(rack, input);
    for (std::size_t i = 0; i < output.size(); ++i) {
        const InsertNote& n = output[i];
        // Inserts keep pitches within MIDI range; anything else is not a note.
        if (n.pitch < 0 || n.pitch > 255) continue;
        // The range check above keeps the cast to eight bits exact; a pitch of 256 would otherwise
        // wrap to 0.
        const core::SourceNote source{n.start + clip.start_beats, n.length, static_cast<std::uint8_t>(n.pitch),
                                      static_cast<double>(n.velocity), 0.0};
        if (auto p = core::apply_midi_modifiers(ctx, source, i)) placed.push_back(*p);
    }
    return placed;
}

}  // namespace

std::vector<audio::NoteEvent> build_note_schedule(const core::EngineState& state, const MixerView& strips) {
    std::vector<audio::NoteEvent> events;
    for (const core::Clip& clip : state.clips) {
        // The same test the repair uses, so a clip with notes and no asset plays here even if its
        // kind has not been repaired.
        const bool midi = clip.kind == "midi" || (!clip.asset_hash && !clip.midi_notes.empty());
        if (clip.muted || !midi) continue;
        const core::Track* track = core::find_track(state, clip.track_id);
        // Tested on the clip's own track before routing is looked at: a bypassed or frozen source
        // silences the clip even when its notes go to other tracks.
        if (track != nullptr && instrument_bypassed_or_frozen(*track)) continue;
        const std::vector<NoteTarget> targets = note_targets(state, clip, track, strips);
        if (targets.empty()) continue;
        const core::ClipNoteContext ctx = core::clip_note_context(
            track, clip, state.transport.bpm, track != nullptr ? track_tuning_cents(*track) : std::nullopt);
        // The notes are computed once per clip and then fanned out, so two targets receive
        // identical notes. One note from beat 4 to 5 with targets A and B gives four events: on A,
        // off A, on B, off B.
        for (const core::PlacedNote& n : placed_notes(clip, track, ctx)) {
            for (const NoteTarget& t : targets) {
                audio::NoteEvent on;
                on.track_id = t.track_id;
                on.beat = n.start;
                on.pitch_offset = n.pitch_offset;
                on.strip_generation = t.strip_generation;
                on.strip_index = t.strip_index;
                on.patch = t.patch;
                on.note_on = 1;
                on.note = n.pitch;
                on.velocity = n.velocity;
                on.channel = ctx.channel;
                on.section = ctx.section;
                // Copied before the note-on is moved into the list, so both halves carry the same
                // track, strip, pitch, velocity and channel. The pitch offset and patch are then
                // cleared, as the note-off does not carry them.
                audio::NoteEvent off = on;
                off.beat = n.end;
                off.pitch_offset = 0.0;
                off.patch.reset();
                off.note_on = 0;
                events.push_back(std::move(on));
                events.push_back(std::move(off));
            }
        }
    }
    return events;
}

void sort_note_events(std::vector<audio::NoteEvent>& events) {
    std::ranges::stable_sort(events, [](const audio::NoteEvent& a, const audio::NoteEvent& b) {
        if (a.beat != b.beat) return a.beat < b.beat;
        // note_on is 0 or 1, so the smaller value puts the off first: a note ending at beat 2 is
        // released before the same pitch starts again at beat 2.
        return a.note_on < b.note_on;
    });
}

// Takes the list by value so that the track ids can be moved out. The order is kept, so a list
// sorted by beat stays sorted.
std::vector<audio::ControllerEvent> to_controller_events(std::vector<ScheduledController> values) {
    std::vector<audio::ControllerEvent> out;
    out.reserve(values.size());
    for (ScheduledController& v : values) {
        out.push_back({std::move(v.track_id), v.beat, v.clip_end, v.value, v.controller, v.channel});
    }
    return out;
}

void rebuild_clip_schedules(const AppState& app) {
    // The build number is taken before any state is read and goes to install_schedule with the
    // finished schedule.
    const std::uint64_t note_build = begin_schedule_build(ScheduleSlot::NoteSchedule);
    MixerView strips;
    {
        std::lock_guard lock(app.mixer_view->mutex);
        // Generation and rows are copied under one hold of the lock; copied apart, a row could be
        // paired with a generation it does not belong to.
        strips.generation = app.mixer_view->value.generation;
        strips.strip_rows = app.mixer_view->value.strip_rows;
    }
    auto notes = audio::make_owned<audio::NoteSchedule>();
    std::vector<core::Clip> repaired;
    // Only the copy happens under the session lock: MIDI inserts may turn a
    // clip into tens of thousands of notes, and live input and the
    // dispatcher must not wait for that.
    core::EngineState view;
    {
        std::lock_guard lock(app.engine_state->mutex);
        // The repair changes the live session and must come before the clips are copied, so that
        // the copy, and later the controller pass, see kind "midi".
        repaired = repair_midi_clip_kinds(app.engine_state->state);
        // The copy holds tracks, clips and transport, nothing else. A note build that comes to
        // need another part of the session must have it copied here too.
        view.tracks = app.engine_state->state.tracks;
        view.clips = app.engine_state->state.clips;
        view.transport = app.engine_state->state.transport;
    }
    notes->events = build_note_schedule(view, strips);
    // Sent after the session lock is released, from the copies the repair returned.
    announce_repaired_clips(app, repaired);
    repaired.clear();
    sort_note_events(notes->events);
    audio::build_note_chase_index(*notes);
    (void)install_schedule(app, ScheduleSlot::NoteSchedule, note_build,
                           audio::AudioCommand::InstallNoteSchedule{std::move(notes)});

    const std::uint64_t controller_build = begin_schedule_build(ScheduleSlot::ControllerSchedule);
    auto controllers = audio::make_owned<audio::ControllerSchedule>();
    std::vector<ScheduledController> values;
    {
        // Unlike the note build, the whole controller build runs under the lock. The session may
        // have changed since the notes were copied, so the two schedules can reflect different
        // moments.
        std::lock_guard lock(app.engine_state->mutex);
        values = build_controller_schedule(app.engine_state->state);
    }
    controllers->events = to_controller_events(std::move(values));
    audio::build_controller_chase_index(*controllers);
    (void)install_schedule(app, ScheduleSlot::ControllerSchedule, controller_build,
                           audio::AudioCommand::InstallControllerSchedule{std::move(controllers)});
}

}  // namespace kv::server
