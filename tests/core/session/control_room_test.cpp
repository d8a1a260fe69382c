/*
 * Checks the two steps that turn control room JSON into engine parameters. The first step reads
 * text into a ControlRoomDoc, filling in defaults and reporting malformed input with exact
 * messages, but keeping out-of-range numbers as given. The second, apply_control_room_doc, clamps
 * those numbers, converts decibels to gains and packs flags into words. It writes into an existing
 * ControlRoomParams, so list slots the document does not mention keep their earlier values.
 * Several tests reuse one params object across calls to show this.
 */
#include "core/session/control_room.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/reader/json_scanner.hpp"

namespace kv::core {
namespace {

// Scanning and reading can both fail, and either error goes back unchanged, so callers cannot tell
// the stages apart except by message. The scanned value is moved because the reader consumes it.
ReadResult<ControlRoomDoc> read_text(std::string_view text) {
    auto value = scan_json(text);
    if (!value) return std::unexpected(value.error());
    return read_control_room_doc(std::move(*value));
}

// A failed read is recorded but does not stop the test. The caller then goes on with a default
// document, so later mismatches may only follow from the first failure.
ControlRoomDoc read_ok(std::string_view text) {
    auto doc = read_text(text);
    EXPECT_TRUE(doc.has_value()) << text << ": " << (doc ? "" : doc.error().message);
    return doc ? *doc : ControlRoomDoc{};
}

// An unexpected success returns an empty string, which matches none of the expected messages, so
// the caller's comparison fails as well.
std::string read_error(std::string_view text) {
    auto doc = read_text(text);
    EXPECT_FALSE(doc.has_value()) << text;
    return doc ? std::string() : doc.error().message;
}

// Holds the default of each of the 21 fields, the same number the positional form accepts. A new
// field needs a line here and changes the length message in ReadErrors.
void expect_all_default(const ControlRoomDoc& d) {
    EXPECT_EQ(d.dim, 0.0);
    EXPECT_FALSE(d.mono);
    EXPECT_EQ(d.level, 1.0);
    EXPECT_EQ(d.listen_dim, -10.0);
    EXPECT_TRUE(d.cue_routing.empty());
    EXPECT_TRUE(d.monitor_sets.empty());
    EXPECT_EQ(d.active_monitor_set, 0);
    EXPECT_EQ(d.talkback_source, -1);
    EXPECT_EQ(d.talkback_dim, -20.0);
    EXPECT_EQ(d.talkback_targets, 0u);
    EXPECT_EQ(d.external_source, -1);
    EXPECT_EQ(d.external_gain, 1.0);
    EXPECT_FALSE(d.external_to_master);
    EXPECT_FALSE(d.sub_enabled);
    EXPECT_EQ(d.sub_crossover_hz, 80.0);
    EXPECT_EQ(d.sub_gain, 1.0);
    EXPECT_FALSE(d.sub_phase_invert);
    EXPECT_EQ(d.sub_output_channel, -1);
    EXPECT_EQ(d.sub_channel_count, 1);
    EXPECT_TRUE(d.sub_high_pass_mains);
    EXPECT_EQ(d.sub_delay_ms, 0.0);
}

TEST(ControlRoomDoc, EmptyObjectAndEmptyArrayAreAllDefault) {
    expect_all_default(read_ok("{}"));
    expect_all_default(read_ok("[]"));
}

TEST(ControlRoomDoc, KeyedAndPositionalForms) {
    // Unknown keys are skipped, nested content included. The routing value 300 is kept as it
    // stands, because limiting to a byte happens only on apply, and 4294967295 is the largest
    // value a u32 can hold.
    const ControlRoomDoc d =
        read_ok(R"({"level":0.5,"monitorSets":[{"pair":2}],"cueRouting":[3,-1,300],"subGainX":1,)"
                R"("subgain":7,"talkbackTargets":4294967295,"unknown":{"a":[1]}})");
    EXPECT_EQ(d.level, 0.5);
    ASSERT_EQ(d.monitor_sets.size(), 1u);
    EXPECT_EQ(d.monitor_sets[0].pair, 2);
    EXPECT_EQ(d.monitor_sets[0].trim, 1.0);
    EXPECT_FALSE(d.monitor_sets[0].mono);
    EXPECT_FALSE(d.monitor_sets[0].dim);
    EXPECT_EQ(d.cue_routing, (std::vector<std::int32_t>{3, -1, 300}));
    EXPECT_EQ(d.sub_gain, 1.0);  // keys differing in letter case are unknown
    EXPECT_EQ(d.talkback_targets, 4294967295u);

    // In the array form the values are matched to fields by position. A short array is accepted
    // and the remaining fields keep their defaults, here listen_dim at -10.
    const ControlRoomDoc p = read_ok("[-6, true, 0.25]");
    EXPECT_EQ(p.dim, -6.0);
    EXPECT_TRUE(p.mono);
    EXPECT_EQ(p.level, 0.25);
    EXPECT_EQ(p.listen_dim, -10.0);

    // Monitor sets take the array form too, in the order pair, trim, mono, dim. An empty array
    // gives a default set with pair -1.
    const ControlRoomDoc m = read_ok(R"({"monitorSets":[[1, 0.5, true, true], []]})");
    ASSERT_EQ(m.monitor_sets.size(), 2u);
    EXPECT_EQ(m.monitor_sets[0].pair, 1);
    EXPECT_TRUE(m.monitor_sets[0].dim);
    EXPECT_EQ(m.monitor_sets[1].pair, -1);
}

TEST(ControlRoomDoc, ReadErrors) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The messages are compared word for word. Null does not stand for a default, 1.0 is refused
    // where an integer is wanted, and a repeated key is an error even though either value would be
    // valid. A negative number for an unsigned field is reported as a wrong value, not a wrong
    // type.
    const Case cases[] = {
        {R"({"dim":null})", "invalid type: null, expected f64"},
        {R"({"mono":null})", "invalid type: null, expected a boolean"},
        {R"({"cueRouting":null})", "invalid type: null, expected a sequence"},
        {R"({"monitorSets":null})", "invalid type: null, expected a sequence"},
        {R"({"monitorSets":[5]})", "invalid type: integer `5`, expected struct MonitorSetDoc"},
        {R"({"talkbackTargets":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"activeMonitorSet":1.0})", "invalid type: floating point `1.0`, expected i32"},
        {R"({"level":1,"level":0.5})", "duplicate field `level`"},
        {R"("x")", "invalid type: string \"x\", expected struct ControlRoomDoc"},
        {"[0,false,1,-10,[],[],0,-1,-20,0,-1,1,false,false,80,1,false,-1,1,true,0,0]",
         "invalid length 22, expected 21 elements in sequence"},
        {R"({"monitorSets":[[1,1,false,false,9]]})",
         "invalid length 5, expected 4 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.message) << c.text;

    auto lists = scan_json("[{}, {\"trim\": 0.5}]");
    ASSERT_TRUE(lists);
    auto sets = read_monitor_set_doc_list(std::move(*lists));
    ASSERT_TRUE(sets);
    EXPECT_EQ((*sets)[1].trim, 0.5);
    // An empty object is not accepted as a list, although the document reader takes both {} and
    // [].
    auto notlist = scan_json("{}");
    EXPECT_FALSE(read_i32_list(std::move(*notlist)));
}

TEST(ControlRoomApply, ClampsAndConverts) {
    struct Case {
        const char* text;
        // A member pointer lets one loop check a different parameter in each row.
        float ControlRoomParams::*member;
        float expected;
    };
    // Each row sets one or two keys and leaves the rest at their defaults. A dim of 6 is limited
    // to 0 dB, giving gain 1, and -90 is limited to -60 dB, giving 10^(-60/20) = 0.001. Dim and
    // level multiply: -6 dB is about 0.501, and times 0.5 that is about 0.251. The sub gain cap of
    // 3.9810717 is 10^(12/20), or +12 dB.
    const Case cases[] = {
        {R"({"dim":6})", &ControlRoomParams::monitor_gain, 1.0f},
        {R"({"dim":-90})", &ControlRoomParams::monitor_gain,
         static_cast<float>(std::pow(10.0, -3.0))},
        {R"({"level":2})", &ControlRoomParams::monitor_gain, 1.0f},
        {R"({"dim":-6,"level":0.5})", &ControlRoomParams::monitor_gain,
         static_cast<float>(std::pow(10.0, -6.0 / 20.0) * 0.5)},
        {R"({})", &ControlRoomParams::listen_dim_gain, static_cast<float>(std::pow(10.0, -0.5))},
        {R"({"talkbackDim":-100})", &ControlRoomParams::talkback_dim_gain, 0.001f},
        {R"({"subCrossoverHz":20})", &ControlRoomParams::sub_crossover_hz, 40.0f},
        {R"({"subCrossoverHz":500})", &ControlRoomParams::sub_crossover_hz, 200.0f},
        {R"({"subGain":10})", &ControlRoomParams::sub_gain, 3.9810717f},
        {R"({"subDelayMs":-50})", &ControlRoomParams::sub_delay_ms, -20.0f},
        {R"({"externalGain":3})", &ControlRoomParams::external_gain, 1.5f},
    };
    for (const auto& c : cases) {
        ControlRoomParams p;
        apply_control_room_doc(read_ok(c.text), p);
        // The floats are compared exactly. The table computes in double and narrows once at the
        // end, so rounding at an earlier step in the code under test could fail a row.
        EXPECT_EQ(p.*c.member, c.expected) << c.text;
    }

    ControlRoomParams p;
    // There are four slots, so 7 is limited to index 3 and -2 to index 0.
    apply_control_room_doc(read_ok(R"({"activeMonitorSet":7})"), p);
    EXPECT_EQ(p.active_set, 3);
    apply_control_room_doc(read_ok(R"({"activeMonitorSet":-2})"), p);
    EXPECT_EQ(p.active_set, 0);
}

TEST(ControlRoomApply, NonFiniteValuesTakeTheirDefault) {
    // The document is filled in directly because JSON has no way to write NaN or infinity.
    ControlRoomDoc d;
    d.level = std::nan("");
    // Infinity gives the default of 80, not the upper limit of 200, so the finite check has to
    // come before the clamp.
    d.sub_crossover_hz = INFINITY;
    d.monitor_sets = {MonitorSetDoc{.pair = 0, .trim = -INFINITY}};
    ControlRoomParams p;
    apply_control_room_doc(d, p);
    EXPECT_EQ(p.monitor_gain, 1.0f);
    EXPECT_EQ(p.sub_crossover_hz, 80.0f);
    EXPECT_EQ(p.set_trim[0], 1.0f);
}

TEST(ControlRoomApply, CueRoutingBytes) {
    ControlRoomParams p;
    // The nines mark slots that no call has written yet.
    p.cue_routing = {9, 9, 9, 9};
    apply_control_room_doc(read_ok(R"({"cueRouting":[3,-1,300]})"), p);
    // Both -1 and 300 lie outside a byte and become 255. The list has three entries, so the fourth
    // slot keeps its 9.
    EXPECT_EQ(p.cue_routing, (std::array<std::uint8_t, 4>{3, 255, 255, 9}));
    apply_control_room_doc(read_ok(R"({"cueRouting":[]})"), p);
    // An empty list changes nothing; it does not clear the routing.
    EXPECT_EQ(p.cue_routing, (std::array<std::uint8_t, 4>{3, 255, 255, 9}));
    apply_control_room_doc(read_ok(R"({"cueRouting":[1,2,3,4,5,6]})"), p);
    // Entries past the fourth are dropped.
    EXPECT_EQ(p.cue_routing, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
}

TEST(ControlRoomApply, MonitorSetSlots) {
    ControlRoomParams p;
    apply_control_room_doc(
        read_ok(R"({"monitorSets":[{"pair":0},{"pair":1,"mono":true},{"pair":2,"dim":true},)"
                R"({"pair":3,"trim":2,"mono":true,"dim":true},{"pair":4},{"pair":5}]})"),
        p);
    EXPECT_EQ(p.set_pair, (std::array<std::int32_t, 4>{0, 1, 2, 3}));
    // Mono sets bit 0 and dim sets bit 1, so the four sets give 0, 1, 2 and 3.
    EXPECT_EQ(p.set_flags, (std::array<std::uint32_t, 4>{0, 1, 2, 3}));
    // The trim of 2 is limited to 1.
    EXPECT_EQ(p.set_trim[3], 1.0f);

    // Applied over the earlier result, two sets replace slots 0 and 1 completely, so the mono flag
    // in slot 1 goes back to 0. Slots 2 and 3 stay as they were.
    apply_control_room_doc(read_ok(R"({"monitorSets":[{"pair":7,"trim":0.5},{"pair":8}]})"), p);
    EXPECT_EQ(p.set_pair, (std::array<std::int32_t, 4>{7, 8, 2, 3}));
    EXPECT_EQ(p.set_trim[0], 0.5f);
    EXPECT_EQ(p.set_flags, (std::array<std::uint32_t, 4>{0, 0, 2, 3}));
}

TEST(ControlRoomApply, SubwooferWord) {
    struct Case {
        const char* text;
        std::uint32_t word;
    };
    // The low 16 bits hold the output channel plus one, so the default -1 gives 0 and channel 0
    // gives 1. Channel 100000 saturates at 65535 and does not spill into the count above it. The
    // channel count sits from bit 16 up and is limited to 1 or 2, so 0 becomes 1 and 8 becomes 2.
    // The high-pass bit is on by default and has to be switched off explicitly, as in the last
    // row.
    const Case cases[] = {
        {"{}", kSubHighPassMainsBit | (1u << 16)},
        {R"({"subOutputChannel":0})", kSubHighPassMainsBit | (1u << 16) | 1u},
        {R"({"subOutputChannel":100000})", kSubHighPassMainsBit | (1u << 16) | 65535u},
        {R"({"subChannelCount":0})", kSubHighPassMainsBit | (1u << 16)},
        {R"({"subChannelCount":2})", kSubHighPassMainsBit | (2u << 16)},
        {R"({"subChannelCount":8,"subEnabled":true,"subPhaseInvert":true,"subHighPassMains":false})",
         kSubEnabledBit | kSubPhaseInvertBit | (2u << 16)},
    };
    for (const auto& c : cases) {
        ControlRoomParams p;
        apply_control_room_doc(read_ok(c.text), p);
        EXPECT_EQ(p.sub_word, c.word) << c.text;
    }
}

}  // namespace
}  // namespace kv::core
