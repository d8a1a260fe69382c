// Live notes and the built-in synth's settings: the commands that reach the
// audio thread, their targets, stamps, clamps and patches, and what becomes
// of notes that find the command channels full.
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio/instruments/synth_voices.hpp"
#include "core/util/engine_clock.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/note_sends.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using LiveNoteArms = DispatchTest;

template <class V>
std::vector<V> all_of(std::vector<audio::AudioCommand> commands) {
    std::vector<V> out;
    for (auto& c : commands) {
        if (auto* v = std::get_if<V>(&c.payload)) out.push_back(std::move(*v));
    }
    return out;
}

TEST_F(LiveNoteArms, NoteOnCarriesTheTracksPatch) {
    add_track("keys", "Keys", "instrument").instrument_preset = "synth-fm";
    send(R"({"action":"MIDI_NOTE_ON","track_id":"keys","channel":0,"note":60,"velocity":255,"pitch_offset":0.5})");
    const auto on = only_command<audio::AudioCommand::LiveNoteOn>();
    EXPECT_EQ(on.event.track_id.view(), "keys");
    EXPECT_EQ(on.event.note, 60);
    EXPECT_EQ(on.event.velocity, 127) << "velocity limited to 127";
    EXPECT_EQ(on.event.is_on, 1);
    EXPECT_EQ(on.event.pitch_offset, 0.5);
    EXPECT_EQ(on.event.arrival_ms, -1.0);
    ASSERT_EQ(on.event.has_voice_patch, 1U);
    EXPECT_EQ(on.event.voice_patch.timbre, audio::synth_patch_for_voice("synth-fm").timbre);
    EXPECT_TRUE(events().empty()) << "notes are never answered";
}

TEST_F(LiveNoteArms, TargetsWithoutATrackId) {
    add_track("mic", "Mic", "audio").armed = true;
    add_track("keys", "Keys", "instrument").armed = true;
    add_track("pads", "Pads", "sampler");
    send(R"({"action":"MIDI_NOTE_ON","channel":0,"note":60,"velocity":90})");
    const auto on = only_command<audio::AudioCommand::LiveNoteOn>();
    EXPECT_EQ(on.event.track_id.view(), "keys") << "a note-on takes the first armed track that plays live MIDI";

    // The armed track changes while the note is held: its note-off still
    // goes where the note-on went, and the next note to the new one.
    state().tracks[1].armed = false;
    state().tracks[2].armed = true;
    send(R"({"action":"MIDI_NOTE_OFF","channel":0,"note":60})");
    EXPECT_EQ(only_command<audio::AudioCommand::LiveNoteOff>().track_id.view(), "keys");
    send(R"({"action":"MIDI_NOTE_ON","channel":0,"note":60,"velocity":90})");
    EXPECT_EQ(only_command<audio::AudioCommand::LiveNoteOn>().event.track_id.view(), "pads");
    send(R"({"action":"MIDI_NOTE_OFF","channel":0,"note":60})");
    EXPECT_EQ(only_command<audio::AudioCommand::LiveNoteOff>().track_id.view(), "pads");
    // A note-off with no note-on held takes the armed track, as a note-on would.
    send(R"({"action":"MIDI_NOTE_OFF","channel":0,"note":60})");
    EXPECT_EQ(only_command<audio::AudioCommand::LiveNoteOff>().track_id.view(), "pads");

    state().tracks.clear();
    send(R"({"action":"MIDI_NOTE_ON","channel":3,"note":61,"velocity":90})");
    const auto bus = only_command<audio::AudioCommand::LiveNoteOn>();
    EXPECT_TRUE(bus.event.track_id.empty()) << "no armed track: the synth bus";
}

TEST_F(LiveNoteArms, VelocityZeroIsANoteOff) {
    add_track("keys", "Keys", "instrument").instrument_preset = "synth";
    send(R"({"action":"MIDI_NOTE_ON","track_id":"keys","channel":0,"note":64,"velocity":0})");
    const auto off = only_command<audio::AudioCommand::LiveNoteOff>();
    EXPECT_EQ(off.note, 64);
    EXPECT_EQ(off.track_id.view(), "keys");
}

TEST_F(LiveNoteArms, ArrivalStamps) {
    struct Case {
        const char* age;
        double age_ms;  // < 0: no stamp
    };
    for (const Case& c : {Case{"0", -1}, Case{"1000", 1000}, Case{"1000.001", -1}, Case{"-5", -1}, Case{"12.5", 12.5},
                          Case{"1e400", -1}}) {
        const double before = core::engine_clock_ms();
        send(std::string(R"({"action":"MIDI_NOTE_OFF","channel":0,"note":60,"age_ms":)") + c.age + "}");
        const double after = core::engine_clock_ms();
        auto sent = all_of<audio::AudioCommand::LiveNoteOff>(commands());
        if (c.age_ms < 0 && std::string(c.age) == "1e400" && sent.empty()) continue;  // refused by the reader
        ASSERT_EQ(sent.size(), 1u) << c.age;
        if (c.age_ms < 0) {
            EXPECT_EQ(sent[0].arrival_ms, -1.0) << c.age;
        } else {
            EXPECT_GE(sent[0].arrival_ms, std::max(before - c.age_ms, 0.0)) << c.age;
            EXPECT_LE(sent[0].arrival_ms, std::max(after - c.age_ms, 0.0)) << c.age;
        }
    }
}

TEST_F(LiveNoteArms, HarmonizersFollowingMidiHearTheNote) {
    add_track("keys", "Keys", "instrument");
    auto& listening = state().track_fx_params["vox"];
    listening.harm_on = 1;
    listening.harm_keySource = 3.0F;
    auto& by_key = state().track_fx_params["gtr"];
    by_key.harm_on = 1;
    by_key.harm_keySource = 2.0F;
    send(R"({"action":"MIDI_NOTE_ON","track_id":"keys","channel":0,"note":67,"velocity":80})");
    auto sent = commands();
    ASSERT_EQ(sent.size(), 2u);
    const auto* harm = std::get_if<audio::AudioCommand::HarmonizerNote>(&sent[1].payload);
    ASSERT_NE(harm, nullptr);
    EXPECT_EQ(harm->track_id.view(), "vox");
    EXPECT_EQ(harm->note, 67);
    EXPECT_TRUE(harm->on);
    send(R"({"action":"MIDI_NOTE_OFF","track_id":"keys","channel":0,"note":67})");
    const auto off = all_of<audio::AudioCommand::HarmonizerNote>(commands());
    ASSERT_EQ(off.size(), 1u);
    EXPECT_FALSE(off[0].on);
}

TEST_F(LiveNoteArms, SynthParamsAreClampedKeptAndSentWhole) {
    struct Case {
        const char* key;
        const char* value;
        float audio::SynthParams::*field;
        float expected;
    };
    const Case cases[] = {
        {"osc2.detune", "80", &audio::SynthParams::osc2_detune, 50.0F},
        {"filter.cutoff", "1e39", &audio::SynthParams::filter_cutoff, 20000.0F},
        {"filter.cutoff", "-1e39", &audio::SynthParams::filter_cutoff, 20.0F},
        {"lfo.rate", "0", &audio::SynthParams::lfo_rate, 0.1F},
        {"amp.release", "7", &audio::SynthParams::amp_release, 3.0F},
        {"filter.resonance", "20", &audio::SynthParams::filter_resonance, 18.0F},
        {"lfo.depth", "0.25", &audio::SynthParams::lfo_depth, 0.25F},
    };
    for (const Case& c : cases) {
        send(std::string(R"({"action":"SET_SYNTH_PARAM","key":")") + c.key + R"(","value":)" + c.value + "}");
        const auto patch = only_command<audio::AudioCommand::SetSynthPatch>();
        EXPECT_EQ(patch.params.*c.field, c.expected) << c.key << " " << c.value;
    }
    send(R"({"action":"SET_SYNTH_PARAM","key":"lfo.dest","value":1.7})");
    send(R"({"action":"SET_SYNTH_PARAM","key":"osc1.octave","value":2.9})");
    send(R"({"action":"SET_SYNTH_PARAM","key":"osc2.octave","value":-1e39})");
    send(R"({"action":"SET_SYNTH_PARAM","key":"no.such.key","value":3})");
    const auto sent = all_of<audio::AudioCommand::SetSynthPatch>(commands());
    ASSERT_EQ(sent.size(), 4u) << "an unknown key is still sent";
    const audio::SynthParams& p = sent.back().params;
    EXPECT_EQ(p.lfo_dest, 1);
    EXPECT_EQ(p.osc1_octave, 2);
    EXPECT_EQ(p.osc2_octave, std::numeric_limits<std::int32_t>::min());
    // Every earlier change is kept in the session.
    EXPECT_EQ(p.osc2_detune, 50.0F);
    EXPECT_EQ(p.lfo_depth, 0.25F);
    EXPECT_EQ(p.amp_attack, 0.01F) << "untouched settings keep their defaults";
    EXPECT_EQ(p.osc1_level, 0.8F);
    EXPECT_EQ(p.osc1_wave, 1);
}

TEST_F(LiveNoteArms, SynthWavesByName) {
    struct Case {
        const char* frame;
        std::uint8_t osc1;
        std::uint8_t osc2;
    };
    const Case cases[] = {
        {R"({"action":"SET_SYNTH_WAVE","osc":1,"wave":"sine"})", 0, 0},
        {R"({"action":"SET_SYNTH_WAVE","osc":2,"wave":"square"})", 0, 2},
        {R"({"action":"SET_SYNTH_WAVE","osc":3,"wave":"square"})", 0, 2},
        {R"({"action":"SET_SYNTH_WAVE","osc":1,"wave":"Sine"})", 1, 2},
        {R"({"action":"SET_SYNTH_WAVE","osc":2,"wave":"saw"})", 1, 1},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto patch = only_command<audio::AudioCommand::SetSynthPatch>();
        EXPECT_EQ(patch.params.osc1_wave, c.osc1) << c.frame;
        EXPECT_EQ(patch.params.osc2_wave, c.osc2) << c.frame;
    }
}


// ---- Channels full -------------------------------------------------------------

std::string live_frame(const std::string& track, int note, bool on) {
    std::string frame = std::string(R"({"action":")") + (on ? "MIDI_NOTE_ON" : "MIDI_NOTE_OFF") +
                        R"(","channel":0,"track_id":")" + track + R"(","note":)" + std::to_string(note);
    return on ? frame + R"(,"velocity":100})" : frame + "}";
}

// What the audio thread would make of the notes it received, in order: the
// keys sounding, and the note-offs that found nothing to end.
struct Replay {
    std::map<std::pair<std::string, int>, int> sounding;
    int note_ons = 0;
    int stray_offs = 0;

    void take(const std::vector<audio::AudioCommand>& commands) {
        for (const auto& c : commands) {
            if (const auto* on = std::get_if<audio::AudioCommand::LiveNoteOn>(&c.payload)) {
                ++sounding[{std::string(on->event.track_id.view()), on->event.note}];
                ++note_ons;
            } else if (const auto* off = std::get_if<audio::AudioCommand::LiveNoteOff>(&c.payload)) {
                const auto it = sounding.find({std::string(off->track_id.view()), off->note});
                if (it == sounding.end()) {
                    ++stray_offs;
                } else if (--it->second == 0) {
                    sounding.erase(it);
                }
            }
        }
    }
};

class LiveNotesPastTheChannels : public DispatchTest {
  protected:
    std::uint64_t refused() { return app().commands->refused_commands->load(); }

    // The audio thread takes everything waiting, and what was held back
    // follows, until nothing is held.
    void drain_until_nothing_held(Replay& replay) {
        replay.take(commands());
        for (int round = 0; round < 20 && held_note_end_count(app()) > 0; ++round) {
            send_held_note_ends(app());
            replay.take(commands());
        }
        replay.take(commands());
        EXPECT_EQ(held_note_end_count(app()), 0u);
    }
};

// 1,152 note-ons (nine tracks' keyboards) and then their note-offs: the
// channels hold 576 commands. Every note-on that went out is ended by a
// note-off after it; those that found no room are dropped and counted, and
// their note-offs with them, so none of them ends a note it does not own.
TEST_F(LiveNotesPastTheChannels, EveryNoteThatWentOutIsEnded) {
    for (bool on : {true, false}) {
        for (int t = 0; t < 9; ++t) {
            for (int note = 0; note < 128; ++note) send(live_frame("t" + std::to_string(t), note, on));
        }
    }
    Replay replay;
    drain_until_nothing_held(replay);
    EXPECT_EQ(replay.note_ons, 576) << "the channels take as many note-ons as they hold";
    EXPECT_TRUE(replay.sounding.empty()) << replay.sounding.size() << " keys sound on after their note-offs";
    EXPECT_EQ(replay.stray_offs, 0) << "a dropped note-on's end was sent";
    EXPECT_EQ(refused(), 1152u - 576u) << "each dropped note-on counts once; a held note-off is not refused";
}

// Note-offs are waiting: a note-on does not overtake them (it could start a
// note one of them ends), it is dropped with its note-off; once there is
// room, notes go out as before and keep their order.
TEST_F(LiveNotesPastTheChannels, ANoteOnBehindHeldNoteOffsIsDroppedWithItsEnd) {
    // The channels' 576 slots: key 5 of fill0 twice, then 574 other keys.
    send(live_frame("fill0", 5, true));
    for (int i = 0; i < 575; ++i) send(live_frame("fill" + std::to_string(i / 128), i % 128, true));
    send(live_frame("keys", 60, true));   // no room: dropped
    send(live_frame("fill0", 5, false));  // held
    send(live_frame("keys", 61, true));   // behind a held note-off: dropped
    send(live_frame("keys", 60, false));  // its note-on never went: absorbed
    send(live_frame("keys", 61, false));  // the same
    send(live_frame("fill0", 5, false));  // waits with the held one of its key
    EXPECT_EQ(held_note_end_count(app()), 2u);
    EXPECT_EQ(refused(), 2u);

    // The retry tick may send the held note-offs as soon as there is room,
    // so what arrives is judged whole.
    std::vector<audio::AudioCommand> got = commands();
    send_held_note_ends(app());
    for (auto& c : commands()) got.push_back(std::move(c));
    EXPECT_EQ(held_note_end_count(app()), 0u);
    Replay replay;
    replay.take(got);
    EXPECT_EQ(got.size(), 578u);
    EXPECT_EQ(replay.note_ons, 576);
    EXPECT_EQ(replay.stray_offs, 0) << "a note-off arrived before its note-on, or for a dropped one";
    EXPECT_EQ(replay.sounding.size(), 574u) << "both ends of key 5 on fill0 arrive, nothing else ends";
    EXPECT_EQ(replay.sounding.count({"fill0", 5}), 0u);
    EXPECT_EQ(replay.sounding.count({"keys", 60}) + replay.sounding.count({"keys", 61}), 0u);

    send(live_frame("keys", 60, true));
    send(live_frame("keys", 60, false));
    const auto later = commands();
    ASSERT_EQ(later.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<audio::AudioCommand::LiveNoteOn>(later[0].payload));
    EXPECT_TRUE(std::holds_alternative<audio::AudioCommand::LiveNoteOff>(later[1].payload));
}

}  // namespace
}  // namespace kv::server
