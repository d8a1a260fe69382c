/*
 * Hand-computed cases for the note effects that turn one list of notes into another: chord, delay,
 * step gate, quantize, transformer and arpeggiator. Each effect is called directly with small
 * inputs, and the last test chains them through the rack renderer, where one insert's output feeds
 * the next. Starts and lengths are in beats, and velocity runs up to 1.0. The cases concentrate on
 * the edges: pitches past 127, fading echoes, oversized requests and empty input.
 */
#include "server/jobs/midi_inserts.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kv::server {
namespace {

// Keeps the order of the notes, so comparing the result checks sequence as well as content.
std::vector<std::int32_t> pitches(const std::vector<InsertNote>& notes) {
    std::vector<std::int32_t> out;
    for (const InsertNote& n : notes) out.push_back(n.pitch);
    return out;
}

TEST(MidiInserts, Chord) {
    const std::vector<InsertNote> in = {{0.0, 1.0, 120, 0.5F}};
    // Chord tones above 127 are dropped, not clamped: from 120 the seventh (131) and the doubled
    // octave (132) vanish, while the fifth lands exactly on 127 and stays.
    EXPECT_EQ(pitches(render_chord({"maj7", true}, in)), (std::vector<std::int32_t>{120, 124, 127}));
    // Quality names are case-sensitive, and an unknown one falls back to the major triad.
    EXPECT_EQ(pitches(render_chord({"Maj7", false}, {{{0.0, 1.0, 60, 0.5F}}})), (std::vector<std::int32_t>{60, 64, 67}));
    EXPECT_EQ(pitches(render_chord({"power", true}, {{{0.0, 1.0, 60, 0.5F}}})), (std::vector<std::int32_t>{60, 67, 72}));
}

TEST(MidiInserts, Delay) {
    const auto echoes = render_delay({.time_beats = 1.0, .repeats = 10, .feedback = 0.5F, .pitch_step = 0},
                                     {{{0.0, 0.5, 60, 0.1F}}});
    // The original comes first, then echoes at 0.05, 0.025 and 0.0125. The next would be 0.00625,
    // too quiet to keep, so the chain ends well before the ten repeats asked for.
    ASSERT_EQ(echoes.size(), 4U);
    EXPECT_FLOAT_EQ(echoes[1].velocity, 0.05F);
    EXPECT_FLOAT_EQ(echoes[3].velocity, 0.0125F);
    EXPECT_EQ(echoes[3].start, 3.0);
    const auto up = render_delay({.time_beats = 0.5, .repeats = 3, .feedback = 1.0F, .pitch_step = 12},
                                 {{{0.0, 0.5, 100, 1.0F}}});
    // The third echo would be pitch 136 and is left out.
    EXPECT_EQ(pitches(up), (std::vector<std::int32_t>{100, 112, 124}));
    const auto capped = render_delay({.time_beats = 0.5, .repeats = 40, .feedback = 1.0F, .pitch_step = 0},
                                     {{{0.0, 0.5, 60, 1.0F}}});
    // The original plus 16 echoes, however many repeats are asked for.
    EXPECT_EQ(capped.size(), 17U);
    EXPECT_EQ(render_delay({.time_beats = 0.5, .repeats = 3, .feedback = 0.0F, .pitch_step = 0},
                           {{{0.0, 0.5, 60, 1.0F}}})
                  .size(),
              1U);
}

TEST(MidiInserts, StepGate) {
    const auto out = render_step({.steps = {1.0F, 0.0F, 0.5F}, .step_beats = 0.25, .gate = 0.6F}, {{{2.0, 1.0, 60, 0.8F}}});
    // The note covers beats 2 to 3, which is four steps of 0.25. The second is silent because its
    // value is 0, and the fourth wraps round to the first value, giving 0.8 again at 2.75.
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0].start, 2.0);
    EXPECT_EQ(out[1].start, 2.5);
    EXPECT_EQ(out[2].start, 2.75);
    EXPECT_FLOAT_EQ(out[1].velocity, 0.4F);
    EXPECT_FLOAT_EQ(out[2].velocity, 0.8F);
    // The gate is a float widened to double; writing 0.6 here would differ by more than this
    // comparison allows.
    EXPECT_DOUBLE_EQ(out[0].length, 0.6F * 0.25);
}

TEST(MidiInserts, HugeClientNumbersAreCapped) {
    // Taken literally, this asks for 1e18 steps, so the cap has to stop the work itself and not
    // trim a finished list.
    const auto steps = render_step({.steps = {1.0F}, .step_beats = 1e-12, .gate = 1.0F}, {{{0.0, 1e6, 60, 1.0F}}});
    EXPECT_EQ(steps.size(), kMaxInsertNotes);
    const auto arp = render_arpeggiator({"up", "1/32", 1, 0.5F}, {{{0.0, 1e12, 60, 1.0F}}});
    EXPECT_EQ(arp.size(), kMaxInsertNotes);
    std::vector<InsertNote> many(kMaxInsertNotes, InsertNote{0.0, 1.0, 60, 1.0F});
    EXPECT_EQ(render_chord({"maj9", true}, many).size(), kMaxInsertNotes);
}

TEST(MidiInserts, QuantizeWithSwing) {
    const auto out = render_quantize({.grid_beats = 0.5, .strength = 1.0, .swing = 1.0},
                                     {{{0.6, 0.1, 60, 1.0F}, {0.9, 0.1, 60, 1.0F}, {0.1, 0.1, 60, 1.0F}}});
    // 0.6 snaps to 0.5, an odd grid slot, which full swing delays by half a grid to 0.75. 0.9
    // snaps to 1.0, an even slot, and stays. Results keep the input order and are not sorted by
    // start.
    EXPECT_DOUBLE_EQ(out[0].start, 0.75);
    EXPECT_DOUBLE_EQ(out[1].start, 1.0);
    EXPECT_DOUBLE_EQ(out[2].start, 0.0);
}

TEST(MidiInserts, TransformerRulesSeeEarlierChanges) {
    TransformerParams p;
    // The rules do not set enabled and still act, unlike rules read from JSON, where a missing
    // enabled means off.
    p.rules.push_back({.pitch_lo = 0, .pitch_hi = 60, .action = "transpose", .amount = 12.7});
    p.rules.push_back({.pitch_lo = 70, .pitch_hi = 80, .action = "drop"});
    const auto out = render_transformer(p, {{{0.0, 1.0, 62, 0.5F}, {0.0, 1.0, 60, 0.5F}}});
    // Pitch 60 is first raised into the 70 to 80 band and then dropped by the second rule; 62
    // matches neither.
    EXPECT_EQ(pitches(out), (std::vector<std::int32_t>{62}));
    TransformerParams v;
    v.rules.push_back({.action = "fixedVel", .amount = 200});
    EXPECT_EQ(render_transformer(v, {{{0.0, 1.0, 62, 0.5F}}})[0].velocity, 1.0F);
}

TEST(MidiInserts, Arpeggiator) {
    const std::vector<InsertNote> chord = {{0.0, 2.0, 60, 0.5F}, {0.0, 2.0, 64, 0.7F}, {0.0, 2.0, 67, 0.5F}};
    const auto up = render_arpeggiator({"up", "1/8", 2, 0.5F}, chord);
    ASSERT_EQ(up.size(), 4U);
    // Two beats hold four eighth-note slots of 0.5. After the three chord notes the pattern climbs
    // to the second octave, 60 + 12 = 72.
    EXPECT_EQ(pitches(up), (std::vector<std::int32_t>{60, 64, 67, 72}));
    EXPECT_EQ(up[3].start, 1.5);
    EXPECT_EQ(up[0].length, 0.25);
    EXPECT_FLOAT_EQ(up[1].velocity, 0.7F);
    const auto ud = render_arpeggiator({"updown", "1/4", 1, 0.5F}, {{{0.0, 8.0, 60, 1.0F}, {0.0, 8.0, 64, 1.0F},
                                                                     {0.0, 8.0, 67, 1.0F}}});
    // The turning points are not repeated: the cycle is 60, 64, 67, 64 and then starts over.
    EXPECT_EQ(pitches(ud), (std::vector<std::int32_t>{60, 64, 67, 64, 60, 64, 67, 64}));
    const auto r1 = render_arpeggiator({"random", "1/4", 2, 0.5F}, chord);
    const auto r2 = render_arpeggiator({"random", "1/4", 2, 0.5F}, chord);
    // Random mode must be repeatable, so that rendering the same notes twice gives the same
    // result.
    EXPECT_EQ(pitches(r1), pitches(r2));
    EXPECT_EQ(pitches(render_arpeggiator({"chord", "1/4", 9, 0.5F}, chord)), (std::vector<std::int32_t>{60, 60}));
    const auto top = render_arpeggiator({"up", "1/4", 3, 0.5F}, {{{0.0, 3.0, 120, 1.0F}}});
    // Here pitches above 127 are clamped, not dropped as in the chord and delay effects, so each
    // slot still sounds.
    EXPECT_EQ(pitches(top), (std::vector<std::int32_t>{120, 127, 127}));
    // Two chords that do not overlap arpeggiate separately.
    const auto two = render_arpeggiator({"up", "1/4", 1, 0.5F}, {{{0.0, 1.0, 60, 1.0F}, {2.0, 1.0, 62, 1.0F}}});
    ASSERT_EQ(two.size(), 2U);
    EXPECT_EQ(two[1].start, 2.0);
}

TEST(MidiInserts, RackOrderAndDisabledInserts) {
    const std::vector<InsertNote> in = {{0.0, 1.0, 60, 1.0F}};
    const std::vector<MidiInsert> arp_then_chord = {{true, ArpParams{"up", "1/4", 1, 0.5F}}, {false, DelayParams{}},
                                                    {true, ChordParams{}}};
    // The arpeggio of one note gives 60, which the chord then expands; the disabled delay between
    // them is skipped.
    EXPECT_EQ(pitches(render_midi_inserts(arp_then_chord, in)), (std::vector<std::int32_t>{60, 64, 67}));
    const std::vector<MidiInsert> chord_then_arp = {{true, ChordParams{}}, {true, ArpParams{"up", "1/4", 1, 0.5F}}};
    // In the other order the chord's three notes reach the arpeggiator, whose single quarter-note
    // slot has room for the lowest.
    EXPECT_EQ(pitches(render_midi_inserts(chord_then_arp, in)), (std::vector<std::int32_t>{60}));
    EXPECT_TRUE(render_midi_inserts(chord_then_arp, {}).empty());
}

}  // namespace
}  // namespace kv::server
