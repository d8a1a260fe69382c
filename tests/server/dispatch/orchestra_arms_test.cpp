// The orchestra commands: the rack SET_ORCH_DOC builds (its voice and
// section counts, removal without sections), the four places a document
// takes and frees, and the fields every other command carries to the audio
// thread, with no answer to the client.
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/log_capture.hpp"
#include "audio/engine/audio_command.hpp"
#include "dispatch_fixture.hpp"
#include "orchestra/rack/orchestra_rack.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using OrchestraArms = DispatchTest;

TEST_F(OrchestraArms, TheDocumentBuildsARackOfLimitedCounts) {
    struct Row {
        const char* frame;
        std::size_t sections, voices;
    };
    // Counts outside the range are pulled to its ends: 0 becomes 1 for both, 30 sections become 24
    // and 500 voices become 128. A missing voices key gives 64.
    for (const Row& r : {Row{R"({"action":"SET_ORCH_DOC","track_id":"o","sections":2,"voices":16})", 2, 16},
                         Row{R"({"action":"SET_ORCH_DOC","track_id":"o","sections":0,"voices":0})", 1, 1},
                         Row{R"({"action":"SET_ORCH_DOC","track_id":"o","sections":30,"voices":500})", 24, 128},
                         Row{R"({"action":"SET_ORCH_DOC","track_id":"o","sections":3})", 3, 64}}) {
        send(r.frame);
        auto c = only_command<audio::AudioCommand::InstallOrchestra>();
        ASSERT_TRUE(c.rack) << r.frame;
        EXPECT_EQ(c.track_id.view(), "o");
        EXPECT_EQ(c.rack->track_id, "o");
        EXPECT_EQ(c.rack->sections.size(), r.sections) << r.frame;
        EXPECT_EQ(c.rack->voices.size(), r.voices) << r.frame;
        EXPECT_EQ(c.rack->tempo, 120.0F);
        EXPECT_GE(c.rack->sample_rate, 8000.0F);
    }
    // Leaving sections out means removal, which is not the same as sending 0, since that builds
    // one section. The voices value here does not prevent the removal.
    send(R"({"action":"SET_ORCH_DOC","track_id":"o","voices":4})");
    auto removal = only_command<audio::AudioCommand::InstallOrchestra>();
    EXPECT_FALSE(removal.rack);
    EXPECT_EQ(removal.track_id.view(), "o");
    EXPECT_TRUE(texts().empty());
}

TEST_F(OrchestraArms, AFifthOrchestraIsTurnedAwayWithAWarnUntilADocumentWithoutSectionsFreesAPlace) {
    // Captures one log target, because a refused document produces no event and no command; the
    // warning is its only visible trace.
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    // Builds a frame for a one-section rack, or one that ends after the track id and so asks for
    // removal.
    const auto doc = [&](const std::string& track, bool sections) {
        send(R"({"action":"SET_ORCH_DOC","track_id":")" + track + (sections ? R"(","sections":1,"voices":1})" : R"("})"));
    };
    // What the last document sent: the track its rack is for (with or
    // without a rack), or none.
    const auto sent = [&]() -> std::optional<std::pair<std::string, bool>> {
        const auto all = commands();
        // No value means that no command was queued. That differs from a pair holding false, which
        // is a removal that did reach the engine.
        if (all.empty()) return std::nullopt;
        EXPECT_EQ(all.size(), 1U);
        const auto* c = std::get_if<audio::AudioCommand::InstallOrchestra>(&all.back().payload);
        if (c == nullptr) return std::nullopt;
        return std::pair{std::string(c->track_id.view()), static_cast<bool>(c->rack)};
    };
    const auto warned = [&](const std::string& track) {
        // The colon after the track id closes the match, so a longer id with the same beginning is
        // not counted.
        return logs.count_starting_with("warning SET_ORCH_DOC: no orchestra for track " + track + ":");
    };
    using Sent = std::optional<std::pair<std::string, bool>>;
    // Fills all four places, so what follows depends on who gives one up.
    for (const char* id : {"a", "b", "c", "d"}) {
        doc(id, true);
        EXPECT_EQ(sent(), (Sent{{id, true}}));
    }
    doc("e", true);
    EXPECT_EQ(sent(), std::nullopt) << "the fifth orchestra was built and sent";
    EXPECT_EQ(warned("e"), 1U);
    // A track holding a place may replace its orchestra.
    doc("a", true);
    EXPECT_EQ(sent(), (Sent{{"a", true}}));
    // A document without sections frees the track's place for the next.
    doc("b", false);
    EXPECT_EQ(sent(), (Sent{{"b", false}}));
    doc("e", true);
    EXPECT_EQ(sent(), (Sent{{"e", true}}));
    // Still the one warning from the earlier refusal; the successful document adds none.
    EXPECT_EQ(warned("e"), 1U);
    // The place b gave up now belongs to e, so b is refused like any newcomer.
    doc("b", true);
    EXPECT_EQ(sent(), std::nullopt);
    EXPECT_EQ(warned("b"), 1U);
    // Freeing a track that holds no place frees nothing.
    doc("b", false);
    EXPECT_EQ(sent(), (Sent{{"b", false}}));
    // The places are still held by a, c, d and e. Had the second removal of b been counted as
    // freeing a place, f would have got in.
    doc("f", true);
    EXPECT_EQ(sent(), std::nullopt);
    EXPECT_EQ(warned("f"), 1U);
    EXPECT_TRUE(texts().empty());
}

TEST_F(OrchestraArms, ControlsAndNotesCarryTheirFields) {
    // 1e39 is beyond the largest float, about 3.4e38, so it turns into infinity when narrowed. The
    // list must still arrive with all three entries, since each value is matched to its position.
    send(R"({"action":"SET_ORCH_SECTION","track_id":"o","section":3,"params":[0.5,1e39,-2]})");
    auto list = only_command<audio::AudioCommand::SetOrchSection>();
    ASSERT_TRUE(list.params);
    ASSERT_EQ(list.params->size(), 3U);
    EXPECT_EQ((*list.params)[0], 0.5F);
    EXPECT_TRUE(std::isinf((*list.params)[1]));  // unchanged: the audio thread keeps the section's value
    EXPECT_EQ(list.section, 3);

    send(R"({"action":"SET_ORCH_PARAM","track_id":"o","section":1,"id":1033,"value":0.75})");
    const auto p = only_command<audio::AudioCommand::OrchControlParam>();
    // An id above 255 shows that the parameter number is carried in more than one byte.
    EXPECT_EQ(p.param_id, 1033);
    EXPECT_EQ(p.value, 0.75F);
    EXPECT_EQ(p.section, 1);
    EXPECT_EQ(p.track_id.view(), "o");

    send(R"({"action":"SET_ORCH_SEAT","track_id":"o","section":2,"azimuth":-0.5,"distance":0.25,"gain":0.75,)"
         R"("standing":3,"poly":8,"lead_voices":2,"board":1,"instrument":41})");
    const auto s = only_command<audio::AudioCommand::OrchControlSeat>();
    EXPECT_EQ(s.values, (std::array<float, 3>{-0.5F, 0.25F, 0.75F}));
    EXPECT_EQ(s.standing, 3);
    // The bytes are packed in a fixed order that differs from the frame's: instrument, board,
    // poly, lead_voices. The four distinct values make any swap show up.
    EXPECT_EQ(s.bytes, (std::array<std::uint8_t, 4>{41, 1, 8, 2}));
    EXPECT_EQ(s.section, 2);
    send(R"({"action":"SET_ORCH_SEAT","track_id":"o","section":0})");
    const auto d = only_command<audio::AudioCommand::OrchControlSeat>();
    EXPECT_EQ(d.values, (std::array<float, 3>{0.0F, 0.0F, 1.0F}));  // gain and standing default to 1
    EXPECT_EQ(d.standing, 1);

    send(R"({"action":"SET_ORCH_EXPRESSION","track_id":"o","section":1,"bend":-0.5,"slide":0.25,"pressure":0.75})");
    const auto e = only_command<audio::AudioCommand::OrchControlExpression>();
    EXPECT_EQ(e.bend, -0.5F);
    EXPECT_EQ(e.slide, 0.25F);
    EXPECT_EQ(e.pressure, 0.75F);

    send(R"({"action":"ORCH_NOTE_ON","track_id":"o","section":5,"note":200,"velocity":100})");
    const auto on = only_command<audio::AudioCommand::OrchNoteOn>();
    EXPECT_EQ(on.section, 5);
    // The dispatcher passes 200 through unchanged, although MIDI notes end at 127.
    EXPECT_EQ(on.note, 200);
    EXPECT_EQ(on.velocity, 100);
    send(R"({"action":"ORCH_NOTE_OFF","track_id":"o","section":5,"note":61})");
    const auto off = only_command<audio::AudioCommand::OrchNoteOff>();
    EXPECT_EQ(off.note, 61);
    EXPECT_EQ(off.track_id.view(), "o");
    EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace kv::server
