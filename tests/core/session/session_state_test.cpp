/*
 * Pins down what a new engine state holds, how unset transport values are filled in, and how
 * free-form track keys are set and removed. A state from new_session_state sits beside a mutex and
 * is read under its lock; the other tests work on a local value from initial_engine_state. A new
 * session leaves its transport zeroed, and apply_transport_defaults is a separate step that turns
 * those zeros into 120 bpm in 4/4. The instrument blocks differ: they hold their working values
 * from the start.
 */
#include "core/session/session_state.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace kv::core {
namespace {

TEST(SessionState, FreshSessionIsEmpty) {
    const auto session = new_session_state();
    // Held to the end of the test, because s below is a reference into the guarded state and not a
    // copy.
    std::lock_guard lock(session->mutex);
    const EngineState& s = session->state;
    EXPECT_EQ(s.transport.status, "");
    EXPECT_EQ(s.transport.bpm, 0.0);
    EXPECT_EQ(s.transport.time_signature_num, 0u);
    EXPECT_EQ(s.transport.time_signature_den, 0u);
    EXPECT_TRUE(s.tracks.empty());
    EXPECT_TRUE(s.clips.empty());
    EXPECT_TRUE(s.markers.empty());
    EXPECT_TRUE(s.tempo_points.empty());
    EXPECT_EQ(s.sample_rate, 0u);
    EXPECT_EQ(s.buffer_size, 0u);
    EXPECT_EQ(s.requested_buffer_size, 0u);
    EXPECT_FALSE(s.audio_device_id || s.input_device_id || s.audio_host_id || s.stream_host_id);
    EXPECT_FALSE(s.automation || s.global_mod || s.score_layout || s.arranger || s.signature_map ||
                 s.transpose_map || s.harmonic_doc || s.session_slot_stop || s.reference_track ||
                 s.master_fx);
    EXPECT_FALSE(s.global_scale_id || s.global_scale_root || s.cue_level || s.master_fader ||
                 s.session_launch_quantize || s.select_next_scene_on_launch ||
                 s.record_on_scene_launch || s.follow_actions_enabled || s.scale_guard_enabled ||
                 s.safety_lock_enabled);
    EXPECT_TRUE(s.settings.empty());
    EXPECT_TRUE(s.track_fx_params.empty());
    EXPECT_TRUE(s.track_fx.empty());
    EXPECT_TRUE(s.instrument_loading_tracks.empty());
}

// Each field is judged alone, so a half-set time signature keeps the half it has: 3 over 0 becomes
// 3 over 4.
TEST(SessionState, TransportDefaultsFillOnlyWhatIsUnset) {
    struct Case {
        double bpm;
        std::uint32_t num;
        std::uint32_t den;
        double loop_end;
        std::string status;
        double want_bpm;
        std::uint32_t want_num;
        std::uint32_t want_den;
        double want_loop_end;
        std::string want_status;
    };
    // Unset does not mean the same for each field: a tempo of -5 is replaced, yet a loop end of -2
    // in the last row stays, as only 0 counts as unset there.
    const Case cases[] = {
        {0.0, 0, 0, 0.0, "", 120.0, 4, 4, 8.0, "stopped"},            // a fresh session
        {-5.0, 3, 0, 0.0, "", 120.0, 3, 4, 8.0, "stopped"},            // a tempo below 0 is not a tempo
        {0.5, 7, 8, 3.0, "playing", 0.5, 7, 8, 3.0, "playing"},        // set values stay (the 1 bpm floor is the readers')
        {90.0, 0, 16, -2.0, "paused", 90.0, 4, 16, -2.0, "paused"},
    };
    for (const Case& c : cases) {
        EngineState s = initial_engine_state();
        s.transport.bpm = c.bpm;
        s.transport.time_signature_num = c.num;
        s.transport.time_signature_den = c.den;
        s.transport.loop_end_beats = c.loop_end;
        s.transport.status = c.status;
        apply_transport_defaults(s);
        // The input tempo labels a failure, so a new row needs a tempo no other row uses.
        EXPECT_EQ(s.transport.bpm, c.want_bpm) << c.bpm;
        EXPECT_EQ(s.transport.time_signature_num, c.want_num) << c.bpm;
        EXPECT_EQ(s.transport.time_signature_den, c.want_den) << c.bpm;
        EXPECT_EQ(s.transport.loop_end_beats, c.want_loop_end) << c.bpm;
        EXPECT_EQ(s.transport.status, c.want_status) << c.bpm;
    }
}

TEST(SessionState, InstrumentBlocksStartAtTheirValues) {
    const EngineState s = initial_engine_state();
    const std::array<float, 13> synth{0.8f,  0.0f,  0.0f, 0.0f, 0.0f, 6000.0f, 1.0f,
                                      0.01f, 0.15f, 0.7f, 0.3f, 4.0f, 0.0f};
    // Compared exactly and by position, so swapping two values fails just as changing one does.
    EXPECT_EQ(s.synth_params.values, synth);
    EXPECT_EQ(s.synth_params.word, 1);
    EXPECT_EQ(s.synth_params.byte, 0);
    const std::array<float, 20> kick{200.0f, 50.0f, 0.06f, 2.0f,   0.002f, 0.4f, 0.0f,
                                     0.1f,   0.7f,  0.5f,  0.008f, 0.3f,   0.1f, 1.0f,
                                     0.0f,   0.0f,  0.5f,  0.8f,   0.5f,   0.0f};
    EXPECT_EQ(s.kick_params.values, kick);
    EXPECT_EQ(s.kick_params.word, 0);
    EXPECT_EQ(s.kick_params.byte, 1);
}

TEST(SessionState, TrackExtraNullRemovesAndSetAddsBack) {
    EngineState s = initial_engine_state();
    s.tracks.push_back(Track{.id = "t1"});
    s.tracks.push_back(Track{.id = "t2"});
    // The pointer refers to the element inside s.tracks, so both tracks are added first; growing
    // the list afterwards could leave it dangling.
    Track* t = find_track(s, "t2");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, &s.tracks[1]);
    EXPECT_EQ(find_track(s, "t3"), nullptr);

    set_track_extra(*t, "role", "bass");
    EXPECT_EQ(t->extra.at("role"), "bass");
    // Null is the signal to remove: the key itself goes, rather than staying with a null value.
    set_track_extra(*t, "role", nullptr);
    EXPECT_FALSE(t->extra.contains("role"));
    set_track_extra(*t, "role", nullptr);  // removing an absent key is harmless
    EXPECT_TRUE(t->extra.empty());
    set_track_extra(*t, "role", "lead");
    EXPECT_EQ(t->extra.at("role"), "lead");
}

}  // namespace
}  // namespace kv::core
