/*
 * Feeds JSON text frames to the functions that classify a session's traffic and checks each
 * verdict: whether a command sets binary meters, is a fast note or a native-output action, where
 * an event is routed, and which action an inbound frame names. These tests are tables of frame and
 * expected result, and a failing row prints its frame. The last test is stateful: routes from
 * route_inbound are opened and closed on one OpenBuilds, and holds tells whether a note must wait.
 * Its checks depend on the order of those calls.
 */
#include "server/http/session_rules.hpp"

#include <gtest/gtest.h>

namespace kv::server {
namespace {

TEST(SessionRules, SetBinaryMetersMessage) {
    struct Case {
        const char* text;
        // Empty means the frame is not this command at all, which differs from false: a valid
        // command without a usable boolean still yields true.
        std::optional<bool> expected;
    };
    // The match is on the exact, case-sensitive value of the top-level action. The ADD_TRACK row
    // carries the tag as a name and must not match, so searching the text for the tag would not be
    // enough.
    const Case cases[] = {
        {R"({"action":"SET_BINARY_METERS","enabled":false})", false},
        {R"({"action":"SET_BINARY_METERS","enabled":true})", true},
        {R"({"action":"SET_BINARY_METERS"})", true},                   // missing: on
        {R"({"action":"SET_BINARY_METERS","enabled":0})", true},       // not a boolean: on
        {R"( {"enabled":false,"action":"SET_BINARY_METERS"} )", false},  // white space around
        {R"({"action":"SET_BINARY_METERS"} x)", std::nullopt},         // trailing characters
        {R"({"action":"set_binary_meters"})", std::nullopt},
        {R"({"action":"ADD_TRACK","name":"SET_BINARY_METERS"})", std::nullopt},
        {R"(["SET_BINARY_METERS"])", std::nullopt},
        {R"({"action":"PLAY"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_set_binary_meters(c.text), c.expected) << c.text;
}

TEST(SessionRules, FastAndNativeOutputCommands) {
    struct Case {
        const char* text;
        bool fast;
        bool native;
    };
    // Whole names count, not prefixes: MIDI_NOTE_ON is fast but MIDI_NOTE_ONX is not. A tag
    // sitting in another member, a non-string action or malformed JSON such as the unclosed array
    // leaves both answers false.
    const Case cases[] = {
        {R"({"action":"MIDI_NOTE_ON","note":60})", true, false},
        {R"({"action":"DRUM_TRIGGER"})", true, false},
        {R"({"action":"ORCH_NOTE_OFF"})", true, false},
        {R"({"action":"midi_note_on"})", false, false},
        {R"({"action":"MIDI_NOTE_ONX"})", false, false},
        {R"({"action":"ADD_TRACK","name":"KICK_TRIGGER"})", false, false},
        {R"({"action":"MIDI_NOTE_ON"} junk)", false, false},
        {R"({"action":"SET_NATIVE_OUTPUT","claim":true})", false, true},
        {R"({"action":"PLAY","note":"SET_NATIVE_OUTPUT"})", false, false},
        {R"({"action":7})", false, false},
        {R"([1,2)", false, false},
    };
    // Both functions run on each row, so a note is also shown not to be a native-output action and
    // the reverse.
    for (const auto& c : cases) {
        EXPECT_EQ(is_fast_note_action(c.text), c.fast) << c.text;
        EXPECT_EQ(is_native_output_action(c.text), c.native) << c.text;
    }
}

TEST(SessionRules, EventRouting) {
    const std::string me = "11111111-2222-4333-8444-555555555555";
    const std::string other = "99999999-2222-4333-8444-555555555555";
    struct Case {
        std::string text;
        bool binary_meters;
        EventRoute expected;
    };
    // Only a top-level string client_id can mark an event as another client's. The number 7 and
    // the nested id are ignored, while the 35-character prefix of the 36-character id counts as a
    // different client and drops. That drop also wins over the Offer a PLAYHEAD would otherwise
    // get. Turning binary_meters on moves METERS from Offer to Drop but leaves REC_PEAKS offered.
    const Case cases[] = {
        {R"({"event":"TRACK_CHANGED"})", false, EventRoute::Deliver},
        {R"({"client_id":")" + me + R"(","event":"X"})", false, EventRoute::Deliver},
        {R"({"client_id":")" + other + R"(","event":"X"})", false, EventRoute::Drop},
        {R"({"client_id":7,"event":"X"})", false, EventRoute::Deliver},
        {R"({"client_id":")" + me.substr(0, 35) + R"(","event":"X"})", false, EventRoute::Drop},
        {R"({"event":"X","nested":{"client_id":")" + other + R"("}})", false, EventRoute::Deliver},
        {R"(not json "client_id")", false, EventRoute::Deliver},
        {R"({"event":"PLAYHEAD","beats":1.0})", false, EventRoute::Offer},
        {R"({"event":"METERS"})", false, EventRoute::Offer},
        {R"({"event":"METERS"})", true, EventRoute::Drop},
        {R"({"event":"REC_PEAKS"})", true, EventRoute::Offer},
        {R"({"event":"EXPORT_PROGRESS","p":0.5})", false, EventRoute::Offer},
        {R"({"client_id":")" + other + R"(","event":"PLAYHEAD"})", false, EventRoute::Drop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_event(c.text, me, c.binary_meters), c.expected) << c.text;
        // The session's wake filter skips exactly what the route drops as
        // another client's.
        if (!c.binary_meters) {
            // The two answers agree only with binary_meters off: with it on, METERS is dropped
            // although it carries no client_id, so it is not addressed elsewhere.
            EXPECT_EQ(is_addressed_elsewhere(c.text, me), c.expected == EventRoute::Drop) << c.text;
        }
    }
}

// The chain picks a command's path by the action the route found; an
// escaped tag is the tag, and a frame the peek cannot read names none.
TEST(SessionRules, InboundRouteKeepsTheActionName) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"action":"SET_FADER","value":1})", "SET_FADER"},
        {R"({"action":"SET_\u0053AMPLER"})", "SET_SAMPLER"},
        {R"({"value":1,"action":"EXPORT_MIX"})", "EXPORT_MIX"},
        {R"({"action":"MIDI_NOTE_ON"})", "MIDI_NOTE_ON"},
        {R"({"action":"SET_FADER"} junk)", ""},
        {R"({"action":7})", ""},
        {R"({"nested":{"action":"SHUTDOWN"}})", ""},
    };
    for (const auto& [text, action] : cases) EXPECT_EQ(route_inbound(text).action, action) << text;
}

// A note for a track whose document is still ahead in the chain waits behind
// it; a note without a track waits behind any build; triggers, other tracks
// and documents that build nothing (or name no track) never hold a note.
TEST(SessionRules, NotesWaitBehindTheirTracksEngineBuild) {
    OpenBuilds builds;
    // These routes are kept in variables because close is later given the same route that open
    // received.
    const InboundRoute hyper_doc = route_inbound(R"({"action":"SET_HYPER_DOC","track_id":"h","params":[]})");
    const InboundRoute orch_doc = route_inbound(R"({"action":"SET_ORCH_DOC","track_id":"o","sections":1})");
    const InboundRoute sample = route_inbound(R"({"action":"SET_HYPER_SAMPLE","track_id":"h","slot":0})");
    // Neither of these two may register: the first is a parameter change, the second a document
    // without a track_id. The empty check has to come before the real builds below are opened.
    builds.open(route_inbound(R"({"action":"SET_HYPER_PARAM","track_id":"h","id":3,"value":1})"));
    builds.open(route_inbound(R"({"action":"SET_HYPER_DOC","params":[]})"));
    EXPECT_TRUE(builds.empty());
    builds.open(hyper_doc);
    builds.open(sample);
    builds.open(orch_doc);

    struct Case {
        const char* frame;
        bool held;
    };
    // Holding goes by track, not by the kind of note: a MIDI note waits for "h" or "o" alike. An
    // empty track_id counts as none, so that note waits behind any open build. Track "x" has no
    // build and passes.
    const Case cases[] = {
        {R"({"action":"HYPER_NOTE_ON","track_id":"h","note":60,"velocity":100})", true},
        {R"({"action":"HYPER_NOTE_OFF","track_id":"h","note":60})", true},
        {R"({"action":"MIDI_NOTE_ON","track_id":"h","note":60,"velocity":100})", true},
        {R"({"action":"MIDI_NOTE_OFF","track_id":"o","note":60})", true},
        {R"({"action":"ORCH_NOTE_ON","track_id":"o","section":0,"note":60,"velocity":9})", true},
        {R"({"action":"ORCH_NOTE_OFF","track_id":"o","section":0,"note":60})", true},
        {R"({"action":"HYPER_NOTE_ON","note":60,"velocity":100})", true},
        {R"({"action":"MIDI_NOTE_ON","track_id":"","note":60,"velocity":100})", true},
        {R"({"action":"HYPER_NOTE_ON","track_id":"x","note":60,"velocity":100})", false},
        {R"({"action":"DRUM_TRIGGER","track_id":"h","pad":0})", false},
        {R"({"action":"KICK_TRIGGER","track_id":"h"})", false},
        {R"({"action":"SET_NATIVE_OUTPUT","track_id":"h"})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(builds.holds(route_inbound(c.frame)), c.held) << c.frame;

    // Two builds for "h": its notes wait until both frames have run.
    builds.close(hyper_doc);
    // cases[0] is a note for "h" and cases[6] the note without a track. Both are picked by
    // position, so a row inserted above them changes what these checks test.
    EXPECT_TRUE(builds.holds(route_inbound(cases[0].frame)));
    builds.close(sample);
    EXPECT_FALSE(builds.holds(route_inbound(cases[0].frame)));
    EXPECT_TRUE(builds.holds(route_inbound(cases[6].frame)));  // "o" is still building
    builds.close(orch_doc);
    EXPECT_TRUE(builds.empty());
    // With the last build closed, even the rows marked held must pass.
    for (const Case& c : cases) EXPECT_FALSE(builds.holds(route_inbound(c.frame))) << c.frame;
}

}  // namespace
}  // namespace kv::server
