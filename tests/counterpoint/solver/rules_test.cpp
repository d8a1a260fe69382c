/*
 * Pins down, case by case, which rule numbers a counterpoint grid triggers, at which position and
 * how severely. The tests describe a request with a RequestBuilder, combine it with rows of
 * pitches (one row per position, one column per voice) into a GridFixture, and either evaluate the
 * whole grid or run one check on a candidate pitch. The Violation list that comes back goes
 * through findings, which makes it comparable and can narrow it to chosen rule numbers. Expected
 * values read rule, position, severity and, where given, the two voices concerned. Rows must be in
 * time order, because melodic and two-voice rules look back at earlier positions.
 */
#include "counterpoint/solver/rules.hpp"

#include <gtest/gtest.h>

#include <random>

#include "grid_fixture.hpp"

namespace kv::counterpoint {
namespace {

using test::all_tones;
using test::Finding;
using test::findings;
using test::GridFixture;
using test::pcs;
using test::RawPosition;
using test::RawVoice;
using test::RequestBuilder;

// Builds a one-voice grid, one position per pitch. Both ranges of the voice span 0 to 127, so the
// pitches used here cannot trip the range rules 5 and 6, and with a single voice there is no pair
// to judge. What remains is the shape of the line itself.
GridFixture line(std::uint16_t style, const std::vector<std::int16_t>& pitches) {
    RequestBuilder b;
    b.style = style;
    b.voices = {RawVoice{0, 0, 127, 0, 127}};
    b.positions.assign(pitches.size(), all_tones());
    std::vector<std::vector<std::int16_t>> rows;
    for (auto x : pitches) rows.push_back({x});
    return GridFixture(b, rows);
}

TEST(CounterpointRules, MelodicLines) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> pitches;
        std::vector<Finding> expected;
    };
    // Rule 9 covers the interval or outline, rule 8 what follows a leap. A tritone leap (6) scores
    // 1.0, an octave passes, and beyond it the severity is the excess over 12 in octaves: 79 - 60
    // = 19 gives 7/12. A tritone outlined by steps scores 0.6 at the note that reaches it,
    // position 3, whether or not the line goes on. After the leap 60 to 67, moving on upwards
    // costs 1.0, a repeat or a leap back 0.6, and a step back nothing.
    const std::vector<Case> cases = {
        {"tritone leap", {60, 66}, {{9, 1, 1.0F}}},
        {"leap of 19", {60, 79}, {{9, 1, 7.0F / 12.0F}}},
        {"octave leap", {60, 72}, {}},
        {"rising run outlines a tritone, then turns", {60, 62, 64, 66, 65}, {{9, 3, 0.6F}}},
        {"last note completes a tritone outline", {60, 62, 64, 66}, {{9, 3, 0.6F}}},
        {"leap then step on", {60, 67, 68}, {{8, 2, 1.0F}}},
        {"leap then step back", {60, 67, 66}, {}},
        {"leap then repeat", {60, 67, 67}, {{8, 2, 0.6F}}},
        {"leap then leap back", {60, 67, 63}, {{8, 2, 0.6F}}},
        {"silence switches the line off", {60, kSilent, 66}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No rule filter is passed, so a case also fails when an unrelated rule reports something.
        EXPECT_EQ(findings(line(1, c.pitches).evaluate()), c.expected);
    }
}

// The voice has an outer range of 60 to 72 and an inner one of 62 to 70. Leaving the outer range
// gives rule 5 at a flat 1.0, while leaving the inner one gives rule 6, graded by distance.
TEST(CounterpointRules, NoteRules) {
    RequestBuilder b;
    b.style = 1;
    b.voices = {RawVoice{0, 60, 72, 62, 70}};
    b.positions = {all_tones()};
    const GridFixture g(b, {{kUnassigned}});
    struct Case {
        int x;
        std::vector<Finding> expected;
        float cost;
    };
    // Rule 6 measures semitones beyond the nearer inner bound, divided by 12 and capped at 1. So
    // 74 is 4 above 70 and scores 4/12, 85 is 15 above and is capped, and 61 is 1 below 62 and
    // scores 1/12. In the cost, rule 5 adds 1000 and rule 6 adds 0.8 times its severity: 73 gives
    // 1000 + 0.8 * 0.25 = 1000.2.
    const std::vector<Case> cases = {
        {66, {}, 0.0F},
        {74, {{5, 0, 1.0F}, {6, 0, 4.0F / 12.0F}}, 1000.0F + 0.8F * (4.0F / 12.0F)},
        {73, {{5, 0, 1.0F}, {6, 0, 0.25F}}, 1000.2F},
        {85, {{5, 0, 1.0F}, {6, 0, 1.0F}}, 1000.8F},
        {61, {{6, 0, 1.0F / 12.0F}}, 0.8F / 12.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        std::vector<Violation> list;
        // The candidate is passed as an argument while the cell itself stays unassigned, so a
        // pitch can be judged before it is placed.
        check_note_rules(g.view(), 0, 0, c.x, list);
        EXPECT_EQ(findings(list), c.expected);
        if (!list.empty()) {
            // Rule 5 has to come first in the list when both rules fire, and it is the hard one; a
            // lone rule 6 finding must be soft.
            EXPECT_EQ(list[0].hard, list[0].rule == 5);
        }
        EXPECT_NEAR(violation_cost(list, 1), c.cost, 1e-3);
    }
}

TEST(CounterpointRules, ForeignToneAndBassInversion) {
    // Style 3: rules 14 and 17 are judged. C chord, D stable, B weak-beat and free, A free.
    RequestBuilder b;
    b.style = 3;
    b.voices = {RawVoice{0, 60, 84, 60, 84}, RawVoice{0, 55, 79, 55, 79}, RawVoice{0, 36, 60, 36, 60}};
    // Class 11 is in both the weak-beat and the free set on purpose. The case of 71 at position 0
    // expects a finding, so membership in the free set must not excuse a weak-beat tone on a
    // strong position.
    const RawPosition strong{1.0F, pcs({0, 4, 7}), pcs({2}), pcs({11}), pcs({9, 11})};
    RawPosition weak = strong;
    weak.weight = 0.5F;
    b.positions = {strong, weak};
    const GridFixture g(b, {});
    struct Case {
        std::size_t p, v;
        int x;
        std::vector<Finding> expected;
    };
    // Rule 17 applies to voice 2, the lowest, and grades the bass by its distance from the root,
    // class 0. The fifth is the one interval tried at both weights: 55 costs 1.0 on the strong
    // position and 0.6 on the weak one. Bass 59 collects two findings because class 11 is also a
    // weak-beat tone on a strong position, whereas 50 gets rule 17 alone, as class 2 is stable.
    const std::vector<Case> cases = {
        {0, 0, 62, {}},                          // stable
        {0, 0, 69, {}},                          // free
        {0, 0, 71, {{14, 0, 1.0F}}},             // weak-beat tone on a strong position
        {1, 0, 71, {}},                          // ... on a weak one
        {0, 0, 65, {{14, 0, 1.0F}}},             // in no set
        {0, 2, 48, {}},                          // bass on the root
        {0, 2, 52, {{17, 0, 0.35F}}},            // third
        {0, 2, 55, {{17, 0, 1.0F}}},             // fifth, strong
        {1, 2, 55, {{17, 1, 0.6F}}},             // fifth, weak
        {0, 2, 59, {{14, 0, 1.0F}, {17, 0, 0.7F}}},  // seventh
        {0, 2, 50, {{17, 0, 0.8F}}},             // second
        {0, 1, 64, {}},                          // not the bass
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.p << "/" << c.v << "/" << c.x);
        std::vector<Violation> list;
        check_note_rules(g.view(), c.p, c.v, c.x, list);
        EXPECT_EQ(findings(list), c.expected);
    }
}

TEST(CounterpointRules, TendencyResolutionByLevel) {
    RequestBuilder b;
    b.style = 1;
    // The last two fields of the voices descend from 70..90 to 40..50, which makes voice 0 the
    // top, voice 1 an inner voice and voice 2 the bass. The expectations below depend on that
    // order.
    b.voices = {RawVoice{0, 40, 100, 70, 90}, RawVoice{0, 40, 100, 60, 70}, RawVoice{0, 40, 100, 40, 50}};
    RawPosition dominant{1.0F, pcs({7, 11, 2})};
    dominant.function = 2;
    dominant.root = 7;
    b.positions = {dominant, all_tones()};
    // Each voice holds 71, class 11, the third of the chord on root 7. The row for position 1 is
    // left out because the target pitch is handed to check_melodic_rules directly.
    const GridFixture g(b, {{71, 71, 71}});
    struct Case {
        std::size_t v;
        int x;
        bool finding;
    };
    // An inner voice may drop from 71 to 67, but the same move in the bass or the top voice is a
    // finding. The top voice is content with the semitone up to 72.
    for (const auto& c : std::vector<Case>{{1, 67, false}, {2, 67, true}, {0, 72, false}, {0, 67, true}}) {
        SCOPED_TRACE(::testing::Message() << c.v << " to " << c.x);
        std::vector<Violation> list;
        check_melodic_rules(g.view(), 1, c.v, c.x, list);
        EXPECT_EQ(findings(list, {10}).size(), c.finding ? 1U : 0U);
    }
    // The seventh (class 5) must fall by step.
    RequestBuilder b7 = b;
    b7.positions[0].chord = pcs({7, 11, 2, 5});
    const GridFixture g7(b7, {{77, 65, 53}});
    // A step down is one or two semitones: 77 to 76 and 77 to 75 pass. Holding 77 is a finding,
    // and so is falling three semitones to 74.
    for (const auto& [x, finding] : std::vector<std::pair<int, bool>>{{76, false}, {75, false}, {77, true}, {74, true}}) {
        std::vector<Violation> list;
        check_melodic_rules(g7.view(), 1, 0, x, list);
        EXPECT_EQ(findings(list, {10}).size(), finding ? 1U : 0U) << x;
    }
}

TEST(CounterpointRules, UnresolvedNonChordTone) {
    // Style 3; chord C at every position; D is a passing tone.
    RequestBuilder b;
    b.style = 3;
    b.voices = {RawVoice{0, 0, 127, 0, 127}};
    // Classes 2 and 5 are allowed as free tones but are not in the chord, so they count as tones
    // that need resolving. Class sets are the same at each position, which leaves the movement of
    // the line as the sole difference between cases.
    b.positions.assign(3, RawPosition{0.5F, pcs({0, 4, 7}), 0, 0, pcs({2, 5})});
    struct Case {
        std::vector<std::int16_t> pitches;
        std::vector<Finding> expected;
    };
    // Rule 7 is reported at the non-chord tone, not at the note after it, although it takes the
    // next note to decide. A non-chord tone in the first or last position draws no finding, as 62
    // shows at position 0 of {62, 62, 60} and at position 2 of {64, 62, 62}. Leaping into the tone
    // costs 1.0 even when it then resolves; a poor exit after a proper entry costs 0.7.
    const std::vector<Case> cases = {
        {{60, 62, 64}, {}},                          // passing, resolved by step
        {{60, 62, 67}, {{7, 1, 0.7F}}},               // entered by step, left by leap
        {{64, 62, 62}, {{7, 1, 0.7F}}},               // entered by step, held
        {{60, 65, 64}, {{7, 1, 1.0F}}},               // leapt into; then resolves
        {{62, 62, 60}, {}},                           // held over, falls a step
        {{62, 62, 64}, {{7, 1, 0.7F}}},               // held over, rises
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pitches));
        std::vector<std::vector<std::int16_t>> rows;
        for (auto x : c.pitches) rows.push_back({x});
        EXPECT_EQ(findings(GridFixture(b, rows).evaluate(), {7}), c.expected);
    }
}

// One move of two voices between two positions, together with the style and the beat weight that
// decide which rules are judged. An empty before stands for two silent voices.
struct PairCase {
    const char* name;
    std::uint16_t style;
    float weight;
    std::vector<std::int16_t> before;  // voices 0 (upper), 1 (lower)
    std::vector<std::int16_t> after;
    std::vector<Finding> expected;
};

TEST(CounterpointRules, TwoVoices) {
    // Rule 0 looks at the interval with octaves removed: 81 - 62 = 19 = 12 + 7 still counts as a
    // fifth after 67 - 60 = 7. Contrary motion clears it, even though 69 - 50 is also 19. For rule
    // 2, crossings of 1 and 3 semitones both score 0.25 and 18 scores 1.0, so the grade has a
    // floor as well as a cap. Overlap needs style 1, since style 2 leaves rule 3 out; that is why
    // the crossing by 18 reports rule 2 alone.
    const std::vector<PairCase> cases = {
        {"parallel fifths", 1, 1.0F, {67, 60}, {69, 62}, {{0, 1, 1.0F}}},
        {"fifth to twelfth", 1, 1.0F, {67, 60}, {81, 62}, {{0, 1, 1.0F}, {1, 1, 1.0F}}},
        {"fifths in contrary motion", 1, 1.0F, {67, 60}, {69, 50}, {}},
        {"contrary into octave, style 0", 0, 0.5F, {74, 53}, {69, 57}, {{1, 1, 0.5F}}},
        {"contrary into octave, style 1", 1, 0.5F, {74, 53}, {69, 57}, {}},
        {"crossing by a semitone", 2, 0.5F, {67, 60}, {60, 61}, {{2, 1, 0.25F}}},
        {"crossing by 18", 2, 0.5F, {67, 60}, {60, 78}, {{2, 1, 1.0F}}},
        {"overlap", 1, 0.5F, {67, 60}, {65, 68}, {{2, 1, 0.25F}, {3, 1, 1.0F}}},
        {"fourth above bass, strong", 0, 1.0F, {}, {65, 60}, {{16, 1, 0.6F}}},
        {"second above bass, strong", 0, 1.0F, {}, {62, 60}, {{16, 1, 1.0F}}},
        {"sixth above bass, strong", 0, 1.0F, {}, {69, 60}, {}},
        {"second above bass, weak", 0, 0.5F, {}, {62, 60}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder b;
        b.style = c.style;
        b.voices = {RawVoice{0, 0, 127, 70, 80}, RawVoice{0, 0, 127, 40, 50}};
        b.positions = {all_tones(c.weight), all_tones(c.weight)};
        const std::vector<std::int16_t> silent{kSilent, kSilent};
        // The silent row keeps the tested chord at position 1, so expected positions are the same
        // for all cases, while giving the motion rules no earlier pitch to compare with.
        const GridFixture g(b, {c.before.empty() ? silent : c.before, c.after});
        // The filter matters: several pitches lie outside the inner ranges 70..80 and 40..50 and
        // would otherwise bring in findings unrelated to the pair.
        EXPECT_EQ(findings(g.evaluate(), {0, 1, 2, 3, 4, 16}), c.expected);
    }
}

TEST(CounterpointRules, WideSpacingBetweenUpperNeighbours) {
    RequestBuilder b;
    b.style = 2;
    b.voices = {RawVoice{0, 0, 127, 80, 90}, RawVoice{0, 0, 127, 60, 70}, RawVoice{0, 0, 127, 40, 50}};
    b.positions = {all_tones()};
    // 80 - 67 = 13 is one semitone more than an octave, hence 1/12, reported for voices 0 and 1.
    EXPECT_EQ(findings(GridFixture(b, {{80, 67, 60}}).evaluate(), {4}),
              (std::vector<Finding>{{4, 0, 1.0F / 12.0F, 0, 1}}));
    // Here the gap of 13 lies between 67 and 54, the lowest pair. The bass may stand further off,
    // so nothing is expected.
    EXPECT_TRUE(findings(GridFixture(b, {{75, 67, 54}}).evaluate(), {4}).empty());
}

// Four voices whose outer ranges are all 0 to 127. Their inner ranges descend, which puts voice 0
// at the top and voice 3 in the bass.
RequestBuilder four_voices(std::uint16_t style) {
    RequestBuilder b;
    b.style = style;
    b.voices = {RawVoice{0, 0, 127, 80, 90}, RawVoice{0, 0, 127, 70, 80}, RawVoice{0, 0, 127, 60, 70},
                RawVoice{0, 0, 127, 40, 50}};
    return b;
}

TEST(CounterpointRules, PositionRules) {
    RequestBuilder b = four_voices(1);
    RawPosition cadence = all_tones();
    cadence.cadence = 1;
    b.positions = {all_tones(), cadence};
    // All rising into a cadence with the outer voices a third apart, bass off the root.
    const GridFixture rising(b, {{72, 67, 64, 48}, {74, 71, 67, 50}});
    const auto all = rising.evaluate();
    // The voices rise by 2, 4, 3 and 2 semitones, so none moves against the others. Rule 15 names
    // the outer pair, 0 and 3. Rules 12 and 18 are checked below for presence alone, which leaves
    // their severities open here.
    EXPECT_EQ(findings(all, {15}), (std::vector<Finding>{{15, 1, 1.0F, 0, 3}}));
    EXPECT_FALSE(findings(all, {12}).empty());
    EXPECT_FALSE(findings(all, {18}).empty());
    // One voice silent before: no rule 15, 13, 12 or 18 for the position.
    const GridFixture entering(b, {{72, 67, 64, kSilent}, {74, 71, 67, 50}});
    EXPECT_TRUE(findings(entering.evaluate(), {15, 13, 12, 18}).empty());
    // An unassigned cell: no position findings.
    std::vector<Violation> list;
    // The three assigned voices move just as in the rising grid, which does produce findings. A
    // position is judged as a whole, and one open cell is enough to hold all its rules back.
    GridFixture open(b, {{72, 67, 64, 48}, {74, 71, 67, kUnassigned}});
    check_position_rules(open.view(), 1, list);
    EXPECT_TRUE(list.empty());
}

// Rule 18 does not need a previous position when the cadence comes first. This differs from a
// voice that was silent one position earlier, which turns the rule off in the test above. The top
// voice on 67 has class 7 and the bass on 48 has class 0; the finding scores 0.5.
TEST(CounterpointRules, CadenceAtTheStart) {
    RequestBuilder b = four_voices(1);
    b.voices.resize(2);
    RawPosition cadence{1.0F, pcs({0, 4, 7})};
    cadence.cadence = 1;
    b.positions = {cadence};
    const GridFixture g(b, {{67, 48}});
    std::vector<Violation> list;
    check_position_rules(g.view(), 0, list);
    EXPECT_EQ(findings(list), (std::vector<Finding>{{18, 0, 0.5F, 0, 0}}));
}

TEST(CounterpointRules, DoubledTendencyAndTendencyLeap) {
    RequestBuilder b = four_voices(1);
    RawPosition dominant{1.0F, pcs({7, 11, 2, 5})};
    dominant.function = 2;
    dominant.root = 7;
    b.positions = {dominant, all_tones()};
    // 83 and 71 are both class 11, the third of the chord on 7, in voices 0 and 1. Rule 11 reports
    // that pair once, at the position of the chord.
    const GridFixture doubled(b, {{83, 71, 62, 43}, {84, 72, 64, 48}});
    EXPECT_EQ(findings(doubled.evaluate(), {11}), (std::vector<Finding>{{11, 0, 1.0F, 0, 1}}));
    // Style 2 judges leaps away from active tones: 71 (the third of G) leaping to 79.
    b.style = 2;
    // Voice 0 moves by a semitone and voices 2 and 3 hold, so voice 1, going up 8 semitones from
    // 71 to 79, is the single possible source of a finding. It is dated to the position it arrives
    // at.
    const GridFixture leap(b, {{83, 71, 62, 43}, {84, 79, 62, 43}});
    EXPECT_EQ(findings(leap.evaluate(), {13}), (std::vector<Finding>{{13, 1, 1.0F, 1, 1}}));
}

// Checks that rules a style leaves out stay out, on grids messy enough to provoke many rules. The
// chord on root 7 with classes 11 and 5 and the changing cadence values give the tendency and
// cadence rules something to act on.
TEST(CounterpointRules, StylesLeaveRulesOut) {
    std::mt19937 rng(7);
    for (std::uint16_t style : {0, 2}) {
        RequestBuilder b = four_voices(style);
        b.positions.clear();
        for (int p = 0; p < 16; ++p) {
            RawPosition pos{p % 2 ? 0.5F : 1.0F, pcs({7, 11, 2, 5}), pcs({4}), pcs({9}), pcs({0})};
            pos.function = 2;
            pos.root = 7;
            pos.cadence = static_cast<std::uint8_t>(p % 4);
            b.positions.push_back(pos);
        }
        std::vector<std::vector<std::int16_t>> rows;
        // The seed fixes the output of the generator, but the standard leaves the algorithm of
        // uniform_int_distribution to the library, so the pitches can differ between platforms.
        // The assertions must therefore hold for whatever grid comes out.
        std::uniform_int_distribution<int> pitch(40, 90);
        for (int p = 0; p < 16; ++p) {
            rows.push_back({});
            for (int v = 0; v < 4; ++v) rows.back().push_back(static_cast<std::int16_t>(pitch(rng)));
        }
        const auto all = GridFixture(b, rows).evaluate();
        const std::vector<int> never = style == 2 ? std::vector<int>{0, 1, 3, 7, 8, 9, 11, 16}
                                                  : std::vector<int>{10, 11, 13, 14, 17};
        // Without this, an evaluation that reported nothing would pass the loop below.
        ASSERT_FALSE(all.empty());
        for (const auto& f : all) {
            EXPECT_EQ(std::count(never.begin(), never.end(), f.rule), 0) << "style " << style << " rule " << f.rule;
        }
    }
}

}  // namespace
}  // namespace kv::counterpoint
