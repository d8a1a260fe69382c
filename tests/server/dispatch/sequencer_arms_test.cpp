// SET_SEQUENCER_CONFIG / STEP / ROW edit the clip's step-sequencer document
// (the default pattern when it has none) and answer "CLIP_CHANGED".
#include <string>

#include "dispatch_fixture.hpp"
#include "server/dispatch/sequencer_doc.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using SequencerArms = DispatchTest;
using nlohmann::json;

// The default on_index of -1 matches no position, so steps_of(16) is a fully silent row, while
// steps_of(16, 3) has position 3 alone on at velocity 100.
json steps_of(int n, int on_index = -1) {
    json steps = json::array();
    for (int i = 0; i < n; ++i) {
        steps.push_back(i == on_index ? json{{"on", true}, {"v", 100}} : json{{"on", false}, {"v", 0}});
    }
    return steps;
}

TEST(SequencerDoc, DefaultPattern) {
    const json d = default_sequencer_config();
    EXPECT_EQ(d["schema"], 1);
    // The integer type needs its own check, because nlohmann's == treats 1 and 1.0 as equal and
    // the comparison above would accept either.
    EXPECT_TRUE(d["schema"].is_number_integer());
    EXPECT_EQ(d["stepsPerBeat"], 4);
    EXPECT_TRUE(d["globalSwing"].is_number_integer());
    EXPECT_EQ(d["patternGroupId"], "pattern");
    EXPECT_EQ(d["patternLabel"], "A");
    EXPECT_EQ(d["activeVariant"], "A");
    // This has to be an ASSERT: the loop below indexes a const array up to 5, and an out-of-range
    // index on a const json array is undefined.
    ASSERT_EQ(d["rows"].size(), 6U);
    const std::pair<const char*, int> ids[] = {{"kick", 36}, {"snare", 38}, {"clap", 39},
                                                {"closed", 42}, {"open", 46}, {"pedal", 44}};
    for (std::size_t i = 0; i < 6; ++i) {
        const json& r = d["rows"][i];
        EXPECT_EQ(r["id"], ids[i].first);
        EXPECT_EQ(r["note"], ids[i].second);
        EXPECT_EQ(r["channel"], 9);
        EXPECT_EQ(r["length"], 16);
        EXPECT_EQ(r["steps"], steps_of(16));
    }
    EXPECT_EQ(d["rows"][3]["name"], "Closed");
}

TEST(SequencerDoc, RowLengths) {
    // One patched length, the number of steps the row must hold afterwards, and the result
    // expected from patch_sequencer_row.
    struct Case {
        json length;
        std::size_t steps;
        bool fitted;
    };
    // Integers up to 4096 resize the steps, with 0 raised to one step. A negative, fractional or
    // string length leaves the 16 steps alone and still returns true; 4097 and above leave them
    // alone and return false.
    const std::vector<Case> cases = {
        {12, 12, true},   {20, 20, true},  {0, 1, true},       {-3, 16, true},
        {12.5, 16, true}, {"8", 16, true}, {4096, 4096, true}, {4097, 16, false},
        {4294967295ULL, 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length.dump());
        json doc = default_sequencer_config();
        EXPECT_EQ(patch_sequencer_row(doc, "snare", {{"length", c.length}}), c.fitted);
        EXPECT_EQ(doc["rows"][1]["steps"].size(), c.steps);
        // The length is stored as it was sent even when the steps don't follow it, so after 4097
        // the row says 4097 but still holds 16 steps.
        EXPECT_EQ(doc["rows"][1]["length"], c.length);
        EXPECT_EQ(doc["rows"][0]["steps"].size(), 16U);
        // Growing from 16 to 20 keeps the old steps and appends silent ones with velocity 0.
        if (c.steps == 20) {
            EXPECT_EQ(doc["rows"][1]["steps"], steps_of(20));
        }
    }
    // A patch with only a name leaves steps alone even when the length differs.
    json doc = default_sequencer_config();
    // Written straight into the document so that length and steps disagree before the patch
    // arrives.
    doc["rows"][0]["length"] = 8;
    patch_sequencer_row(doc, "kick", {{"name", "Bd"}});
    EXPECT_EQ(doc["rows"][0]["name"], "Bd");
    EXPECT_EQ(doc["rows"][0]["steps"].size(), 16U);
}

// With "B" active and a variantB array present, step and row edits go there and leave "rows"
// untouched.
TEST(SequencerDoc, VariantB) {
    json doc = default_sequencer_config();
    doc["activeVariant"] = "B";
    // Copied before variantB is added, so this document has "B" active but no array for it.
    json without_b = doc;
    // The bare 7 is not a row object; the edits have to pass over it and still find "kick".
    doc["variantB"] = json::array({{{"id", "kick"}, {"steps", steps_of(4)}}, 7});
    // Step 2 is switched on and then cut away by the length of 2, which keeps positions 0 and 1.
    // That is why two silent steps are expected below.
    patch_sequencer_step(doc, "kick", 2, {{"on", true}, {"v", 100}});
    patch_sequencer_row(doc, "kick", {{"length", 2}});
    EXPECT_EQ(doc["variantB"][0]["steps"], steps_of(2));
    EXPECT_EQ(doc["rows"], default_sequencer_config()["rows"]);
    // "B" without a variantB array: the edits reach "rows".
    patch_sequencer_step(without_b, "kick", 2, {{"on", true}, {"v", 100}});
    EXPECT_EQ(without_b["rows"][0]["steps"], steps_of(16, 2));
}

TEST_F(SequencerArms, StepOnClipWithoutDocumentStoresTheDefault) {
    add_track("t1");
    add_clip("c1", "t1");
    send(R"({"action":"SET_SEQUENCER_STEP","clip_id":"c1","row_id":"kick","step":3,"patch":{"on":true,"v":100}})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0]["event"], "CLIP_CHANGED");
    json expected = default_sequencer_config();
    // The whole default document is stored with the one step changed, not just the edited row.
    expected["rows"][0]["steps"] = steps_of(16, 3);
    EXPECT_EQ(ev[0]["clip"]["sequencer_config"], expected);
    ASSERT_TRUE(state().clips[0].sequencer_config.has_value());
    EXPECT_EQ(*state().clips[0].sequencer_config, expected);
    // A sequencer edit queues no audio command and sets no dirty bit.
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(take_dirty(), 0);
}

TEST_F(SequencerArms, ConfigNullThenEditsChangeNothing) {
    add_track("t1");
    add_clip("c1", "t1");
    // An explicit null is a stored value, unlike a clip that has no document yet. The row edit
    // that follows must not replace it with the default pattern.
    send(R"({"action":"SET_SEQUENCER_CONFIG","clip_id":"c1","config":null})");
    send(R"({"action":"SET_SEQUENCER_ROW","clip_id":"c1","row_id":"kick","patch":{"length":4}})");
    const auto ev = events();
    // The row edit is still announced although it changed nothing, so both frames give an event.
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_TRUE(ev[1]["clip"]["sequencer_config"].is_null());
    // Two levels are checked: the optional is filled, and the JSON inside it is null.
    ASSERT_TRUE(state().clips[0].sequencer_config.has_value());
    EXPECT_TRUE(state().clips[0].sequencer_config->is_null());
    // An unknown clip: nothing changes, nothing is sent.
    send(R"({"action":"SET_SEQUENCER_STEP","clip_id":"nope","row_id":"kick","step":0,"patch":{}})");
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kv::server
