/*
 * Checks how a request for live input becomes a table of targets, and which current articulations
 * outlive the change. Each install takes the request, the tracks, the previous table and the
 * articulation map; it returns a new table and edits the map in place. The tests therefore feed
 * each result into the next call, as the comparison of expression maps needs the previous one.
 * Port name matching is checked separately.
 */
#include "core/instruments/live_input_targets.hpp"

#include <gtest/gtest.h>

namespace kv::core {
namespace {

using Json = nlohmann::json;

std::vector<Track> tracks_with_channel(std::uint8_t channel) {
    Track t;
    t.id = "t1";
    t.kind = "instrument";
    t.midi_channel = channel;
    t.midi_velocity_scale = 1.0;
    return {t};
}

// Sets the list and the top-level id together, so a test can show which one is used.
LiveInputRequest request_of(std::vector<LiveInputTargetWire> targets, std::string track_id = {}) {
    LiveInputRequest r;
    r.targets = std::move(targets);
    r.track_id = std::move(track_id);
    r.engine_routes = true;
    return r;
}

TEST(LiveInputTargets, TargetsWinOverTheTopLevelFieldsAndEmptyIdsAreDropped) {
    CurrentArticulations current;
    // The entry with an empty id is dropped, and "top" is not used because the list has entries.
    auto r = request_of({{"", "p", std::nullopt, std::nullopt}, {"t1", "Port", std::nullopt, std::nullopt}}, "top");
    const auto table = install_live_input_targets(r, tracks_with_channel(2), {}, current);
    ASSERT_EQ(table.size(), 1U);
    EXPECT_EQ(table[0].track_id, "t1");
    EXPECT_EQ(table[0].port_id, "Port");
    EXPECT_EQ(table[0].modifiers.midi_channel, 2);  // the track's, taken now
    EXPECT_TRUE(table[0].engine_routes);

    // With no targets the top-level id supplies the single entry. When that is empty as well, the
    // table is empty.
    const auto single = install_live_input_targets(request_of({}, "top"), {}, table, current);
    ASSERT_EQ(single.size(), 1U);
    EXPECT_EQ(single[0].track_id, "top");
    EXPECT_EQ(single[0].modifiers.midi_channel, 0);  // no such track: defaults
    EXPECT_TRUE(install_live_input_targets(request_of({}), {}, single, current).empty());
}

TEST(LiveInputTargets, CurrentArticulationSurvivesOnlyAnUnchangedMap) {
    const auto wire = [](const char* map) {
        return LiveInputTargetWire{"t1", "", std::nullopt,
                                   map == nullptr ? std::nullopt : std::optional<Json>(Json::parse(map))};
    };
    CurrentArticulations current;
    auto table = install_live_input_targets(request_of({wire(R"({"articulations":[],"defaultArticulationId":"a"})")}),
                                            {}, {}, current);
    struct Step {
        const char* map;  // nullptr: absent
        bool kept;
    };
    // The steps depend on their order, as each map is compared with the one before it. The table
    // starts with default "a": the first step matches, "b" differs, absent differs from "b", and
    // the last two both count as absent.
    const Step steps[] = {
        {R"({"defaultArticulationId":"a","articulations":[]})", true},  // same value, other key order
        {R"({"defaultArticulationId":"b","articulations":[]})", false},
        {nullptr, false},
        {nullptr, true},  // absent equals only absent
        {"null", true},   // null counts as absent
    };
    for (const Step& s : steps) {
        // Set again on each pass, because a step that changes the map removes the entry.
        current["t1"] = std::string("legato");
        current["gone"] = std::string("x");  // no target names it: pruned
        // The old table must go in as the previous one before the result overwrites it; an empty
        // table here would leave nothing to compare with.
        table = install_live_input_targets(request_of({wire(s.map)}), {}, table, current);
        EXPECT_EQ(current.contains("t1"), s.kept) << (s.map == nullptr ? "absent" : s.map);
        EXPECT_FALSE(current.contains("gone"));
    }
    // Malformed maps are kept as sent (for the comparison) but compile to none.
    table = install_live_input_targets(request_of({wire(R"({"articulations":5})")}), {}, table, current);
    EXPECT_FALSE(table[0].expression_map.has_value());
    EXPECT_TRUE(table[0].expression_map_json.has_value());
}

TEST(LiveInputTargets, PortNamesFoldOnlyAsciiLetters) {
    EXPECT_TRUE(port_names_match("Synth:Out 1", "synth:out 1"));
    EXPECT_FALSE(port_names_match("Synth:Out 1", "synth:out 2"));
    EXPECT_FALSE(port_names_match("\xC3\x84", "\xC3\xA4"));  // Ä and ä differ
}

}  // namespace
}  // namespace kv::core
