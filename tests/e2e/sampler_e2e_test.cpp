// The sampler judged from outside: an uploaded 440 Hz asset mounted with
// SET_SAMPLER plays MIDI clip notes at their pitch into an exported WAV; a patch naming an asset that arrives later sounds once it
// is uploaded; a patch that does not read leaves the mounted one playing;
// a drum pad holding a sample plays it at its hit's frame for its gate.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the sampler through a real engine: each test uploads the same tone, sends commands over a
// client socket, waits until the engine shows it has acted, then measures an exported WAV. The
// helpers block on the engine's echo of a change, while a mount is confirmed separately by its log
// line, so an export must come after both. Frame numbers follow from 48 kHz at 120 bpm: one beat
// is 24000 frames.
class SamplerE2E : public EngineTest {
  protected:
    // A 1 s tone of 440 Hz at peak 0.5 on both channels.
    static Asset a440(const std::string& hash) {
        const auto sine = [](std::size_t k) { return tone(440.0, 0.5, k); };
        return make_asset(hash, 1.0, sine, sine);
    }

    static void set_sampler(Client& ws, const std::string& track, const Json& patch) {
        ws.send_json({{"action", "SET_SAMPLER"}, {"track_id", track}, {"sampler", patch}});
        // Matching the whole patch keeps an earlier TRACK_CHANGED for the same track from ending
        // the wait. The echo shows only that the patch was stored: one that fails to parse is
        // echoed too, so callers also wait for the engine's log line.
        ASSERT_TRUE(ws.wait([&](const Json& e) {
                          return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == track &&
                                 e["track"].contains("sampler") && e["track"]["sampler"] == patch;
                      }).is_object());
    }

    static void add_notes(Client& ws, const std::string& track, const Json& notes, double length_beats) {
        // The clip id comes from the track name, so a second call for the same track would reuse
        // it. The clip starts at beat 0, which makes note beats equal to timeline beats.
        ws.send_json({{"action", "ADD_CLIP"},
                      {"track_id", track},
                      {"clip_id", "notes-" + track},
                      {"name", "notes"},
                      {"kind", "midi"},
                      {"start_beats", 0.0},
                      {"length_beats", length_beats},
                      {"midi_notes", notes}});
        ASSERT_TRUE(ws.wait([&](const Json& e) {
                          return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "notes-" + track;
                      }).is_object());
    }

    static Json note(const std::string& id, double start, double length, int pitch) {
        return {{"id", id}, {"start_beats", start}, {"length_beats", length}, {"note", pitch}, {"velocity", 127},
                {"channel", 0}};
    }
};

TEST_F(SamplerE2E, ClipNotesPlayTheZoneAtTheirPitchAndABadPatchLeavesItPlaying) {
    Client ws;
    claim_output(ws);
    upload(ws, a440("s440"));
    add_track(ws, "smp", "sampler");
    // With root 69, note 69 plays the tone unshifted at 440 Hz and note 81, twelve semitones
    // higher, at 880 Hz. Zero attack lets the level be judged from 480 frames (10 ms) in.
    set_sampler(ws, "smp", {{"asset_hash", "s440"}, {"root_note", 69}, {"attack", 0}});
    EXPECT_TRUE(engine_->wait_for_line("Sampler mounted on smp: 1 zone(s)", 60s));
    // Note 69 over beats 0..1 (frames 0..24000), note 81 over beats 2..3.
    add_notes(ws, "smp", Json::array({note("a", 0.0, 1.0, 69), note("b", 2.0, 1.0, 81)}), 4.0);

    const auto judge = [&](const Wav& w) {
        ASSERT_TRUE(all_finite(w));
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_NEAR(peak(w, ch, 480, 23000), 0.475, 0.004) << "channel " << ch;
            EXPECT_NEAR(peak(w, ch, 48480, 71000), 0.475, 0.004) << "channel " << ch;
            // The note-off at frame 24000 starts the 80 ms release.
            EXPECT_GT(peak(w, ch, 24000, 24960), 0.3) << "channel " << ch;
            // Frame 40000 is 16000 frames, about 333 ms, past the note-off, over four release
            // times, and the window ends where the second note begins.
            EXPECT_LT(peak(w, ch, 40000, 48000), 0.01) << "channel " << ch;
        }
        EXPECT_NEAR(amplitude_at(w, 440.0, 480, 23520), 0.475, 0.005);
        // Checking that the other note's frequency is absent proves the pitch, which a peak level
        // alone cannot.
        EXPECT_LT(amplitude_at(w, 880.0, 480, 23520), 0.005);
        EXPECT_NEAR(amplitude_at(w, 880.0, 48480, 71520), 0.475, 0.005);
        EXPECT_LT(amplitude_at(w, 440.0, 48480, 71520), 0.005);
    };
    const auto first = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(first.has_value());
    judge(*first);

    // Had root 60 taken effect, note 69 would sound nine semitones up, near 740 Hz, and the second
    // judging would fail.
    set_sampler(ws, "smp", {{"asset_hash", "s440"}, {"root_note", 60.5}});
    EXPECT_TRUE(engine_->wait_for_line(
        "Sampler patch for smp did not parse: invalid type: floating point `60.5`, expected i32", 60s));
    const auto second = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(second.has_value());
    judge(*second);
}

TEST_F(SamplerE2E, APatchWaitingForItsAssetSoundsAfterTheUpload) {
    Client ws;
    claim_output(ws);
    add_track(ws, "late", "sampler");
    set_sampler(ws, "late", {{"zones", Json::array({{{"asset_hash", "later"}, {"root_note", 69}}})}, {"attack", 0}});
    // The patch mounts even with its asset absent; the zone is just not counted.
    EXPECT_TRUE(engine_->wait_for_line("Sampler mounted on late: 0 zone(s)", 60s));
    add_notes(ws, "late", Json::array({note("a", 0.0, 1.0, 69)}), 2.0);
    const auto before = export_mix(ws, 0.0, 2.0, 3);
    ASSERT_TRUE(before.has_value());
    // Exact zero is required, since even a faint voice would mean the zone had played.
    EXPECT_EQ(peak(*before, 0, 0, before->frames()), 0.0) << "a zone without its asset sounded";

    upload(ws, a440("later"));
    // No second SET_SAMPLER is sent: the upload alone makes the engine mount the waiting patch
    // again.
    EXPECT_TRUE(engine_->wait_for_line("Sampler mounted on late: 1 zone(s)", 60s));
    const auto after = export_mix(ws, 0.0, 2.0, 4);
    ASSERT_TRUE(after.has_value());
    EXPECT_NEAR(peak(*after, 0, 480, 23000), 0.475, 0.004);
    EXPECT_NEAR(amplitude_at(*after, 440.0, 480, 23520), 0.475, 0.005);
}

TEST_F(SamplerE2E, DrumPadSamplePlaysAtItsHitForItsGate) {
    Client ws;
    claim_output(ws);
    upload(ws, a440("pad"));
    ws.send_json({{"action", "SET_DRUM_SAMPLE"}, {"slot", 2}, {"sampler", {{"asset_hash", "pad"}, {"attack", 0}}}});
    EXPECT_TRUE(engine_->wait_for_line("Drum sample mounted on slot 2: 1 zone(s)", 60s));
    // One hit at beat 1 (frame 24000) lasting 0.1 s.
    ws.send_json({{"action", "SET_DRUM_SCHEDULE"},
                  {"events", Json::array({{{"beat", 1.0}, {"slot", 2}, {"velocity", 1.0}, {"dur_secs", 0.1}}})}});
    const auto w = export_mix(ws, 0.0, 4.0, 5);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(all_finite(*w));
    const std::vector<float> left = w->channel(0);
    std::size_t first = left.size();
    // The scan ends at the first non-zero sample. In a silent export `first` stays at the
    // channel's length, so the upper bound below fails.
    for (std::size_t k = 0; k < left.size() && first == left.size(); ++k) {
        if (left[k] != 0.0F) first = k;
    }
    EXPECT_GE(first, 24000U);
    // Two frames of slack allow for a tone whose opening sample is itself zero.
    EXPECT_LE(first, 24002U);
    // The gate of 0.1 s is 4800 frames, so it closes at 24000 + 4800 = 28800, where this window
    // ends.
    EXPECT_NEAR(peak(*w, 0, 24480, 28800), 0.475, 0.004);
    EXPECT_NEAR(amplitude_at(*w, 440.0, 24480, 28800), 0.475, 0.01);
    // Released after 4800 frames with the default 80 ms release: 80 dB down
    // 0.8 s later, silent after.
    EXPECT_LT(peak(*w, 0, 28800 + 38400, 28800 + 48000), 0.475 * 1e-4);
    EXPECT_EQ(peak(*w, 0, 28800 + 48000, w->frames()), 0.0);
}

}  // namespace
}  // namespace kv::e2e
