/*
 * Sends MIDI output commands through the dispatcher and checks what leaves it on three ways out:
 * short messages and port control for the output thread, and route tables and note schedules for
 * the audio thread. The fixture holds the receiving ends of the first two, so everything queued
 * waits until the test reads it. Reading drains a queue, so each check sees only what was sent
 * since the last one. An output id must be set on a track before rig, fader or SysEx data can
 * reach a port.
 */
#include "server/dispatch/midi_port_arms.hpp"

#include <optional>
#include <string>
#include <variant>

#include "audio/mixer/events/schedules.hpp"
#include "dispatch_fixture.hpp"
#include "server/midi/midi_io.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using Bytes = std::vector<int>;

// The dispatcher with the MIDI output thread's two channels in the test's
// hands.
class MidiPortArms : public DispatchTest {
protected:
    // The app gets the sending ends and the fixture keeps the receivers. No output thread consumes
    // them, so up to 64 short messages can wait; the control queue has no bound.
    MidiPortArms() {
        auto [tx, rx] = core::bounded_channel<audio::MidiOutMessage>(64);
        auto [ctl_tx, ctl_rx] = core::unbounded_channel<audio::MidiOutControl>();
        app().midi->messages = std::move(tx);
        app().midi->control = std::move(ctl_tx);
        messages_rx = std::move(rx);
        control_rx = std::move(ctl_rx);
    }

    // port, then the message bytes; the empty messages that only wake the
    // output thread for a port command never reach a port
    std::vector<Bytes> messages() {
        std::vector<Bytes> out;
        while (auto m = messages_rx.try_recv()) {
            if (audio::midi_out_length(*m) == 0) continue;
            // The port goes first, so {0, 0xB2, 0x00, 0x01} reads as port 0 followed by a
            // three-byte message.
            Bytes b{audio::midi_out_port(*m)};
            for (int i = 0; i < audio::midi_out_length(*m); ++i) b.push_back(audio::midi_out_byte(*m, i));
            out.push_back(b);
        }
        return out;
    }
    std::vector<audio::MidiOutControl> controls() {
        std::vector<audio::MidiOutControl> out;
        while (auto c = control_rx.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    // The routes of the last note dispatch table sent.
    std::optional<std::vector<std::pair<std::string, std::uint16_t>>> last_table() {
        // Stays empty when no table was sent, which differs from a table without routes. Later
        // tables overwrite earlier ones, and the other commands read along the way are dropped.
        std::optional<std::vector<std::pair<std::string, std::uint16_t>>> found;
        for (auto& c : commands()) {
            if (auto* d = std::get_if<audio::AudioCommand::SetNoteDispatchTable>(&c.payload); d && d->table) {
                found = d->table->routes;
            }
        }
        return found;
    }

    core::BoundedReceiver<audio::MidiOutMessage> messages_rx;
    core::UnboundedReceiver<audio::MidiOutControl> control_rx;
};

TEST_F(MidiPortArms, TracksSharingANewOutputOpenOnePort) {
    add_track("a", "A", "instrument");
    add_track("b", "B", "instrument");
    add_track("c", "C", "instrument");
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"a","output_id":"synth:in"})");
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"b","output_id":"synth:in"})");
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"c","output_id":"__internal__"})");
    // Three tracks were set but only one port opens: the second track reuses the first one's port,
    // and the internal output needs none.
    const auto opens = controls();
    ASSERT_EQ(opens.size(), 1U);
    EXPECT_EQ(opens[0].kind, audio::MidiOutControl::Kind::Open);
    EXPECT_EQ(opens[0].port, 0);
    EXPECT_EQ(std::string(opens[0].bytes.begin(), opens[0].bytes.end()), "synth:in");
    using Routes = std::vector<std::pair<std::string, std::uint16_t>>;
    // Both tracks point at port 0, and the track on the internal output has no route at all.
    EXPECT_EQ(last_table(), (Routes{{"a", 0}, {"b", 0}}));
    EXPECT_FALSE(state().tracks[2].midi_output_id.has_value());
    // A second new output takes the next index; a track with no id still
    // registers its output.
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"nobody","output_id":"other:in"})");
    const auto more = controls();
    ASSERT_EQ(more.size(), 1U);
    EXPECT_EQ(more[0].port, 1);
}

// The note schedule goes out behind the new routes, so its install finds
// them and ends the notes the track's old taker is sounding; both ways.
TEST_F(MidiPortArms, AnOutputChangeSendsTheNoteScheduleBehindTheNewRoutes) {
    add_track("a", "A", "instrument");
    core::MidiNote n;
    n.start_beats = 1.0;
    n.length_beats = 8.0;
    n.note = 60;
    n.velocity = 100;
    // One note from beat 1 to beat 9 lies wholly inside the 16-beat clip, so its schedule holds
    // two events, a start and an end.
    add_clip("c", "a", 0.0, 16.0).midi_notes = {n};
    for (const char* output : {"synth:in", "__internal__"}) {
        send(std::string(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"a","output_id":")") + output + "\"}");
        std::optional<std::size_t> table;
        std::optional<std::size_t> schedule;
        const auto all = commands();
        // Notes the position of the last table and the last two-event schedule in the queue. The
        // audio thread takes commands in order, so a smaller index means installed earlier.
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (std::holds_alternative<audio::AudioCommand::SetNoteDispatchTable>(all[i].payload)) table = i;
            const auto* install = std::get_if<audio::AudioCommand::InstallNoteSchedule>(&all[i].payload);
            if (install != nullptr && install->schedule && install->schedule->events.size() == 2) schedule = i;
        }
        ASSERT_TRUE(table.has_value()) << output;
        ASSERT_TRUE(schedule.has_value()) << output << ": no note schedule followed the output change";
        EXPECT_LT(*table, *schedule) << output;
    }
}

// A rig chosen before there is a route sends nothing; its numbers go out once the output is set.
TEST_F(MidiPortArms, SettingTheOutputSendsTheRigsBankAndProgram) {
    add_track("a", "A", "instrument");
    send(R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"a","channel":3})");
    send(R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"a","rig":{"bankMsb":1,"bankLsb":5,"program":10}})");
    EXPECT_TRUE(messages().empty());  // no route yet
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"a","output_id":"synth:in"})");
    // Channel 3 is 2 on the wire, hence 0xB2 and 0xC2. Bank select goes as controller 0 with 1 and
    // controller 32 (0x20) with 5, and the program change with 10 comes last, since a synth
    // applies the bank at the next program change.
    EXPECT_EQ(messages(), (std::vector<Bytes>{{0, 0xB2, 0x00, 0x01}, {0, 0xB2, 0x20, 0x05}, {0, 0xC2, 0x0A}}));
    // Bank numbers without a program send nothing.
    add_track("b", "B", "instrument");
    send(R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"b","rig":{"bankMsb":1}})");
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"b","output_id":"synth:in"})");
    EXPECT_TRUE(messages().empty());
}

// Fractions are cut, so 5.7 gives 5, and the result is kept within 0 to 127: -3 becomes 0 and 200
// becomes 127. A string is not converted even if it holds digits, and an unknown key or track
// gives no number.
TEST_F(MidiPortArms, RigNumbersAreCutAndClamped) {
    add_track("a", "A", "instrument");
    send(R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"a","rig":{"program":5.7,"bankMsb":-3,"bankLsb":200,"text":"5"}})");
    EXPECT_EQ(instrument_rig_number(app(), "a", "program"), 5);
    EXPECT_EQ(instrument_rig_number(app(), "a", "bankMsb"), 0);
    EXPECT_EQ(instrument_rig_number(app(), "a", "bankLsb"), 127);
    EXPECT_EQ(instrument_rig_number(app(), "a", "text"), std::nullopt);
    EXPECT_EQ(instrument_rig_number(app(), "a", "missing"), std::nullopt);
    EXPECT_EQ(instrument_rig_number(app(), "nobody", "program"), std::nullopt);
}

TEST_F(MidiPortArms, SysexNeedsARouteValidBase64AndFraming) {
    add_track("a", "A", "instrument");
    send(R"({"action":"SEND_MIDI_SYSEX","track_id":"a","data_b64":"8H5/BgH3"})");
    EXPECT_TRUE(controls().empty());  // no route
    // Setting the output also queues a port open, which is drained here so that the empty check
    // below speaks only of SysEx.
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"a","output_id":"synth:in"})");
    (void)controls();
    // Each string spoils either the encoding, such as a stray character or a length that is not a
    // multiple of four, or the F0 to F7 framing of the decoded bytes. Any of these must be dropped
    // whole.
    for (const char* bad : {"8H5/BgH3!", "8A==", "8H5/BgH", "fn5/BgH3", "8H5/BgF/"}) {
        send(std::string(R"({"action":"SEND_MIDI_SYSEX","track_id":"a","data_b64":")") + bad + "\"}");
    }
    EXPECT_TRUE(controls().empty());
    send(R"({"action":"SEND_MIDI_SYSEX","track_id":"a","data_b64":"8H5/BgH3"})");
    const auto sent = controls();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].kind, audio::MidiOutControl::Kind::Sysex);
    // The framing bytes F0 and F7 are passed on with the data, not stripped.
    EXPECT_EQ(sent[0].bytes, (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}));
}

TEST_F(MidiPortArms, FaderAndPanReachTheRoutedPortOnTheTracksChannel) {
    add_track("a", "A", "instrument");
    add_track("b", "B", "instrument");
    send(R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"a","channel":1})");
    send(R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"b","channel":20})");
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"a","output_id":"one"})");
    send(R"({"action":"SET_TRACK_MIDI_OUTPUT","track_id":"b","output_id":"two"})");
    // Channels run from 1 to 16, so 20 is stored as 16.
    EXPECT_EQ(state().tracks[1].midi_channel, 16);
    send(R"({"action":"SET_FADER","track_id":"a","value":0.5})");
    send(R"({"action":"SET_PAN","track_id":"a","value":-0.5})");
    send(R"({"action":"SET_FADER","track_id":"b","value":1.5})");
    // Controller 7 is volume and 10 is pan. A fader at 0.5 gives 64, a pan of -0.5 lies a quarter
    // of the way from left to right and gives 32, and a fader above 1 stops at 127. Channel 16
    // shows as 0xBF, and the second output is port 1.
    EXPECT_EQ(messages(), (std::vector<Bytes>{{0, 0xB0, 7, 0x40}, {0, 0xB0, 10, 0x20}, {1, 0xBF, 7, 127}}));
}

}  // namespace
}  // namespace kv::server
