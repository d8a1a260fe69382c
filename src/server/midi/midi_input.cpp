/*
 * Carries MIDI bytes from an input port to the session's tracks. The port callback checks and
 * stamps a message and queues it with the port's serial; one worker thread looks the port up by
 * that serial and handles the message under the port's mutex. A note-on walks the current
 * snapshot's routes and records in the port state what it started, and the note-off reads that
 * record back, so routing may change while a key is down. The pedal only delays note-offs. Opening
 * a port starts the worker first and publishes the port state before the connection exists;
 * closing goes the other way and then releases what still sounds.
 */
#include "server/midi/midi_input.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/inline_str64.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "core/util/engine_clock.hpp"
#include "platform/midi_ports.hpp"
#include "platform/thread.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/live_note_arms.hpp"
#include "server/midi/live_input_snapshot.hpp"
#include "server/midi/midi_io.hpp"

namespace kv::server {

namespace {

constexpr std::uint64_t kRetryMs = 15000;

spdlog::logger& midi_input_log() { return core::logger(core::LogTarget::ServerRoutes); }

void broadcast_input_note(const AppState& app, std::uint8_t note, std::uint8_t velocity, bool on,
                          const std::string& track_id, double arrival_ms) {
    // A clock reading earlier than the arrival gives age 0, and an infinite age is sent as null,
    // since JSON has no number for it.
    const double age = std::max(0.0, core::engine_clock_ms() - arrival_ms);
    broadcast_event(app, {{"event", "MIDI_INPUT_NOTE"},
                          {"note", note},
                          {"velocity", velocity},
                          {"on", on},
                          {"track_id", track_id},
                          {"age_ms", std::isfinite(age) ? nlohmann::json(age) : nlohmann::json(nullptr)}});
}

// An articulation's output to the track's MIDI port, on the track's channel.
void send_articulation_output(const AppState& app, const LiveInputSnapshot& snap, std::string_view track_id,
                              const std::vector<core::ArticulationMessage>& messages) {
    if (messages.empty()) return;
    const auto out = snap.outputs.find(track_id);
    if (out == snap.outputs.end()) return;
    const auto port = midi_output_index(*app.midi, out->second.output_id);
    if (!port) return;
    const std::uint8_t channel = out->second.channel;
    for (const auto& m : messages) {
        // Stays true for a code the switch does not know, so a message that is skipped is not
        // counted as dropped.
        bool sent = true;
        switch (m.code) {
            case 0: sent = audio::send_midi_bytes(app.midi->messages, *port, 0x90 | channel, m.data1, m.data2); break;
            case 1: sent = audio::send_midi_bytes(app.midi->messages, *port, 0xB0 | channel, m.data1, m.data2); break;
            // A program change has one data byte, so the second is sent as 0.
            case 2: sent = audio::send_midi_bytes(app.midi->messages, *port, 0xC0 | channel, m.data1, 0); break;
            default: break;
        }
        if (!sent) app.midi->dropped->fetch_add(1, std::memory_order_relaxed);
    }
}

// Scales the 0..1 factor, squeezes it around the pivot, adds the offset and converts to 1..127.
// Velocity 100 with scale 1, compress 0.5, pivot 0.5 and no offset: 0.787 becomes 0.644, then 82.
// The floor is 1 because a note-on with velocity 0 means note-off in MIDI.
std::uint8_t live_velocity(const core::MidiModifiers& m, double factor) {
    double v = factor * m.velocity_scale;
    if (m.velocity_compress != 1.0) v = (v - m.velocity_pivot) * m.velocity_compress + m.velocity_pivot;
    const double scaled = std::round((v + m.velocity_offset) * 127.0);
    // Tested before the clamp, which lets NaN through; converting NaN to an integer is undefined.
    if (std::isnan(scaled)) return 1;
    return static_cast<std::uint8_t>(std::clamp(scaled, 1.0, 127.0));
}

// The harmonizers that follow the keys hear every key pressed on a port,
// before and whatever the routing makes of it, and its release.
void key_harmonizers(const AppState& app, MidiInputPortState& port, const LiveInputSnapshot& snap,
                     std::uint8_t note, bool on) {
    send_note_to_harmonizer_tracks(app, snap.harmonizer_tracks, note, on);
    // Remembered per port so that closing it can release keys that no route played.
    port.harmonizer_keys.set(note, on);
}

// Plays one key on every route that accepts it; a `continue` gives up on that route only. The
// caller holds port.mutex, which guards the records written at the end.
void note_on(const AppState& app, MidiInputPortState& port, std::uint8_t channel, std::uint8_t note,
             std::uint8_t velocity, double arrival_ms) {
    MidiIo& io = *app.midi;
    // One snapshot serves the whole note, keeping the route and target pointers valid even if an
    // edit publishes a new one meanwhile.
    const auto snap = live_input_snapshot(app);
    key_harmonizers(app, port, *snap, note, true);
    std::vector<std::pair<std::string, std::uint8_t>> started;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> first_played;  // output note, velocity
    std::string first_source;
    for (const LiveInputRoute& route : snap->routes) {
        const core::LiveInputTarget* target = route.target;
        // A target with an empty port id listens to every port.
        if (target != nullptr && !target->port_id.empty() && !core::port_names_match(target->port_id, port.name)) continue;
        if (target != nullptr && !target->engine_routes) continue;
        std::optional<std::string> current;
        {
            // The articulation is copied out so that live_mutex is free again before anything is
            // sent or broadcast. A source seen for the first time gets an entry here.
            std::lock_guard lock(io.live_mutex);
            auto [it, inserted] = io.articulations.try_emplace(route.source);
            current = it->second;
        }
        const core::MidiModifiers& mods = route.modifiers;
        // The filter counts channels from 1 and the status byte from 0, so a filter of 10 accepts
        // status 0x99. Values outside 1..16 accept every channel.
        if (mods.midi_channel >= 1 && mods.midi_channel <= 16 && mods.midi_channel != channel + 1) continue;
        // Rules can drop the event or turn it into another kind, so the kind is checked again
        // below. The armed-track route has no target and therefore no rules.
        const auto event = core::apply_midi_rules(target != nullptr ? target->rules : std::vector<core::MidiRule>{},
                                                  core::LiveMidiEvent{core::MidiEventKind::Note, channel, note, velocity});
        if (!event) continue;
        std::uint8_t out_note = event->data1;
        double factor = event->data2 / 127.0;
        const core::Articulation* articulation = nullptr;
        // A map without articulations counts as no map, so the selection below has at least one to
        // choose from.
        const core::ExpressionMap* map =
            target != nullptr && target->expression_map && !target->expression_map->articulations.empty()
                ? &*target->expression_map
                : nullptr;
        if (map != nullptr) {
            // A trigger only switches: the choice is stored for this source's later notes, its
            // output is sent, and the key sounds nothing on this route.
            if (const core::Articulation* hit = core::find_trigger_articulation(*map, *event)) {
                {
                    std::lock_guard lock(io.live_mutex);
                    io.articulations[route.source] = hit->id;
                }
                send_articulation_output(app, *snap, route.source, core::encode_articulation_output(hit));
                broadcast_event(app, {{"event", "MIDI_INPUT_ARTICULATION"}, {"articulation_id", hit->id}});
                continue;
            }
            if (event->kind != core::MidiEventKind::Note) continue;
            articulation = core::select_note_articulation(*map, *event, current);
            // Added in 64 bits so the sum cannot wrap before the range check. Note 120 with a
            // transpose of 12 gives 132, and this route stays silent.
            const std::int64_t shifted = std::int64_t{event->data1} + articulation->transpose;
            if (shifted < 0 || shifted > 127) continue;
            out_note = static_cast<std::uint8_t>(shifted);
            factor = std::clamp(event->data2 / 127.0 * articulation->velocity_scale, 0.0, 1.0);
        } else if (event->kind != core::MidiEventKind::Note) {
            continue;
        }
        const auto pitch = core::modify_note_pitch(mods, out_note);
        if (!pitch) continue;
        const std::uint8_t out_velocity = live_velocity(mods, factor);
        // Sent ahead of the notes, so the messages that select the articulation go out before the
        // note they apply to.
        send_articulation_output(app, *snap, route.source, core::encode_articulation_output(articulation));
        for (const LiveRouteTarget& t : route.targets) {
            // The table holds cents per pitch class and the offset is in semitones: for pitch 64
            // the index is 4, and an entry of -14 gives -0.14.
            const double offset = t.tuning ? (*t.tuning)[*pitch % 12] / 100.0 : 0.0;
            send_live_note_on(app, t.track_id, *pitch, out_velocity, offset, arrival_ms, t.patch);
            started.emplace_back(t.track_id, *pitch);
        }
        // Several routes may sound, but the broadcast and the port's played note describe the
        // first one that did.
        if (!first_played) {
            first_played = std::pair{*pitch, out_velocity};
            first_source = route.source;
        }
    }
    // A key that sounded nowhere leaves the port's note records as they were; only its harmonizer
    // key has been noted.
    if (!first_played) return;
    // Striking a key again under the pedal takes it off the held list, so lifting the pedal does
    // not cut a note whose key is down.
    port.held.reset(note);
    port.played[note] = first_played->first;
    port.note_targets[note] = std::move(started);
    broadcast_input_note(app, first_played->first, first_played->second, true, first_source, arrival_ms);
}

// Stops what the matching note-on recorded, at the pitches it used then. The current routes serve
// only as a fallback and to name the track in the broadcast. The caller holds port.mutex.
void note_off(const AppState& app, MidiInputPortState& port, std::uint8_t note, std::uint8_t channel,
              double arrival_ms) {
    const auto snap = live_input_snapshot(app);
    key_harmonizers(app, port, *snap, note, false);
    std::uint8_t played = std::exchange(port.played[note], 0);
    const LiveInputRoute* first = snap->routes.empty() ? nullptr : &snap->routes.front();
    // With no played note recorded, the pitch is worked out from the first route's modifiers
    // alone, without rules or expression map. Its channel filter applies here too, and a note it
    // rejects ends the release.
    if (played == 0) {
        const core::MidiModifiers neutral;
        const core::MidiModifiers& mods = first != nullptr ? first->modifiers : neutral;
        if (first != nullptr && mods.midi_channel >= 1 && mods.midi_channel <= 16 && mods.midi_channel != channel + 1) {
            return;
        }
        const auto p = core::modify_note_pitch(mods, note);
        if (!p) return;
        played = *p;
    }
    std::vector<std::pair<std::string, std::uint8_t>> targets;
    // Taken out of the record, so a second release of the same key cannot send these note-offs
    // again.
    if (auto& entry = port.note_targets[note]; entry) {
        targets = std::move(*entry);
        entry.reset();
    }
    if (targets.empty() && first != nullptr) {
        for (const LiveRouteTarget& t : first->targets) targets.emplace_back(t.track_id, played);
    }
    for (const auto& [track, out] : targets) send_live_note_off(app, track, out, arrival_ms);
    broadcast_input_note(app, played, 0, false, first != nullptr ? first->source : std::string(), arrival_ms);
}

// Returns null once a port is closed, which discards messages still queued for it. A reopened port
// has a new serial, so old messages cannot reach it. The shared pointer keeps the state alive
// while the worker handles a message.
std::shared_ptr<MidiInputPortState> port_by_serial(MidiIo& io, std::uint32_t serial) {
    std::lock_guard lock(io.inputs_mutex);
    for (const auto& [name, state] : io.input_states) {
        if (state->serial == serial) return state;
    }
    return nullptr;
}

void start_worker(const AppState& app) {
    MidiIo& io = *app.midi;
    // Concurrent openers wait here until the first has finished, so input_tx is set for each of
    // them on return.
    std::call_once(io.worker_started, [&] {
        auto [tx, rx] = core::bounded_channel<MidiInputMessage>(kMidiInputQueueCapacity);
        io.input_tx = std::move(tx);
        // Set before publishing: a command that lands in between sees the flag and publishes as
        // well, so its edit is not missed.
        io.live_input_running.store(true, std::memory_order_release);
        publish_live_input_snapshot(app);
        (void)platform::spawn_detached_thread("kv-midi-in", [app, rx = std::move(rx)]() mutable {
            for (;;) {
                // A timeout just loops; the thread ends when the channel reports that its senders
                // are gone.
                auto m = rx.recv_timeout(std::chrono::seconds(1));
                if (!m) {
                    if (m.error() == core::TryRecvError::Disconnected) return;
                    continue;
                }
                if (auto port = port_by_serial(*app.midi, m->port_serial)) {
                    // Held for the whole message, so closing the port waits for a note in progress
                    // to be recorded before it releases anything.
                    std::lock_guard lock(port->mutex);
                    handle_midi_input(app, *port, *m);
                }
            }
        });
    });
}

}  // namespace

std::optional<MidiInputMessage> accept_midi_input(std::span<const std::uint8_t> bytes, std::uint32_t port_serial,
                                                  double arrival_ms) noexcept {
    // Each accepted kind has a status and two data bytes. Bytes after the third are ignored, and
    // the channel travels on in the low half of the status.
    if (bytes.size() < 3) return std::nullopt;
    const std::uint8_t status = bytes[0];
    const std::uint8_t kind = status & 0xF0;
    if (kind != 0x80 && kind != 0x90 && kind != 0xB0) return std::nullopt;
    if ((bytes[1] & 0x80) != 0 || (bytes[2] & 0x80) != 0) return std::nullopt;
    return MidiInputMessage{arrival_ms, port_serial, status, bytes[1], bytes[2]};
}

void queue_midi_input(const core::BoundedSender<MidiInputMessage>& tx, std::atomic<std::uint64_t>& dropped,
                      std::uint32_t port_serial, std::span<const std::uint8_t> bytes) noexcept {
    // Stamped here on the callback's thread, so the age broadcast later includes the time spent in
    // the queue.
    const auto m = accept_midi_input(bytes, port_serial, core::engine_clock_ms());
    if (!m) return;
    if (!tx.try_send(*m)) dropped.fetch_add(1, std::memory_order_relaxed);
}

void handle_midi_input(const AppState& app, MidiInputPortState& port, const MidiInputMessage& m) {
    const std::uint8_t kind = m.status & 0xF0;
    const std::uint8_t channel = m.status & 0x0F;
    const std::uint8_t data1 = m.data1 & 0x7F;
    if (kind == 0xB0) {
        // Controller 64 is the sustain pedal in the MIDI standard, where values from 64 up mean
        // down. Other controllers end here.
        if (data1 != 64) return;
        if (m.data2 >= 64) {
            port.pedal = true;
            return;
        }
        port.pedal = false;
        // Lifting the pedal releases only the keys let go while it was down; keys still pressed
        // are not in the held set and sound on.
        for (std::uint8_t n = 0; n < 128; ++n) {
            if (!port.held.test(n)) continue;
            port.held.reset(n);
            note_off(app, port, n, channel, m.arrival_ms);
        }
        return;
    }
    // A note-on with velocity 0 is a note-off by MIDI convention. Under the pedal it is only
    // marked, so the harmonizer key stays down too.
    if (kind == 0x80 || (kind == 0x90 && m.data2 == 0)) {
        if (port.pedal) {
            port.held.set(data1);
            return;
        }
        note_off(app, port, data1, channel, m.arrival_ms);
        return;
    }
    if (kind == 0x90) note_on(app, port, channel, data1, m.data2, m.arrival_ms);
}

// Opens in steps with no mutex held across the back end's open call. A failed open takes the port
// state back out and starts the retry wait for that name.
void open_midi_input_port(const AppState& app, std::string_view name) {
    MidiIo& io = *app.midi;
    {
        std::lock_guard lock(io.inputs_mutex);
        if (io.inputs.contains(name)) return;
    }
    const std::uint64_t now = core::engine_clock_ms_u64();
    {
        std::lock_guard lock(io.settings_mutex);
        if (const auto it = io.input_failures.find(name); it != io.input_failures.end()) {
            // If the clock reads earlier than the recorded failure, the difference counts as 0 and
            // the wait goes on, instead of wrapping to a huge value.
            const std::uint64_t since = now >= it->second ? now - it->second : 0;
            if (since < kRetryMs) return;
        }
    }
    // Must come before the open below, because the callback copies input_tx and starting the
    // worker is what creates it.
    start_worker(app);
    auto state = std::make_shared<MidiInputPortState>();
    state->name = std::string(name);
    {
        std::lock_guard lock(io.inputs_mutex);
        state->serial = io.next_serial++;
        // Published before the port opens, so the first message finds it.
        io.input_states[state->name] = state;
    }
    // The callback captures the sender, the drop counter and the serial, but not the port state,
    // so it has no need of the port's mutex.
    auto opened = platform::open_midi_input(
        name, [tx = io.input_tx, dropped = io.dropped, serial = state->serial](std::span<const std::uint8_t> bytes) {
            queue_midi_input(tx, *dropped, serial, bytes);
        });
    if (!opened) {
        {
            std::lock_guard lock(io.inputs_mutex);
            io.input_states.erase(state->name);
        }
        bool first = false;
        {
            std::lock_guard lock(io.settings_mutex);
            // Read before the entry is written. A successful open erases the entry, so a failure
            // after that is logged again.
            first = !io.input_failures.contains(name);
            io.input_failures[std::string(name)] = now;
        }
        if (first) {
            midi_input_log().warn("failed to open MIDI input {}: {} — another program is probably holding it; retrying at most "
                       "every {}s",
                       name, opened.error(), kRetryMs / 1000);
        }
        return;
    }
    {
        std::lock_guard lock(io.inputs_mutex);
        io.inputs[state->name] = std::move(*opened);
    }
    std::lock_guard lock(io.settings_mutex);
    io.input_failures.erase(state->name);
}

void open_midi_inputs(const AppState& app) {
    const platform::MidiPortLists lists = platform::list_midi_ports();
    std::vector<std::string> wanted;
    {
        // The wanted names are collected first because open_midi_input_port takes settings_mutex
        // itself.
        std::lock_guard lock(app.midi->settings_mutex);
        for (const auto& name : lists.inputs) {
            if (!app.midi->disabled_inputs.contains(name)) wanted.push_back(name);
        }
    }
    for (const auto& name : wanted) open_midi_input_port(app, name);
}

void close_midi_input_port(const AppState& app, std::string_view name) {
    MidiIo& io = *app.midi;
    std::unique_ptr<platform::MidiInputConnection> connection;
    std::shared_ptr<MidiInputPortState> state;
    {
        // Both entries leave the maps together. From then on the worker no longer finds the port,
        // and the connection can be closed without inputs_mutex held.
        std::lock_guard lock(io.inputs_mutex);
        if (const auto it = io.inputs.find(name); it != io.inputs.end()) {
            connection = std::move(it->second);
            io.inputs.erase(it);
        }
        if (const auto it = io.input_states.find(name); it != io.input_states.end()) {
            state = std::move(it->second);
            io.input_states.erase(it);
        }
    }
    // Closed first, so no new note lands after the releases.
    connection.reset();
    if (!state) return;
    // Waits for a message the worker already has in hand, whose note would otherwise be recorded
    // after the loop had passed it.
    std::lock_guard lock(state->mutex);
    const double now = core::engine_clock_ms();
    for (std::uint8_t n = 0; n < 128; ++n) {
        // Calls note_off directly, past the pedal check, so notes the pedal was holding stop as
        // well.
        if (state->played[n] != 0 || state->note_targets[n]) {
            note_off(app, *state, n, 0, now);
        } else if (state->harmonizer_keys.test(n)) {
            // Keyed but played nowhere (no route took it): only the key goes.
            key_harmonizers(app, *state, *live_input_snapshot(app), n, false);
        }
    }
}

// Works on a copy of the tracks so the session lock is released before live_mutex is taken.
void set_live_input(const AppState& app, core::LiveInputRequest request) {
    std::vector<core::Track> tracks;
    {
        std::lock_guard lock(app.engine_state->mutex);
        tracks = app.engine_state->state.tracks;
    }
    MidiIo& io = *app.midi;
    {
        std::lock_guard lock(io.live_mutex);
        auto table = core::install_live_input_targets(request, tracks, *io.live_targets, io.articulations);
        // A new vector replaces the old one instead of changing it in place, because published
        // snapshots still point into the old table.
        io.live_targets = std::make_shared<const std::vector<core::LiveInputTarget>>(std::move(table));
    }
    // Runs after live_mutex is released, since publishing takes it to read the table.
    publish_live_input_snapshot(app);
}

void broadcast_midi_devices(const AppState& app) {
    std::set<std::string, std::less<>> open;
    {
        std::lock_guard lock(app.midi->inputs_mutex);
        for (const auto& [name, conn] : app.midi->inputs) open.insert(name);
    }
    const platform::MidiPortLists lists = platform::list_midi_ports();
    // The flag is touched only when there is no back end, so the one warning is not used up by a
    // call that finds ports.
    if (lists.backend.api == platform::MidiApi::None && !app.midi->warned_no_backend.exchange(true)) {
        midi_input_log().warn("MIDI ports unavailable: {}", lists.backend.problem);
    }
    nlohmann::json inputs = nlohmann::json::array();
    for (const auto& name : lists.inputs) {
        // The name doubles as the id because ports are opened and closed by name. "enabled" tells
        // whether the port is open now, not whether the settings allow it.
        inputs.push_back({{"id", name}, {"name", name}, {"is_input", true}, {"enabled", open.contains(name)}});
    }
    nlohmann::json outputs = nlohmann::json::array();
    for (const auto& name : lists.outputs) {
        outputs.push_back({{"id", name}, {"name", name}, {"is_input", false}, {"enabled", false}});
    }
    broadcast_event(app, {{"event", "MIDI_DEVICES"}, {"inputs", std::move(inputs)}, {"outputs", std::move(outputs)}});
}

}  // namespace kv::server
