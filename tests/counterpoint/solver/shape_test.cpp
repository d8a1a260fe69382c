/*
 * Checks the shape cost, the soft part of the price of a grid, at its three levels: one note
 * within its line, one position across the voices, and the total over a grid. Expected costs are
 * mostly written as products, so that base amounts, excess semitones and style factors can be read
 * off. Pitches under test are passed as arguments next to a GridFixture view that supplies their
 * surroundings. Both the order of the voices and the style change the amounts.
 */
#include "counterpoint/solver/shape.hpp"

#include <gtest/gtest.h>

#include "grid_fixture.hpp"

namespace kv::counterpoint {
namespace {

using test::all_tones;
using test::GridFixture;
using test::pcs;
using test::RawPosition;
using test::RawVoice;
using test::RequestBuilder;

// Two voices, upper (voice 0) and bass (voice 1); the line is given per voice.
float melodic(std::uint16_t style, std::size_t voice, const std::vector<std::int16_t>& line) {
    RequestBuilder b;
    b.style = style;
    b.voices = {RawVoice{0, 0, 127, 70, 80}, RawVoice{0, 0, 127, 30, 40}};
    b.positions.assign(line.size(), all_tones());
    std::vector<std::vector<std::int16_t>> rows;
    for (auto x : line) {
        rows.push_back({kSilent, kSilent});
        rows.back()[voice] = x;
    }
    const GridFixture g(b, rows);
    const std::size_t p = line.size() - 1;
    return melodic_shape_cost(g.view(), p, voice, line.back());
}

TEST(CounterpointShape, MelodicCosts) {
    struct Case {
        const char* name;
        std::uint16_t style;
        std::size_t voice;
        std::vector<std::int16_t> line;
        float cost;
    };
    // Many lines open with 72 so that the notes after it stay below the peak and the 0.6 for
    // touching it again does not mix in. The leap of 7 costs 0.2 plus 0.08 for each semitone above
    // 5, times 0.85 in style 1: 0.36 * 0.85 = 0.306. A second leap in the same direction adds 0.4,
    // one in the opposite direction nothing. The third skip of 3 in a row adds 0.3 to the usual
    // 0.1, and 57 is a new peak, so no 0.6.
    const std::vector<Case> cases = {
        {"upper voice repeats", 0, 0, {72, 60, 60}, 0.5F},
        {"bass repeats", 0, 1, {72, 60, 60}, 0.2F},
        {"upper repeats, style 2", 2, 0, {72, 60, 60}, 0.25F * 0.5F},
        {"bass repeats, style 2", 2, 1, {72, 60, 60}, 0.1F * 0.5F},
        {"step", 0, 0, {72, 60, 62}, 0.0F},
        {"skip", 0, 0, {72, 60, 64}, 0.1F},
        {"leap of 7, style 1", 1, 0, {72, 60, 67}, (0.2F + 2 * 0.08F) * 0.85F},
        {"two leaps up", 0, 0, {60, 67, 72}, 0.2F + 0.4F},
        {"leap up, leap down", 0, 0, {60, 67, 62}, 0.2F},
        {"peak touched again by step", 0, 0, {60, 64, 62, 64}, 0.6F},
        {"first note of the line", 0, 0, {60}, 0.0F},
        {"after silence", 0, 0, {kSilent}, 0.0F},
        {"same skip three times", 0, 0, {48, 51, 54, 57}, 0.1F + 0.6F * 0.0F + 0.3F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(melodic(c.style, c.voice, c.line), c.cost, 1e-6);
    }
    // A silent previous note switches every term off.
    EXPECT_NEAR(melodic(0, 0, {60, kSilent, 62}), 0.0F, 1e-6);
}

TEST(CounterpointShape, PositionCosts) {
    struct Case {
        const char* name;
        std::uint16_t style;
        std::vector<std::int16_t> pitches;  // voices from top to bottom
        float cost;
    };
    // The top two sounding voices should lie 3 to 12 semitones apart in style 0: 15 is 3 too many
    // and 1 is 2 too few, at 0.1 each. Style 2 counts the same 15 as an excess of 1. A silent top
    // voice is passed over, so 75 and 60 become the pair. In the doubled third, 76 and 64 are both
    // class 4; with just two voices sounding this is not charged.
    const std::vector<Case> cases = {
        {"top voices 15 apart, style 0", 0, {75, 60, 52, 48}, 0.1F * 3.0F},
        {"top voices 15 apart, style 2", 2, {75, 60, 52, 48}, 0.2F * 1.0F * 0.5F},
        {"top voices 1 apart, style 0", 0, {61, 60, 52, 48}, 0.1F * 2.0F},
        {"doubled major third", 0, {76, 67, 64, 48}, 0.45F},
        {"third doubled, two sounding", 0, {76, 64, kSilent, kSilent}, 0.0F},
        {"silent top voice", 0, {kSilent, 75, 60, 48}, 0.1F * 3.0F},
        {"unassigned cell", 0, {76, 67, 64, kUnassigned}, 0.0F},
        {"nothing sounds", 0, {kSilent, kSilent, kSilent, kSilent}, 0.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder b;
        b.style = c.style;
        // Voice indices run bottom-up here, so the voice order is what makes the top.
        b.voices = {RawVoice{0, 0, 127, 40, 50}, RawVoice{0, 0, 127, 50, 60}, RawVoice{0, 0, 127, 60, 70},
                    RawVoice{0, 0, 127, 70, 80}};
        b.positions = {RawPosition{1.0F, pcs({0, 4, 7})}};
        // The case lists pitches from the top down while voice 0 is the lowest here, hence the
        // reversed order.
        const GridFixture g(b, {{c.pitches[3], c.pitches[2], c.pitches[1], c.pitches[0]}});
        EXPECT_NEAR(position_shape_cost(g.view(), 0), c.cost, 1e-6);
    }
}

TEST(CounterpointShape, GridTotalAddsSimilarMotion) {
    RequestBuilder b;
    b.style = 0;
    b.voices = {RawVoice{0, 0, 127, 70, 80}, RawVoice{0, 0, 127, 55, 65}};
    b.positions.assign(2, RawPosition{1.0F, pcs({0, 4, 7})});
    // 72/64 to 74/65: a step and a semitone up together (similar motion);
    // spacing 8 then 9, inside 3..12; both new peaks? voice 0 74 > 72, voice 1 65 > 64: no.
    const GridFixture g(b, {{72, 64}, {74, 65}});
    EXPECT_NEAR(grid_shape_cost(g.view()), 0.25F, 1e-6);
    // The pitches in the call replace those of the grid at position 1; the starting pitches 72 and
    // 64 come from position 0. Holding 64 or letting voice 0 fall to 70 ends the similar motion
    // and with it the cost.
    EXPECT_NEAR(similar_motion_cost(g.view(), 1, 0, 74, 1, 65), 0.25F, 1e-6);
    EXPECT_NEAR(similar_motion_cost(g.view(), 1, 0, 74, 1, 64), 0.0F, 1e-6);
    EXPECT_NEAR(similar_motion_cost(g.view(), 1, 0, 70, 1, 65), 0.0F, 1e-6);
}

}  // namespace
}  // namespace kv::counterpoint
