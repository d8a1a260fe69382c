/*
 * Precomputes the routes, MIDI outputs and harmonizer tracks that live notes need, so looking them
 * up per note needs no session lock once a snapshot is current. A publish takes the table pointer,
 * builds from the session under its lock, then swaps the finished snapshot in under
 * snapshot_mutex. Readers hold a shared pointer, so a note in progress finishes on the snapshot it
 * began with. While live input runs, dispatched commands lead to a new build through
 * refresh_live_input_after.
 */
#include "server/midi/live_input_snapshot.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/session/session_state.hpp"
#include "server/dispatch/live_note_arms.hpp"
#include "server/jobs/session_helpers.hpp"
#include "server/midi/midi_io.hpp"

namespace kv::server {
namespace {

bool plays_live(const core::Track& t) {
    return t.kind == "midi" || t.kind == "beats" || t.kind == "sampler" || t.kind == "instrument";
}

std::shared_ptr<const std::vector<core::LiveInputTarget>> live_table(MidiIo& io) {
    std::lock_guard lock(io.live_mutex);
    return io.live_targets;
}

}  // namespace

std::shared_ptr<const LiveInputSnapshot> build_live_input_snapshot(
    const core::EngineState& state, std::shared_ptr<const std::vector<core::LiveInputTarget>> table) {
    auto snap = std::make_shared<LiveInputSnapshot>();
    // Routes keep raw pointers into this vector, so the snapshot must own it. A null table becomes
    // an empty one, which leads to the armed-track fallback below.
    snap->table = table ? std::move(table) : std::make_shared<const std::vector<core::LiveInputTarget>>();
    const auto add_route = [&](const core::Track& source, const core::LiveInputTarget* target) {
        LiveInputRoute r;
        r.source = source.id;
        r.target = target;
        r.modifiers = target != nullptr ? target->modifiers : core::read_midi_modifiers(source);
        const bool internal = !source.midi_output_id || source.midi_output_id->empty() ||
                              *source.midi_output_id == "__internal__";
        // A track with an external MIDI output ignores its forwarding list and becomes its own
        // target below, as does one whose list names no usable track.
        if (!source.midi_out_track_ids.empty() && internal) {
            for (const std::string& id : source.midi_out_track_ids) {
                const core::Track* t = core::find_track(state, id);
                if (t == nullptr || !(t->kind == "beats" || t->kind == "sampler" || t->kind == "instrument")) continue;
                if (std::ranges::any_of(r.targets, [&](const LiveRouteTarget& x) { return x.track_id == id; })) continue;
                r.targets.push_back({id, track_synth_patch(state, id), track_tuning_cents(*t)});
            }
        }
        if (r.targets.empty()) {
            r.targets.push_back({source.id, track_synth_patch(state, source.id), track_tuning_cents(source)});
        }
        snap->routes.push_back(std::move(r));
    };
    // A track named by several targets plays once, with its first target.
    const std::vector<core::LiveInputTarget>& targets = *snap->table;
    for (const core::LiveInputTarget& target : targets) {
        const core::Track* t = core::find_track(state, target.track_id);
        if (t == nullptr || !plays_live(*t)) continue;
        if (std::ranges::any_of(snap->routes, [&](const LiveInputRoute& r) { return r.source == t->id; })) continue;
        add_route(*t, &target);
    }
    // One table target on a playable track is enough to suppress this fallback, even if note_on
    // later skips that route because the note came from another port.
    if (snap->routes.empty()) {
        const auto armed = std::ranges::find_if(state.tracks, [](const core::Track& t) { return t.armed && plays_live(t); });
        if (armed != state.tracks.end()) add_route(*armed, nullptr);
    }
    for (const core::Track& t : state.tracks) {
        if (!t.midi_output_id) continue;
        const int channel = t.midi_channel;
        // Turns the track's 1-based channel into the 0-based one of a status byte: 10 becomes 9, 0
        // and 1 both become 0, and 20 is capped at 15.
        snap->outputs.emplace(t.id, LiveOutputRoute{*t.midi_output_id,
                                                    static_cast<std::uint8_t>(channel == 0 ? 0 : std::min(channel - 1, 15))});
    }
    for (const auto& [id, params] : state.track_fx_params) {
        if (harmonizer_follows_keys(params)) snap->harmonizer_tracks.push_back(id);
    }
    return snap;
}

void publish_live_input_snapshot(const AppState& app) {
    MidiIo& io = *app.midi;
    // One publisher at a time, so an older build never replaces a newer one.
    std::lock_guard publishing(io.publish_mutex);
    // Fetched before the session lock is taken, so live_mutex and the session lock are not held
    // together here.
    auto table = live_table(io);
    std::shared_ptr<const LiveInputSnapshot> snap;
    {
        std::lock_guard lock(app.engine_state->mutex);
        snap = build_live_input_snapshot(app.engine_state->state, std::move(table));
    }
    std::lock_guard lock(io.snapshot_mutex);
    io.live_snapshot = std::move(snap);
}

std::shared_ptr<const LiveInputSnapshot> live_input_snapshot(const AppState& app) {
    MidiIo& io = *app.midi;
    {
        std::lock_guard lock(io.snapshot_mutex);
        if (io.live_snapshot) return io.live_snapshot;
    }
    // Called with snapshot_mutex released, because publishing takes it too. Two first readers may
    // both publish, which only costs a second build.
    publish_live_input_snapshot(app);
    std::lock_guard lock(io.snapshot_mutex);
    return io.live_snapshot;
}

void refresh_live_input_after(const AppState& app, EngineActionKind kind) {
    if (!app.midi || !app.midi->live_input_running.load(std::memory_order_acquire)) return;
    using K = EngineActionKind;
    switch (kind) {
        // Frequent commands that change nothing live input reads.
        case K::Unknown:
        case K::Play:
        case K::Pause:
        case K::Stop:
        case K::Seek:
        case K::SetFader:
        case K::SetMasterFader:
        case K::SetPan:
        case K::SetMute:
        case K::SetSolo:
        case K::RequestSnapshot:
        case K::MidiNoteOn:
        case K::MidiNoteOff: return;
        // Publishing is the default, so a new command kind costs a rebuild until it is listed
        // above, but cannot leave live input on stale routes.
        default: publish_live_input_snapshot(app);
    }
}

}  // namespace kv::server
