// The pitch-following kinds judged from outside: a tone uploaded and placed
// as a clip, the bass or harm kind set over /ws, the mix exported as 32-bit
// float and measured.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

class PitchFxE2E : public EngineTest {
  protected:
    // "trk-a" playing a sine of `hz` at `amp` for `seconds` from beat 0, the
    // output claimed and the kind's keys set.
    void tone_track(Client& ws, double hz, double amp, double seconds, const std::vector<std::pair<std::string, double>>& keys) {
        const Asset a = make_asset(
            "pitch-" + std::to_string(static_cast<int>(hz * 10)), seconds, [&](std::size_t k) { return tone(hz, amp, k); },
            [&](std::size_t k) { return tone(hz, amp, k); });
        upload(ws, a);
        add_track(ws, "trk-a");
        add_clip(ws, "trk-a", a.hash, 0.0, seconds * 2.0);
        claim_output(ws);
        for (const auto& [key, value] : keys) {
            ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "trk-a"}, {"key", key}, {"value", value}});
        }
    }

    // The strongest component of the left channel over [from, to) s between
    // lo and hi Hz, in 0.1 Hz steps around the best 1 Hz step.
    static double strongest(const Wav& w, double lo, double hi, double from, double to) {
        const std::size_t a = frame_at(from);
        const std::size_t b = frame_at(to);
        double best = lo;
        double best_a = -1.0;
        const auto scan = [&](double start, double end, double step) {
            for (double f = start; f <= end; f += step) {
                const double v = amplitude_at(w, f, a, b);
                if (v > best_a) {
                    best_a = v;
                    best = f;
                }
            }
        };
        scan(lo, hi, 1.0);
        scan(best - 1.0, best + 1.0, 0.1);
        return best;
    }

    // The harmonizer acceptance settings with `key_source` and voice 1 at
    // `amount`.
    static std::vector<std::pair<std::string, double>> harm_keys(double key_source, double amount) {
        return {{"harm.on", 1},     {"harm.keySource", key_source}, {"harm.scaleMask", 4095}, {"harm.dry", 0},
                {"harm.mix", 1},    {"harm.formant", 0},            {"harm.v1.amount", amount}, {"harm.v1.level", 0}};
    }

    // Loops the transport over the tone's clip (beats 0 to 6): the clip is
    // installed off the audio thread, and on a loaded machine the transport
    // can be past a 3 s tone before it is in force; looped, the tone comes
    // round again whenever that is. The tone holds a whole number of cycles,
    // so the wrap is seamless.
    static void loop_the_tone(Client& ws) {
        ws.send_json({{"action", "SET_LOOPING"}, {"enabled", true}, {"loop_start_beats", 0.0}, {"loop_end_beats", 6.0}});
    }

    // Switching a harmonizer on resets its held notes at the next block, so
    // a note sent with the switch could be lost: let the stream render a
    // few dozen blocks after the switch reached it first.
    static void let_blocks_run(Client& ws) { await_rendered(ws, 0.15); }
};

// A binary analysis frame of `kind` for `track`, read from `ws`.
struct TapFrame {
    std::uint32_t counter = 0;
    std::vector<float> values;
};

std::optional<TapFrame> next_tap_frame(Client& ws, std::uint8_t kind, const std::string& track,
                                       std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto m = ws.read_until(
        [&](const test::WsMessage& m) {
            if (m.text || m.data.size() < 9 || static_cast<std::uint8_t>(m.data[0]) != kind) return false;
            std::uint16_t len = 0;
            std::memcpy(&len, m.data.data() + 7, 2);
            return m.data.size() >= 9U + len && m.data.compare(9, len, track) == 0;
        },
        within);
    if (!m) return std::nullopt;
    TapFrame f;
    std::uint16_t count = 0;
    std::memcpy(&f.counter, m->data.data() + 1, 4);
    std::memcpy(&count, m->data.data() + 5, 2);
    std::size_t at = 9 + track.size() + (kind == 0xAA ? 2 : 0);
    if (m->data.size() != at + 4U * count) return std::nullopt;
    f.values.resize(count);
    std::memcpy(f.values.data(), m->data.data() + at, 4U * count);
    return f;
}

// Reads until the tap of `witness` has sent `n` frames of `kind`; returns
// how many frames of `detached` came after the witness's first, or nothing
// when the witness did not send `n` frames. For a detach of `detached`'s
// tap followed by the witness's attach on one connection: commands run in
// order and each publisher tick drains the live taps under one lock, so a
// tick that sees the witness no longer sees the detached tap. Frames already
// on their way come before the witness's first one, and none may come
// after it, however slowly the machine runs.
std::optional<int> frames_after_witness(Client& ws, std::uint8_t kind, const std::string& detached,
                                        const std::string& witness, int n = 5) {
    int witness_frames = 0;
    int late = 0;
    const auto track_of = [&](const test::WsMessage& m) -> std::string {
        if (m.text || m.data.size() < 9 || static_cast<std::uint8_t>(m.data[0]) != kind) return {};
        std::uint16_t len = 0;
        std::memcpy(&len, m.data.data() + 7, 2);
        return m.data.size() >= 9U + len ? m.data.substr(9, len) : std::string{};
    };
    const auto last = ws.read_until(
        [&](const test::WsMessage& m) {
            const std::string track = track_of(m);
            if (track == witness) ++witness_frames;
            if (track == detached && witness_frames > 0) ++late;
            return witness_frames >= n;
        },
        std::chrono::seconds(20));
    if (!last) return std::nullopt;
    return late;
}

// A visualisation tap frame (0xA7 or 0xA9) for `track`: its node and count.
struct VizTapFrame {
    std::uint8_t node = 0;
    std::uint16_t count = 0;
};

std::optional<VizTapFrame> next_viz_frame(Client& ws, std::uint8_t kind, const std::string& track,
                                          std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto m = ws.read_until(
        [&](const test::WsMessage& m) {
            if (m.text || m.data.size() < 14 || static_cast<std::uint8_t>(m.data[0]) != kind) return false;
            std::uint16_t len = 0;
            std::memcpy(&len, m.data.data() + 12, 2);
            return m.data.size() >= 14U + len && m.data.compare(14, len, track) == 0;
        },
        within);
    if (!m) return std::nullopt;
    VizTapFrame f;
    f.node = static_cast<std::uint8_t>(m->data[5]);
    std::memcpy(&f.count, m->data.data() + 6, 2);
    return f;
}

TEST_F(PitchFxE2E, BassSubOctaveAtHalfTheTrackedPitch) {
    Client ws;
    tone_track(ws, 110.0, std::pow(10.0, -12.0 / 20.0), 3.0,
               {{"bass.on", 1}, {"bass.sub", 0}, {"bass.fundamental", -120}});
    const auto wav = export_mix(ws, 0.0, 6.0, 1);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    const double sub_hz = strongest(*wav, 45.0, 65.0, 1.0, 2.5);
    EXPECT_NEAR(sub_hz, 55.0, 0.3);
    const double sub = amplitude_at(*wav, sub_hz, frame_at(1.0), frame_at(2.5));
    const double fundamental = amplitude_at(*wav, 110.0, frame_at(1.0), frame_at(2.5));
    EXPECT_GT(db_of(sub / fundamental), -20.0);
}

TEST_F(PitchFxE2E, BassWithEveryAmountAtZeroLeavesTheInput) {
    Client ws;
    const double amp = std::pow(10.0, -12.0 / 20.0);
    tone_track(ws, 110.0, amp, 3.0, {{"bass.on", 1}, {"bass.sub", -120}});
    const auto wav = export_mix(ws, 0.0, 6.0, 2);
    ASSERT_TRUE(wav.has_value());
    // Whole-hertz probes over one second: the 110 Hz input leaks nothing
    // into them.
    for (double f = 40.0; f <= 80.0; f += 1.0) {
        EXPECT_LT(db_of(amplitude_at(*wav, f, frame_at(1.0), frame_at(2.0)) / amp), -80.0) << f;
    }
    EXPECT_NEAR(db_of(amplitude_at(*wav, 110.0, frame_at(1.0), frame_at(2.0)) / amp), 0.0, 0.1);
}

TEST_F(PitchFxE2E, HarmonizerVoiceThreeSemitonesUp) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0,
               {{"harm.on", 1}, {"harm.keySource", 0}, {"harm.scaleMask", 4095}, {"harm.dry", 0}, {"harm.mix", 1},
                {"harm.formant", 0}, {"harm.v1.amount", 3}, {"harm.v1.level", 0}});
    const auto wav = export_mix(ws, 0.0, 6.0, 3);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_NEAR(strongest(*wav, 100.0, 600.0, 1.0, 2.5), 261.6, 1.0);
}

TEST_F(PitchFxE2E, HarmonizerFollowsAHeldMidiNote) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0, harm_keys(3, 3));
    let_blocks_run(ws);
    ws.send_json({{"action", "MIDI_NOTE_ON"}, {"note", 64}, {"velocity", 100}, {"channel", 0}});
    const auto wav = export_mix(ws, 0.0, 6.0, 4);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_NEAR(strongest(*wav, 100.0, 600.0, 1.0, 2.5), 329.6, 1.0);
}

TEST_F(PitchFxE2E, HarmonizerWithoutAHeldNoteIsSilent) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0, harm_keys(3, 3));
    const auto wav = export_mix(ws, 0.0, 6.0, 5);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_LT(peak(*wav, 0, frame_at(1.0), frame_at(2.5)), 1e-4);
}

TEST_F(PitchFxE2E, HarmonyMapKeysTheVoicesAndNoRowsBringBackTheSettingsKey) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0, harm_keys(1, 2));
    ws.send_json({{"action", "SET_HARMONY_MAP"}, {"rows", {0, 0, 2741, 0, 2741, 145}}});
    const auto mapped = export_mix(ws, 0.0, 6.0, 6);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_NEAR(strongest(*mapped, 100.0, 600.0, 1.0, 2.5), 261.6, 1.0);

    ws.send_json({{"action", "SET_HARMONY_MAP"}, {"rows", Json::array()}});
    const auto chromatic = export_mix(ws, 0.0, 6.0, 7);
    ASSERT_TRUE(chromatic.has_value());
    EXPECT_NEAR(strongest(*chromatic, 100.0, 600.0, 1.0, 2.5), 246.9, 1.0);
}

TEST_F(PitchFxE2E, BassTapFramesFollowTheLineAndStopWhenSwitchedOff) {
    Client ws;
    tone_track(ws, 110.0, std::pow(10.0, -12.0 / 20.0), 3.0, {{"bass.on", 1}});
    add_track(ws, "trk-b");  // the witness of the detach below
    loop_the_tone(ws);
    ws.send_json({{"action", "PLAY"}});
    ws.send_json({{"action", "SET_BASS_TAP"}, {"track_id", "trk-a"}, {"on", true}});
    auto first = next_tap_frame(ws, 0xA8, "trk-a");
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->values.size(), 665U);
    // The line reaches the tracker once its clip is in force.
    for (int i = 0; first->values[2] != 1.0F; ++i) {
        ASSERT_LT(i, 2000) << "no voiced frame";
        first = next_tap_frame(ws, 0xA8, "trk-a");
        ASSERT_TRUE(first.has_value());
    }
    // Past the tracker's settling time, counted in rendered audio, not in
    // wall time (a loaded machine renders a second of audio in more than a
    // second): the counter steps once per device block, 375 steps are at
    // least a second at 48 kHz. Each frame is the newest the tap queued
    // since the publisher's last tick: its counter is past the previous one.
    auto f = first;
    while (f->counter < first->counter + 375) {
        const std::uint32_t previous = f->counter;
        f = next_tap_frame(ws, 0xA8, "trk-a");
        ASSERT_TRUE(f.has_value());
        ASSERT_GT(f->counter, previous) << "a frame no newer than the one before it";
    }
    EXPECT_NEAR(f->values[0], 110.0, 1.0) << "seed pitch";
    EXPECT_EQ(f->values[2], 1.0F) << "voiced";

    // A second "on" keeps the same tap: its count goes on.
    ws.send_json({{"action", "SET_BASS_TAP"}, {"track_id", "trk-a"}, {"on", true}});
    const std::uint32_t before = f->counter;
    const auto again = next_tap_frame(ws, 0xA8, "trk-a");
    ASSERT_TRUE(again.has_value());
    EXPECT_GT(again->counter, before);

    // Detached, then a witness tap on a second track: its frames, not a
    // silence window, show the publisher went on without trk-a's tap.
    ws.send_json({{"action", "SET_BASS_TAP"}, {"track_id", "trk-a"}, {"on", false}});
    ws.send_json({{"action", "SET_BASS_TAP"}, {"track_id", "trk-b"}, {"on", true}});
    const auto late = frames_after_witness(ws, 0xA8, "trk-a", "trk-b");
    ASSERT_TRUE(late.has_value()) << "the witness tap sent too few frames";
    EXPECT_EQ(*late, 0) << "trk-a frames after its tap was detached";
}

TEST_F(PitchFxE2E, HarmTapFramesCarryTheDetectedPitch) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0, harm_keys(0, 3));
    add_track(ws, "trk-b");  // the witness of the detach below
    loop_the_tone(ws);
    ws.send_json({{"action", "PLAY"}});
    ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-a"}, {"on", true}});
    // The tone reaches the detector once its clip is in force.
    auto f = next_tap_frame(ws, 0xAA, "trk-a");
    ASSERT_TRUE(f.has_value());
    for (int i = 0; f->values[3] != 1.0F; ++i) {
        ASSERT_LT(i, 2000) << "no voiced frame";
        f = next_tap_frame(ws, 0xAA, "trk-a");
        ASSERT_TRUE(f.has_value());
    }
    // Past the detector's settling time in rendered audio: 300 device blocks
    // are at least 0.8 s at 48 kHz, however long a loaded machine takes.
    const std::uint32_t first = f->counter;
    while (f->counter < first + 300) {
        const std::uint32_t previous = f->counter;
        f = next_tap_frame(ws, 0xAA, "trk-a");
        ASSERT_TRUE(f.has_value());
        ASSERT_EQ(f->values.size(), 1486U);
        ASSERT_GT(f->counter, previous) << "a frame no newer than the one before it";
    }
    EXPECT_NEAR(f->values[0], 220.0, 1.0) << "pitch";
    EXPECT_EQ(f->values[3], 1.0F) << "voiced";

    ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-a"}, {"on", false}});
    ws.send_json({{"action", "SET_HARM_TAP"}, {"track_id", "trk-b"}, {"on", true}});
    const auto late = frames_after_witness(ws, 0xAA, "trk-a", "trk-b");
    ASSERT_TRUE(late.has_value()) << "the witness tap sent too few frames";
    EXPECT_EQ(*late, 0) << "trk-a frames after its tap was detached";
}

TEST_F(PitchFxE2E, VizTapSendsSpectrumAndScopeFramesUntilDetached) {
    Client ws;
    tone_track(ws, 220.0, 0.4, 3.0, {});
    // The witness track of the detach below, playing the same tone.
    add_track(ws, "trk-b");
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "trk-b"}, {"clip_id", "clip-trk-b"}, {"name", "trk-b"},
                  {"kind", "audio"}, {"asset_hash", "pitch-2200"}, {"start_beats", 0.0}, {"length_beats", 6.0}});
    ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
    ws.send_json({{"action", "PLAY"}});
    ws.send_json(
        {{"action", "SET_VIZ_TAP"}, {"track_id", "trk-a"}, {"node", "pre+post"}, {"scope", "post"}, {"fft", 3000}});
    bool fft_nodes[3] = {false, false, false};
    for (int i = 0; i < 8 && !(fft_nodes[1] && fft_nodes[2]); ++i) {
        const auto fft = next_viz_frame(ws, 0xA7, "trk-a");
        ASSERT_TRUE(fft.has_value());
        EXPECT_EQ(fft->count, 1025U) << "a 2048-point spectrum";
        ASSERT_TRUE(fft->node == 1 || fft->node == 2);
        fft_nodes[fft->node] = true;
    }
    EXPECT_TRUE(fft_nodes[1] && fft_nodes[2]);
    const auto scope = next_viz_frame(ws, 0xA9, "trk-a");
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->node, 2) << "the scope is on the post point only";

    // Detached, then a witness tap attached on trk-b. The connection's
    // commands run in order, so any publisher tick that sees the witness
    // started after trk-a's tap was gone: trk-a frames still on their way
    // come before the witness's first frame, and none may come after it,
    // however slowly the machine runs.
    ws.send_json({{"action", "SET_VIZ_TAP"}, {"track_id", "trk-a"}, {"node", "mid"}});
    ws.send_json({{"action", "SET_VIZ_TAP"}, {"track_id", "trk-b"}, {"node", "post"}, {"fft", 3000}});
    int witness_frames = 0;
    int late_frames = 0;
    const auto viz_track = [](const test::WsMessage& m) -> std::string {
        const auto kind = m.data.empty() ? 0 : static_cast<std::uint8_t>(m.data[0]);
        if (m.text || m.data.size() < 14 || (kind != 0xA7 && kind != 0xA9)) return {};
        std::uint16_t len = 0;
        std::memcpy(&len, m.data.data() + 12, 2);
        return m.data.size() >= 14U + len ? m.data.substr(14, len) : std::string{};
    };
    // Five of the witness's frames: five publisher ticks after trk-a's tap
    // was gone.
    const auto last = ws.read_until(
        [&](const test::WsMessage& m) {
            const std::string track = viz_track(m);
            if (track == "trk-b") ++witness_frames;
            if (track == "trk-a" && witness_frames > 0) ++late_frames;
            return witness_frames >= 5;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(last.has_value()) << "the witness tap sent " << witness_frames << " frames";
    EXPECT_EQ(late_frames, 0) << "trk-a frames after its tap was detached";
}

}  // namespace
}  // namespace kv::e2e
