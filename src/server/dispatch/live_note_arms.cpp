// MIDI_NOTE_ON and MIDI_NOTE_OFF (a note played now on a track's instrument,
// or on the built-in synth's bus without one), and SET_SYNTH_PARAM and
// SET_SYNTH_WAVE (the built-in synth's instrument-wide settings, sent whole
// after every change). None of them answers. A full command channel drops
// and counts a setting or a note-on (with its note-off); a note-off waits
// for room (note_sends.hpp).
#include "server/dispatch/live_note_arms.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine/audio_command.hpp"
#include "audio/instruments/synth_params.hpp"
#include "core/session/session_state.hpp"
#include "core/util/convert.hpp"
#include "core/util/engine_clock.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/engine_install_order.hpp"
#include "server/dispatch/fx_chain_mount.hpp"
#include "server/jobs/session_helpers.hpp"
#include "server/wire/live_note_commands.hpp"
#include "server/wire/sound_param_commands.hpp"
#include "server/wire/trigger_commands.hpp"

namespace kv::server {
namespace {

}  // namespace

// The session keeps the instrument-wide settings as one plain block: 13
// numbers in the order of SET_SYNTH_PARAM's keys, both waves in one word
// (oscillator 1 in the low byte) and the LFO destination in one byte.
audio::SynthParams synth_params_of(const core::SynthParams& s) {
    audio::SynthParams p;
    const auto& v = s.values;
    p.osc1_level = v[0];
    p.osc1_octave = core::saturate_cast<std::int32_t>(v[1]);
    p.osc2_level = v[2];
    p.osc2_octave = core::saturate_cast<std::int32_t>(v[3]);
    p.osc2_detune = v[4];
    p.filter_cutoff = v[5];
    p.filter_resonance = v[6];
    p.amp_attack = v[7];
    p.amp_decay = v[8];
    p.amp_sustain = v[9];
    p.amp_release = v[10];
    p.lfo_rate = v[11];
    p.lfo_depth = v[12];
    p.osc1_wave = static_cast<std::uint8_t>(s.word & 0xFF);
    p.osc2_wave = static_cast<std::uint8_t>(s.word >> 8);
    p.lfo_dest = s.byte;
    return p;
}

namespace {

core::SynthParams session_block_of(const audio::SynthParams& p) {
    core::SynthParams s;
    s.values = {p.osc1_level,
                static_cast<float>(p.osc1_octave),
                p.osc2_level,
                static_cast<float>(p.osc2_octave),
                p.osc2_detune,
                p.filter_cutoff,
                p.filter_resonance,
                p.amp_attack,
                p.amp_decay,
                p.amp_sustain,
                p.amp_release,
                p.lfo_rate,
                p.lfo_depth};
    s.word = static_cast<std::uint16_t>(p.osc1_wave | (p.osc2_wave << 8));
    s.byte = p.lfo_dest;
    return s;
}

// Edits the session's settings under the lock, then sends the whole record.
template <class Edit>
void change_synth_params(const AppState& app, Edit&& edit) {
    audio::SynthParams params;
    {
        std::lock_guard lock(app.engine_state->mutex);
        core::EngineState& state = app.engine_state->state;
        params = synth_params_of(state.synth_params);
        edit(params);
        state.synth_params = session_block_of(params);
    }
    send_command(app, audio::AudioCommand(audio::AudioCommand::SetSynthPatch{params}));
}

// The kinds that play live MIDI, the same for a note's start and its end.
bool plays_live_midi(const std::string& kind) {
    return kind == "midi" || kind == "beats" || kind == "sampler" || kind == "instrument";
}

// More held starts of one note number than this forget the oldest.
constexpr std::size_t kHeldUntargetedStarts = 16;

void note_off(const AppState& app, action::MidiNoteOff& c);

void note_on(const AppState& app, action::MidiNoteOn& c) {
    // Velocity 0 is a release, as MIDI has it: it neither sounds nor holds a voice.
    if (c.velocity == 0) {
        action::MidiNoteOff off{c.note, c.channel, std::move(c.track_id), c.age_ms};
        note_off(app, off);
        return;
    }
    send_note_to_harmonizers(app, c.note, true);
    std::string target;
    std::optional<audio::SynthPatch> patch;
    const bool untargeted = !c.track_id || c.track_id->empty();
    {
        std::lock_guard lock(app.engine_state->mutex);
        const core::EngineState& state = app.engine_state->state;
        if (!untargeted) {
            target = *c.track_id;
        } else {
            for (const core::Track& t : state.tracks) {
                if (t.armed && plays_live_midi(t.kind)) {
                    target = t.id;
                    break;
                }
            }
        }
        patch = track_synth_patch(state, target);
    }
    if (untargeted) {
        // Remembered before the note is sent, so its release finds it.
        std::lock_guard lock(app.untargeted_live_notes->mutex);
        std::vector<std::string>& held = app.untargeted_live_notes->value[c.note];
        if (held.size() >= kHeldUntargetedStarts) held.erase(held.begin());
        held.push_back(target);
    }
    const auto velocity = std::min<std::uint8_t>(c.velocity, 127);
    send_live_note_on(app, target, c.note, velocity, c.pitch_offset, live_note_arrival_ms(c.age_ms), patch);
}

void note_off(const AppState& app, action::MidiNoteOff& c) {
    send_note_to_harmonizers(app, c.note, false);
    std::string target;
    if (c.track_id && !c.track_id->empty()) {
        target = *c.track_id;
    } else {
        // Where the oldest held start of this note went; without one, the
        // first armed track that plays live MIDI, as a start would pick.
        bool found = false;
        {
            std::lock_guard lock(app.untargeted_live_notes->mutex);
            std::vector<std::string>& held = app.untargeted_live_notes->value[c.note];
            if (!held.empty()) {
                target = std::move(held.front());
                held.erase(held.begin());
                found = true;
            }
        }
        if (!found) {
            std::lock_guard lock(app.engine_state->mutex);
            for (const core::Track& t : app.engine_state->state.tracks) {
                if (t.armed && plays_live_midi(t.kind)) {
                    target = t.id;
                    break;
                }
            }
        }
    }
    send_live_note_off(app, target, c.note, live_note_arrival_ms(c.age_ms));
}

}  // namespace

double live_note_arrival_ms(double age_ms) noexcept {
    if (!(std::isfinite(age_ms) && age_ms > 0.0 && age_ms <= 1000.0)) return -1.0;
    return std::max(core::engine_clock_ms() - age_ms, 0.0);
}

void send_live_note_on(const AppState& app, std::string_view track_id, std::uint8_t note, std::uint8_t velocity,
                       double pitch_offset, double arrival_ms, const std::optional<audio::SynthPatch>& patch) {
    audio::LiveNoteEvent e;
    e.arrival_ms = arrival_ms;
    // An offset that is not finite counts as none; the voices limit the rest.
    e.pitch_offset = std::isfinite(pitch_offset) ? pitch_offset : 0.0;
    if (patch) {
        e.has_voice_patch = 1;
        e.voice_patch = *patch;
    }
    e.is_on = 1;
    e.note = note;
    e.velocity = velocity;
    e.track_id = audio::inline_str64(track_id);
    send_track_note(app, audio::AudioCommand(audio::AudioCommand::LiveNoteOn{e}));
}

void send_live_note_off(const AppState& app, std::string_view track_id, std::uint8_t note, double arrival_ms) {
    send_track_note(app, audio::AudioCommand(audio::AudioCommand::LiveNoteOff{arrival_ms, note, audio::inline_str64(track_id)}));
}

bool harmonizer_follows_keys(const core::FxParams& params) noexcept {
    return params.harm_on != 0 && params.harm_keySource >= 3.0F;
}

void send_note_to_harmonizers(const AppState& app, std::uint8_t note, bool on) {
    std::vector<std::string> tracks;
    {
        std::lock_guard lock(app.engine_state->mutex);
        for (const auto& [id, params] : app.engine_state->state.track_fx_params) {
            if (harmonizer_follows_keys(params)) tracks.push_back(id);
        }
    }
    send_note_to_harmonizer_tracks(app, tracks, note, on);
}

void send_note_to_harmonizer_tracks(const AppState& app, std::span<const std::string> tracks, std::uint8_t note,
                                    bool on) {
    hold_harmonizer_key(note, on);
    for (const std::string& id : tracks) {
        send_command(app, audio::AudioCommand(audio::AudioCommand::HarmonizerNote{on, audio::inline_str64(id), note}));
    }
}

bool run_live_note_arm(EngineAction& action, const ArmContext& ctx) {
    using K = EngineActionKind;
    switch (action.kind) {
        case K::MidiNoteOn:
            return with_record<action::MidiNoteOn>(action, [&](auto& c) { note_on(ctx.app, c); });
        case K::MidiNoteOff:
            return with_record<action::MidiNoteOff>(action, [&](auto& c) { note_off(ctx.app, c); });
        case K::SetSynthParam:
            return with_record<action::SetSynthParam>(action, [&](auto& c) {
                change_synth_params(ctx.app, [&](audio::SynthParams& p) { audio::set_synth_param(p, c.key, c.value); });
            });
        case K::SetSynthWave:
            return with_record<action::SetSynthWave>(action, [&](auto& c) {
                change_synth_params(ctx.app, [&](audio::SynthParams& p) { audio::set_synth_wave_by_name(p, c.osc, c.wave); });
            });
        default: return false;
    }
}

}  // namespace kv::server
