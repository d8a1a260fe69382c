// ADD_CLIP, REMOVE_CLIP, MOVE_CLIP, RESIZE_CLIP, TRIM_CLIP_LEFT, SLIP_CLIP,
// SET_CLIP_ASSET. None sends an engine command: the schedule builder turns
// the changed clip list into playback data.
//
// An audio clip's player puts the clip's start and end at their times on
// the session's tempo map (a start before beat 0 at 0 s) and plays the
// source at its own speed from `source_offset_sec` (0 when absent) there.
// So a clip's beats and its source seconds convert through that same map:
// a left trim moves `source_offset_sec` by the map's time between the old
// and the new start, so every remaining sample plays when it did, and
// leaves `source_offset` at the beats those seconds span (0 while they are
// not above 0); a source offset of o beats is the time of the o beats
// before the clip's start;
// an asset's seconds last the beats they span from the clip's start. Before
// beat 0 the map's first tempo counts as holding. With one tempo throughout
// (no tempo points) every conversion is the plain one at the played tempo.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "platform/heap_release.hpp"
#include "server/dispatch/clip_edits.hpp"
#include "server/dispatch/arms.hpp"
#include "server/jobs/track_media.hpp"
#include "server/wire/clip_commands.hpp"

namespace kv::server {

// A note record with its id and extra keys, the schedule's copy and its
// share of the events it appeared in.
constexpr std::size_t kNoteHeapBytes = 1024;

std::size_t clip_heap_estimate(const core::Clip& clip) noexcept {
    return sizeof(core::Clip) + clip.midi_notes.size() * kNoteHeapBytes;
}

namespace {

constexpr std::uint8_t kClipBits = kDirtyClips | kDirtyWarp | kDirtyMixer;
// The shortest a left trim may leave a clip, in beats.
constexpr double kMinTrimmedLength = 0.0625;

// The map the audio thread plays, read in a lock hold of its own and
// compiled outside it.
core::TempoMap clip_tempo_map(const AppState& app) {
    std::vector<core::TempoPoint> points;
    double bpm = 0.0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        points = app.engine_state->state.tempo_points;
        bpm = app.engine_state->state.transport.bpm;
    }
    return core::build_tempo_map(points, bpm);
}

// The tempo at beat 0, also taken for every position before it.
double first_tempo(const core::TempoMap& map) {
    return map.segments.empty() ? core::kDefaultTempoBpm : map.segments.front().bpm_start;
}

// One tempo throughout: the conversions keep their closed forms, so their
// results are those of the plain tempo arithmetic to the last bit.
bool one_tempo(const core::TempoMap& map) { return map.segments.size() <= 1; }

// Seconds from beat 0 to `beat`, negative before it.
double secs_at(const core::TempoMap& map, double beat) {
    return beat < 0.0 ? beat * 60.0 / first_tempo(map) : core::beats_to_seconds(map, beat);
}

double beat_at(const core::TempoMap& map, double secs) {
    return secs < 0.0 ? secs * first_tempo(map) / 60.0 : core::seconds_to_beats(map, secs);
}

// Seconds from beat `from` to beat `to` (negative when `to` comes first).
double secs_between(const core::TempoMap& map, double from, double to) {
    if (one_tempo(map)) return (to - from) * 60.0 / first_tempo(map);
    return secs_at(map, to) - secs_at(map, from);
}

// Seconds the `beats` before beat `end` last.
double secs_before(const core::TempoMap& map, double end, double beats) {
    if (one_tempo(map) || !std::isfinite(end)) return beats * 60.0 / first_tempo(map);
    return secs_at(map, end) - secs_at(map, end - beats);
}

// Beats that `secs` seconds span from beat `start` on.
double beats_after(const core::TempoMap& map, double start, double secs) {
    if (one_tempo(map) || !std::isfinite(start)) return secs * first_tempo(map) / 60.0;
    return beat_at(map, secs_at(map, start) + secs) - start;
}

// Beats that `secs` seconds span up to beat `end`.
double beats_before(const core::TempoMap& map, double end, double secs) {
    if (one_tempo(map) || !std::isfinite(end)) return secs * first_tempo(map) / 60.0;
    return end - beat_at(map, secs_at(map, end) - secs);
}

core::Clip* find_clip(core::EngineState& state, std::string_view id) {
    const auto it = std::ranges::find(state.clips, id, &core::Clip::id);
    return it == state.clips.end() ? nullptr : &*it;
}

void broadcast_clip_changed(const AppState& app, const core::Clip& clip) {
    broadcast_event_text(app, core::clip_event_text("CLIP_CHANGED", clip));
}

void arm_add_clip(const AppState& app, action::AddClip& cmd) {
    core::Clip c;
    c.kind = cmd.kind ? std::move(*cmd.kind) : std::string(cmd.asset_hash ? "audio" : "midi");
    c.id = cmd.clip_id ? std::move(*cmd.clip_id) : new_id_text();
    c.length_beats = cmd.length_beats;
    if (!(cmd.length_beats > 0.0) && !std::isnan(cmd.length_beats) && cmd.asset_hash) {
        const core::TempoMap map = clip_tempo_map(app);
        if (const auto asset = uploaded_asset_duration(app, *cmd.asset_hash)) {
            const double secs = asset->sample_rate == 0
                                    ? 0.0
                                    : static_cast<double>(asset->frames) / static_cast<double>(asset->sample_rate);
            // The whole asset plays, and no more, wherever the clip starts.
            c.length_beats = beats_after(map, cmd.start_beats, secs);
        }
    }
    c.track_id = std::move(cmd.track_id);
    c.name = std::move(cmd.name);
    c.start_beats = cmd.start_beats;
    c.color = std::move(cmd.color);
    c.asset_hash = std::move(cmd.asset_hash);
    c.gain = cmd.gain.value_or(1.0);
    c.fade_in = cmd.fade_in;
    c.fade_out = cmd.fade_out;
    c.fade_in_bend = cmd.fade_in_bend;
    c.fade_out_bend = cmd.fade_out_bend;
    c.source_offset = cmd.source_offset;
    c.source_offset_sec = cmd.source_offset_sec;
    c.clip_duration_sec = cmd.clip_duration_sec;
    c.crossfade_beats = cmd.crossfade_beats;
    c.gain_envelope = std::move(cmd.gain_envelope);
    c.sequencer_config = std::move(cmd.sequencer_config);
    if (cmd.midi_notes) c.midi_notes = std::move(*cmd.midi_notes);
    c.source = "desktop";
    std::string event = core::clip_event_text("CLIP_ADDED", c);
    {
        std::lock_guard lock(app.engine_state->mutex);
        app.engine_state->state.clips.push_back(std::move(c));
    }
    broadcast_event_text(app, std::move(event));
    request_schedule_rebuild(app, kClipBits);
}

void arm_remove_clip(const AppState& app, const action::RemoveClip& cmd) {
    std::size_t released = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        std::erase_if(app.engine_state->state.clips, [&](const core::Clip& c) {
            if (c.id != cmd.clip_id) return false;
            released += clip_heap_estimate(c);
            return true;
        });
    }
    platform::note_heap_release(released);
    forget_warped_clips(app, std::span<const std::string>(&cmd.clip_id, 1));
    broadcast_event(app, {{"event", "CLIP_REMOVED"}, {"clip_id", cmd.clip_id}});
    request_schedule_rebuild(app, kClipBits);
}

void arm_move_clip(const AppState& app, action::MoveClip& cmd) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            const double delta = cmd.new_start_beats - c->start_beats;
            if (delta != 0.0) {  // a NaN delta counts as a move
                for (auto& n : c->midi_notes) n.start_beats += delta;
            }
            c->start_beats = cmd.new_start_beats;
            if (cmd.new_track_id) c->track_id = std::move(*cmd.new_track_id);
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kClipBits);
}

void arm_resize_clip(const AppState& app, const action::ResizeClip& cmd) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            c->length_beats = cmd.new_length_beats;
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kClipBits);
}

void arm_trim_clip_left(const AppState& app, const action::TrimClipLeft& cmd) {
    const core::TempoMap map = clip_tempo_map(app);
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id);
        const double end = c != nullptr ? c->start_beats + c->length_beats : 0.0;
        // A clip that ends before the shortest trim (or whose end is not a
        // number) has no valid new start: it is left unchanged.
        if (c != nullptr && end - kMinTrimmedLength >= 0.0) {
            const double new_start =
                std::clamp(std::isnan(cmd.new_start_beats) ? 0.0 : cmd.new_start_beats, 0.0, end - kMinTrimmedLength);
            const double old_start = c->start_beats;
            const double shift = new_start - old_start;
            c->start_beats = new_start;
            c->length_beats = end - new_start;
            if (c->asset_hash) {
                // The source moves with the start's time as the player
                // places it, so the audio stays put under any tempo; a trim
                // out past the source's start leaves silence before it.
                const double moved = secs_between(map, std::max(old_start, 0.0), new_start);
                const double secs = c->source_offset_sec.value_or(0.0) + moved;
                c->source_offset_sec = secs;
                c->clip_duration_sec = secs_between(map, new_start, end);
                // The beats are read back from the seconds, not carried on
                // by the shift: a slip to the offset the clip reports must
                // play what it plays now, and the silence a trim out past
                // the source's start leaves has no offset in beats.
                c->source_offset = secs > 0.0 ? beats_before(map, new_start, secs) : 0.0;
            } else {
                c->source_offset = std::max(0.0, c->source_offset.value_or(0.0) + shift);
            }
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kDirtyWarp);
}

void arm_slip_clip(const AppState& app, const action::SlipClip& cmd) {
    const core::TempoMap map = clip_tempo_map(app);
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            c->source_offset = cmd.source_offset > 0.0 ? cmd.source_offset : 0.0;  // NaN gives 0
            if (c->asset_hash) c->source_offset_sec = secs_before(map, c->start_beats, *c->source_offset);
            broadcast_clip_changed(app, *c);
        }
    }
    request_schedule_rebuild(app, kDirtyWarp);
}

void arm_set_clip_asset(const AppState& app, action::SetClipAsset& cmd) {
    const core::TempoMap map = clip_tempo_map(app);
    const double secs = cmd.length_secs && std::isfinite(*cmd.length_secs) ? *cmd.length_secs : 0.0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Clip* c = find_clip(app.engine_state->state, cmd.clip_id)) {
            if (cmd.asset_hash.empty()) {
                c->asset_hash.reset();
            } else {
                c->asset_hash = cmd.asset_hash;
            }
            if (secs > 0.0) {
                const double offset =
                    cmd.source_offset_sec && std::isfinite(*cmd.source_offset_sec) ? std::max(*cmd.source_offset_sec, 0.0)
                                                                                   : 0.0;
                c->length_beats = beats_after(map, c->start_beats, secs);
                c->clip_duration_sec = secs;
                c->source_offset_sec = offset;
                // In beats as a slip reads them back: the same seconds.
                c->source_offset = beats_before(map, c->start_beats, offset);
            }
            broadcast_clip_changed(app, *c);
        }
    }
    forget_warped_clips(app, std::span<const std::string>(&cmd.clip_id, 1));
    request_schedule_rebuild(app, kDirtyWarp);
}

}  // namespace

bool run_clip_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::AddClip:
            return with_record<action::AddClip>(action, [&](auto& c) { arm_add_clip(app, c); });
        case EngineActionKind::RemoveClip:
            return with_record<action::RemoveClip>(action, [&](auto& c) { arm_remove_clip(app, c); });
        case EngineActionKind::MoveClip:
            return with_record<action::MoveClip>(action, [&](auto& c) { arm_move_clip(app, c); });
        case EngineActionKind::ResizeClip:
            return with_record<action::ResizeClip>(action, [&](auto& c) { arm_resize_clip(app, c); });
        case EngineActionKind::TrimClipLeft:
            return with_record<action::TrimClipLeft>(action, [&](auto& c) { arm_trim_clip_left(app, c); });
        case EngineActionKind::SlipClip:
            return with_record<action::SlipClip>(action, [&](auto& c) { arm_slip_clip(app, c); });
        case EngineActionKind::SetClipAsset:
            return with_record<action::SetClipAsset>(action, [&](auto& c) { arm_set_clip_asset(app, c); });
        default: return false;
    }
}

}  // namespace kv::server
