// A held note through stream rebuilds: a long note of a clip on the
// built-in synth sounds while the transport plays, and after every rebuild
// of the stream (a buffer size, the same device again, another rate, the
// same rate again) it sounds again where the transport stands, as a start
// of play from there would sound it, without a STOP and PLAY.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "e2e_support.hpp"

// Its own namespace: the unity batches join it with other test files.
namespace kv::e2e::stream_rebuild {
namespace {

using namespace std::chrono_literals;

constexpr double kHeldNoteLevel = 0.01;  // the sine sits near 0.09

class StreamRebuildE2E : public EngineTest {};

// Whether a METERS event shows track `id` at least at `level` on the left.
bool meters_show(const Json& e, const std::string& id, double level) {
    if (e.value("event", "") != "METERS" || !e.contains("tracks")) return false;
    for (const Json& row : e["tracks"]) {
        if (row.value("track_id", "") == id && row.value("peak_l", 0.0) >= level) return true;
    }
    return false;
}

TEST_F(StreamRebuildE2E, AHeldNoteSoundsAgainAfterEachRebuildWhilePlaying) {
    Client ws;
    claim_output(ws);
    add_track(ws, "lead", "instrument");
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"},
                  {"track_id", "lead"},
                  {"preset", "synth"},
                  {"voice", {{"osc1_wave", 0}, {"osc2_level", 0}, {"cutoff", 20000}, {"resonance", 0.7071},
                             {"attack", 0.001}, {"decay", 0.001}, {"sustain", 1}, {"release", 0.05}}}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == "lead" &&
                             e["track"].contains("instrument_voice");
                  }).is_object());
    const Json note = {{"id", "n"}, {"start_beats", 0.5}, {"length_beats", 59.0}, {"note", 69},
                       {"velocity", 100}, {"channel", 0}};
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "lead"}, {"clip_id", "held"}, {"name", "held"},
                  {"kind", "midi"}, {"start_beats", 0.0}, {"length_beats", 60.0},
                  {"midi_notes", Json::array({note})}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "held";
                  }).is_object());
    ws.send_json({{"action", "PLAY"}});
    ASSERT_TRUE(ws.wait([](const Json& e) { return meters_show(e, "lead", kHeldNoteLevel); }, 60s).is_object())
        << "the note never sounded\n" << engine_->output_text();

    struct Rebuild {
        const char* name;
        Json command;
        std::uint32_t rate;  // the stream's rate after it
    };
    const Rebuild rebuilds[] = {
        {"SET_BUFFER_SIZE 1024", {{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 1024}}, 48000},
        {"SET_AUDIO_DEVICE", {{"action", "SET_AUDIO_DEVICE"}, {"device_id", "Virtual Output"}}, 48000},
        {"SET_SAMPLE_RATE 96000", {{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 96000}}, 96000},
        {"SET_SAMPLE_RATE 96000 again", {{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 96000}}, 96000},
    };
    for (const Rebuild& r : rebuilds) {
        ws.send_json(r.command);
        ASSERT_TRUE(ws.wait(
                          [&](const Json& e) {
                              return e.value("event", "") == "AUDIO_STREAM_CHANGED" &&
                                     e.value("sample_rate", 0U) == r.rate;
                          },
                          60s)
                        .is_object())
            << r.name << "\n" << engine_->output_text();
        // A second of the new stream: meters of the old one are long gone.
        await_played(ws, 1.0);
        ASSERT_FALSE(HasFailure()) << r.name;
        EXPECT_TRUE(ws.wait([](const Json& e) { return meters_show(e, "lead", kHeldNoteLevel); }, 10s).is_object())
            << "the held note is silent after " << r.name << "\n" << engine_->output_text();
    }
}

}  // namespace
}  // namespace kv::e2e::stream_rebuild
