/*
 * Checks how the solver narrows each cell, one voice at one position, to a list of candidate
 * pitches before it searches. cell_candidates chooses and ranks pitches from the voice's range and
 * the position's tone sets, and build_domains then lets pins and fixed notes replace those lists.
 * The remaining tests cover the order in which voices are numbered and placed.
 */
#include "counterpoint/solver/domains.hpp"

#include <gtest/gtest.h>

#include "request_builder.hpp"

namespace kv::counterpoint {
namespace {

using test::pcs;
using test::RawPosition;
using test::RawVoice;
using test::RequestBuilder;
using Pitches = std::vector<std::int16_t>;

// The candidates arrive ranked by score; sorting them lets the membership test ignore ranking,
// which has its own test.
Pitches sorted(Pitches p) {
    std::sort(p.begin(), p.end());
    return p;
}

TEST(CounterpointDomains, CandidateSets) {
    // C major chord tones, D stable, F weak-beat, A free, B in weak-beat and free.
    const RawPosition strong{1.0F, pcs({0, 4, 7}), pcs({2}), pcs({5, 11}), pcs({9, 11})};
    RawPosition weak = strong;
    weak.weight = 0.5F;
    // A comparison with NaN is false, so whether this position counts as strong depends on which
    // way the weight is tested; the table expects weak.
    RawPosition nan_weight = strong;
    nan_weight.weight = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::uint16_t style;
        RawVoice voice;
        RawPosition pos;
        Pitches expected;  // ascending
    };
    // A bass pitch class of 14 wraps to 2, leaving 62 and 74 in 60..75. When nothing in range has
    // the bass class, chord tones are used, and when there are none either, one pitch remains: in
    // these rows the larger of the range's low end and the comfort low, such as 75 for a range
    // from 70 and comfort from 75. The last row ends at 32767, where a 16-bit loop counter could
    // not step past the upper bound.
    const std::vector<Case> cases = {
        {"strong style 0: chord tones only", 0, {0, 60, 72, 60, 72}, strong, {60, 64, 67, 72}},
        {"strong style 1: stable and free too", 1, {0, 60, 72, 60, 72}, strong, {60, 62, 64, 67, 69, 72}},
        {"weak style 0: every set", 0, {0, 60, 72, 60, 72}, weak, {60, 62, 64, 65, 67, 69, 71, 72}},
        {"NaN weight is weak", 0, {0, 60, 72, 60, 72}, nan_weight, {60, 62, 64, 65, 67, 69, 71, 72}},
        {"lo above hi, comfort below", 0, {0, 70, 60, 65, 80}, strong, {70}},
        {"lo above hi, comfort above", 0, {0, 70, 60, 75, 80}, strong, {75}},
        {"bass role, no bass pc", 0, {3, 60, 72, 60, 72}, strong, {60, 64, 67, 72}},
        {"bass role, bass pc 14", 0,
         {3, 60, 75, 60, 72},
         RawPosition{1.0F, pcs({0, 4, 7}), 0, 0, 0, 0, 0, 0, 14},
         {62, 74}},
        {"bass pc with no pitch in range falls back to chord tones", 0,
         {3, 60, 61, 60, 61},
         RawPosition{1.0F, pcs({0, 4, 7}), 0, 0, 0, 0, 0, 0, 2},
         {60}},
        {"no chord tone in range either", 0, {0, 61, 63, 58, 70}, RawPosition{1.0F, pcs({0}), 0, 0, pcs({1})}, {61}},
        {"top of the pitch range", 0, {0, 32760, 32767, 32760, 32767}, RawPosition{1.0F, pcs({7})}, {32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder b;
        b.style = c.style;
        b.voices = {c.voice};
        b.positions = {c.pos};
        const CounterpointRequest r = b.request();
        EXPECT_EQ(sorted(cell_candidates(r, 0, 0)), c.expected);
    }
}

TEST(CounterpointDomains, CandidateOrderByScore) {
    RequestBuilder b;
    // One voice, centre 64; C chord, D stable, A free, weak position.
    b.voices = {{0, 60, 70, 62, 66}};
    // A score is the distance from the centre divided by 12, plus 4 for the stable tone and 8 for
    // the free tone here: 62 gives 2/12 + 4 = 4.167 and 69 gives 5/12 + 8 = 8.417.
    b.positions = {RawPosition{0.5F, pcs({0, 4, 7}), pcs({2}), 0, pcs({9})}};
    // Scores: 64:0, 67:0.25, 60:0.333, 62:4.167, 69:8.417.
    EXPECT_EQ(cell_candidates(b.request(), 0, 0), (Pitches{64, 67, 60, 62, 69}));
    // Equal scores keep ascending pitch: 60 and 68 both 4/12 from centre 64.
    b.positions = {RawPosition{1.0F, pcs({0, 8})}};
    EXPECT_EQ(cell_candidates(b.request(), 0, 0), (Pitches{60, 68}));
}

TEST(CounterpointDomains, LowVoiceMarkNeedsThreeVoices) {
    RequestBuilder b;
    // The low voice prefers the root: 48 (root) beats 52 although 52 is nearer the centre 52.
    b.voices = {{0, 60, 72, 64, 70}, {0, 55, 67, 58, 64}, {0, 45, 55, 50, 54}};
    b.positions = {RawPosition{1.0F, pcs({0, 4, 7})}};
    const auto with_mark = cell_candidates(b.request(), 0, 2);
    EXPECT_EQ(with_mark, (Pitches{48, 52, 55}));  // 52: 2 + 0, 48: 0 + 4/12, 55: 2 + 3/12
    EXPECT_EQ(with_mark.front(), 48);
    // With two voices left the extra 2 for tones other than the root is gone and distance alone
    // decides: 52 at 0, 55 at 3/12, 48 at 4/12.
    b.voices.erase(b.voices.begin());
    EXPECT_EQ(cell_candidates(b.request(), 0, 1), (Pitches{52, 55, 48}));
}

TEST(CounterpointDomains, PinsThenFixedNotes) {
    RequestBuilder b;
    b.voices = {{}, {}};
    b.positions = {RawPosition{1.0F, pcs({0, 4, 7})}, RawPosition{1.0F, pcs({0, 4, 7})}};
    // Two pins share a cell and the later one, 62, wins. The third asks for silence, so its pitch
    // 99 is ignored, and the last names position 7, which does not exist, and has no effect.
    b.pins = {{0, 1, 0, 61}, {0, 1, 0, 62}, {1, 0, 1, 99}, {1, 1, 7, 60}};
    b.fixed = {{1, 0, 0, 50}, {1, 0, 0, 51}, {0, 0, 300, 40}};
    const DomainGrid g = build_domains(b.request());
    // Cells are addressed by position first, then voice. Neither 62 nor the 51 below is a chord
    // tone, so pins and fixed notes bypass the tone sets.
    EXPECT_EQ(g.cell(0, 0), (Pitches{62}));
    EXPECT_EQ(g.cell(0, 1), (Pitches{51}));
    EXPECT_EQ(g.cell(1, 1), (Pitches{kSilent}));
    EXPECT_GT(g.cell(1, 0).size(), 1U);
    // A fixed note on a cell that is already pinned overrides the pin, so 70 replaces 62.
    b.fixed.push_back({0, 0, 0, 70});
    EXPECT_EQ(build_domains(b.request()).cell(0, 0), (Pitches{70}));
    // Pinned cells are placed first; equal counts keep index order.
    EXPECT_EQ(sort_by_domain_size(0, g), (std::vector<std::uint8_t>{0, 1}));
    // At position 1 voice 1 has a single candidate, silence, and voice 0 has several, so voice 1
    // goes first.
    EXPECT_EQ(sort_by_domain_size(1, g), (std::vector<std::uint8_t>{1, 0}));
}

TEST(CounterpointDomains, VoiceOrder) {
    // Equal comfort bounds make the centre exactly the given pitch.
    const auto voice = [](std::uint8_t role, std::int16_t centre) {
        return VoiceSpec{role, 0, 100, centre, centre};
    };
    struct Case {
        const char* name;
        std::vector<VoiceSpec> voices;
        std::vector<std::uint8_t> order;
    };
    // Voices go from the highest centre to the lowest; ties go by role and then by index. The bass
    // role 3 is the exception to ascending roles: it comes after 100 but before 255.
    const std::vector<Case> cases = {
        {"by centre", {voice(0, 50), voice(0, 70), voice(0, 60)}, {1, 2, 0}},
        {"equal centre: role 0 before role 2", {voice(2, 60), voice(0, 60)}, {1, 0}},
        {"two bass roles keep index order", {voice(3, 60), voice(3, 60)}, {0, 1}},
        {"bass role after role 100", {voice(3, 60), voice(100, 60)}, {1, 0}},
        {"role 255 after the bass role", {voice(255, 60), voice(3, 60)}, {1, 0}},
        {"role 9 sorts with key 8", {voice(9, 60), voice(2, 60), voice(10, 60), voice(8, 60)}, {1, 3, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VoiceOrder o = order_voices(c.voices);
        EXPECT_EQ(o.order, c.order);
        // The levels are the inverse of the order: order 1, 2, 0 gives levels 2, 0, 1.
        for (std::size_t i = 0; i < o.order.size(); ++i) EXPECT_EQ(o.levels[o.order[i]], i);
    }
}

}  // namespace
}  // namespace kv::counterpoint
