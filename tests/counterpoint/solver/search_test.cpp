/*
 * Tests the solver that picks a pitch for each cell of a voices-by-positions grid at the lowest
 * total of rule cost and shape cost. The solver builds a greedy grid first and then spends what is
 * left of a node budget searching for a cheaper one. Random requests are solved and checked
 * against independent recomputation: a fresh evaluation of the returned grid, the candidate
 * domains, the budget and, for small cases, an enumeration of all grids. The remaining tests fix
 * single properties: ties, the complete flag, pins, an exhausted budget, great depth and refusals.
 * All random choices come from seeded generators, so a failing case can be repeated from its
 * number.
 */
#include "counterpoint/solver/search.hpp"

#include <gtest/gtest.h>

#include <random>

#include "counterpoint/solver/shape.hpp"
#include "grid_fixture.hpp"

namespace kv::counterpoint {
namespace {

using test::GridFixture;
using test::pcs;
using test::RawPosition;
using test::RawVoice;
using test::RequestBuilder;

// Prices a finished grid from scratch, with no state carried over from a solver run, which makes
// it an independent reference for the costs that solve reports. Rule cost depends on the style;
// shape cost is added on top.
float full_cost(const CounterpointRequest& req, const std::vector<std::int16_t>& grid) {
    const VoiceOrder order = order_voices(req.voices);
    const EvalView view{&req, grid, order.levels, order.order, req.voices.size()};
    std::vector<Violation> list;
    evaluate_grid(view, list);
    return violation_cost(list, req.style) + grid_shape_cost(view);
}

// Adds up the candidates of all cells. The greedy pass tries each candidate of each cell once, so
// this sum is also its exact node count, and the budget tests rely on that.
std::size_t domain_total(const CounterpointRequest& req) {
    std::size_t n = 0;
    for (const auto& c : build_domains(req).cells) n += c.size();
    return n;
}

// I–IV–V–I in C, strong and weak positions alternating, a cadence at the end.
RawPosition plan_position(int p, int count) {
    // The weights in the table are overwritten below by the parity of p. The cadence goes to the
    // last position whatever chord falls there: with a count of 3 it lands on the chord with root
    // 7, with 64 on the fourth entry.
    static const RawPosition chords[] = {
        {1.0F, pcs({0, 4, 7}), pcs({2}), pcs({5}), pcs({9, 11}), 1, 0, 0, 255},
        {1.0F, pcs({5, 9, 0}), pcs({7}), pcs({2}), pcs({4, 11}), 0, 0, 5, 255},
        {1.0F, pcs({7, 11, 2}), pcs({9}), pcs({0}), pcs({4, 5}), 2, 0, 7, 255},
        {1.0F, pcs({0, 4, 7}), pcs({2}), pcs({5}), pcs({9, 11}), 1, 0, 0, 255},
    };
    RawPosition pos = chords[p % 4];
    pos.weight = p % 2 == 0 ? 1.0F : 0.5F;
    if (p == count - 1) pos.cadence = 1;
    return pos;
}

// Draws a request from the generator using plain remainders and no library distribution, so one
// seed yields the same request with any standard library. Adding, removing or reordering a draw
// changes all later cases of a test.
RequestBuilder random_request(std::mt19937& rng, int voices, int positions, int width) {
    RequestBuilder b;
    b.style = static_cast<std::uint16_t>(rng() % 4);
    b.effort = static_cast<std::uint32_t>(rng() % 20000);
    b.options = rng() % 5 == 0 ? 1 : 0;
    for (int v = 0; v < voices; ++v) {
        // Each voice starts about 9 semitones below the one before, less 0 to 3: voice 0 begins
        // between 69 and 72, voice 3 between 42 and 45. With the widths used here neighbouring
        // ranges can overlap, so crossings are possible. The inner range is one semitone narrower
        // at both ends.
        const int lo = 72 - 9 * v - static_cast<int>(rng() % 4);
        const int w = width - static_cast<int>(rng() % 3);
        RawVoice voice{static_cast<std::uint8_t>(v == voices - 1 && rng() % 2 ? 3 : rng() % 3),
                       static_cast<std::int16_t>(lo), static_cast<std::int16_t>(lo + w),
                       static_cast<std::int16_t>(lo + 1), static_cast<std::int16_t>(lo + w - 1)};
        b.voices.push_back(voice);
    }
    for (int p = 0; p < positions; ++p) {
        RawPosition pos = plan_position(p, positions);
        if (rng() % 3 == 0) pos.bass = pos.root;
        b.positions.push_back(pos);
    }
    if (rng() % 3 == 0) {
        // The pin and the fixed note are drawn without regard to the range of the voice, and both
        // may hit the same cell. The solver has to cope with either.
        b.pins.push_back({static_cast<std::uint8_t>(rng() % voices), static_cast<std::uint8_t>(rng() % 2),
                          static_cast<std::uint16_t>(rng() % positions), static_cast<std::int16_t>(60 + rng() % 12)});
    }
    if (rng() % 3 == 0) {
        b.fixed.push_back({static_cast<std::uint8_t>(rng() % voices), 0,
                           static_cast<std::uint16_t>(rng() % positions), static_cast<std::int16_t>(55 + rng() % 12)});
    }
    return b;
}

// The cheapest full cost over every grid of the domains.
float exhaustive_minimum(const CounterpointRequest& req) {
    // Needs at least one candidate in each cell, as the first one is read before any check. The
    // number of evaluations is the product of all domain sizes, so callers have to bound it.
    const DomainGrid domains = build_domains(req);
    const std::size_t cells = domains.cells.size();
    std::vector<std::size_t> index(cells, 0);
    std::vector<std::int16_t> grid(cells);
    float best = std::numeric_limits<float>::infinity();
    while (true) {
        for (std::size_t i = 0; i < cells; ++i) grid[i] = domains.cells[i][index[i]];
        best = std::min(best, full_cost(req, grid));
        // Advances the indices like an odometer, cell 0 fastest. A cell that runs past its last
        // candidate returns to 0 and carries into the next. For sizes 2 and 3 the order is 00, 10,
        // 01, 11, 02, 12; then the carry leaves the last cell, i equals cells, and the loop ends.
        std::size_t i = 0;
        while (i < cells && ++index[i] == domains.cells[i].size()) index[i++] = 0;
        if (i == cells) break;
    }
    return best;
}

TEST(CounterpointSearch, RandomRequestsAreConsistent) {
    std::mt19937 rng(20261213);
    int exhaustive_checks = 0;
    for (int n = 0; n < 200; ++n) {
        // Even cases are small, with 2 or 3 voices, 3 to 5 positions and narrow ranges, so that a
        // full enumeration is often affordable. Odd cases go up to 4 voices and 16 positions and
        // exercise the budget.
        const bool small = n % 2 == 0;
        const int voices = small ? 2 + static_cast<int>(rng() % 2) : 2 + static_cast<int>(rng() % 3);
        const int positions = small ? 3 + static_cast<int>(rng() % 3) : 4 + static_cast<int>(rng() % 13);
        RequestBuilder b = random_request(rng, voices, positions, small ? 7 : 14);
        // Set after random_request has drawn its own effort, so the generator advances alike for
        // small and large cases.
        if (small) b.effort = 200000;
        SCOPED_TRACE(::testing::Message() << "case " << n << " style " << b.style << " V " << voices << " P "
                                          << positions);
        const CounterpointRequest req = b.request();
        const Solution s = solve(req);
        const DomainGrid domains = build_domains(req);
        ASSERT_EQ(s.grid.size(), domains.cells.size());

        // The reply's costs are those of a fresh evaluation of its grid.
        const VoiceOrder order = order_voices(req.voices);
        const EvalView view{&req, s.grid, order.levels, order.order, req.voices.size()};
        std::vector<Violation> list;
        evaluate_grid(view, list);
        // Exact float equality is intended. It requires the reply to carry costs from a full
        // evaluation; a total kept up to date step by step could differ in rounding.
        EXPECT_EQ(s.rule_cost, violation_cost(list, req.style));
        EXPECT_EQ(s.shape_cost, grid_shape_cost(view));
        EXPECT_EQ(s.violations.size(), list.size());
        // 1000 is what a single rule 5 violation adds, so the flag tells grids without such a cost
        // from the others.
        EXPECT_EQ((s.flags & kFlagLowCost) != 0, s.rule_cost < 1000.0F);

        // Every pitch is a candidate of its cell; pins and fixed notes hold.
        for (std::size_t i = 0; i < s.grid.size(); ++i) {
            const auto& c = domains.cells[i];
            EXPECT_NE(std::find(c.begin(), c.end(), s.grid[i]), c.end()) << "cell " << i;
        }
        // This holds without exception, so where a pin names the same cell the fixed note wins.
        for (const auto& f : req.fixed_notes) EXPECT_EQ(s.grid[f.position * req.voices.size() + f.voice], f.pitch);

        // Work stays within the budget.
        std::size_t largest = 0;
        for (const auto& c : domains.cells) largest = std::max(largest, c.size());
        const std::size_t greedy_nodes = domain_total(req);
        if (req.greedy_only) {
            EXPECT_EQ(s.nodes, greedy_nodes);
            EXPECT_EQ(s.flags & kFlagComplete, 0);
        } else {
            // The greedy pass runs to its end even if it alone exceeds the budget, hence the
            // maximum. Beyond that the search may overshoot by the candidates of one cell, at most
            // largest.
            EXPECT_LE(s.nodes, std::max<std::size_t>(greedy_nodes, node_budget(req.search_effort) + largest));
        }

        if ((s.flags & kFlagComplete) != 0 && req.voices.size() <= 3 && req.positions.size() <= 5) {
            std::size_t product = 1;
            // Clamping after each factor keeps the product from overflowing; the exact value does
            // not matter once it is beyond 20000.
            for (const auto& c : domains.cells) product = std::min<std::size_t>(product * c.size(), 1U << 20);
            if (product <= 20000) {
                const float best = exhaustive_minimum(req);
                // The tolerance grows with the cost: 1e-4 up to a cost of 1, but 0.2 at a cost of
                // 2000, where a float carries fewer decimals.
                EXPECT_NEAR(s.rule_cost + s.shape_cost, best, 1e-4 * std::max(1.0F, std::fabs(best)));
                ++exhaustive_checks;
            }
        }
    }
    // Guards the comparison above against being skipped unnoticed, for instance if the complete
    // flag were no longer set.
    EXPECT_GE(exhaustive_checks, 20);
}

// Equal text must give an equal reply. That works because effort is counted in nodes; a limit by
// elapsed time would make the result depend on the machine.
TEST(CounterpointSearch, SameRequestSameReply) {
    std::mt19937 rng(5);
    const RequestBuilder b = random_request(rng, 4, 12, 19);
    const auto first = solve_counterpoint(b.text());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, *solve_counterpoint(b.text()));
}

TEST(CounterpointSearch, EqualCostGridDoesNotReplaceGreedy) {
    // One voice, two equally scored candidates 60 and 66: 60,66 and 66,60 cost the same.
    RequestBuilder b;
    b.style = 2;
    b.effort = 10000;
    b.voices = {RawVoice{0, 60, 66, 60, 66}};
    b.positions.assign(2, RawPosition{0.5F, pcs({0, 6})});
    const CounterpointRequest req = b.request();
    EXPECT_EQ(full_cost(req, {66, 60}), full_cost(req, {60, 66}));
    const Solution s = solve(req);
    // The search has to find a strictly lower cost before it replaces the greedy grid. Accepting
    // equal cost could turn the reply into 66, 60.
    EXPECT_EQ(s.grid, (std::vector<std::int16_t>{60, 66}));
    EXPECT_EQ(s.flags, kFlagLowCost | kFlagComplete);
    EXPECT_NEAR(s.shape_cost, 0.06F, 1e-6);
}

TEST(CounterpointSearch, FindsTheCheaperGrid) {
    // A complete search returns what enumerating every grid finds cheapest,
    // and never anything dearer than the greedy grid.
    RequestBuilder b;
    b.style = 1;
    b.effort = 100000;
    b.voices = {RawVoice{0, 60, 72, 62, 70}, RawVoice{0, 48, 60, 50, 58}};
    b.positions = {plan_position(0, 3), plan_position(1, 3), plan_position(2, 3)};
    const CounterpointRequest req = b.request();
    const Solution s = solve(req);
    // The comparison with the enumeration is meaningful only for a finished search, so the flag is
    // checked first.
    EXPECT_EQ(s.flags & kFlagComplete, kFlagComplete);
    EXPECT_NEAR(s.rule_cost + s.shape_cost, exhaustive_minimum(req), 1e-4);
    b.options = 1;
    const Solution greedy = solve(b.request());
    EXPECT_LE(s.rule_cost + s.shape_cost, greedy.rule_cost + greedy.shape_cost);
}

// The case with 13 candidates has just 13 * 13 = 169 grids and the same effort as the case with
// 12, so the budget is not what clears the flag. It is the number of candidates in a cell: twelve
// can still be complete, thirteen cannot. A greedy-only run does not claim completeness either.
TEST(CounterpointSearch, CompleteFlag) {
    struct Case {
        const char* name;
        std::int16_t hi;  // one voice from 60, every class a chord tone
        std::uint32_t effort;
        std::uint8_t options;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"twelve candidates", 71, 10000, 0, true},
        {"thirteen candidates", 72, 10000, 0, false},
        {"greedy only", 71, 10000, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder b;
        b.effort = c.effort;
        b.options = c.options;
        b.voices = {RawVoice{0, 60, c.hi, 60, c.hi}};
        b.positions.assign(2, RawPosition{1.0F, 0x0FFF});
        const Solution s = solve(b.request());
        EXPECT_EQ((s.flags & kFlagComplete) != 0, c.complete);
    }
}

TEST(CounterpointSearch, AllPinnedConfirmsTheGreedyGrid) {
    RequestBuilder b;
    b.style = 1;
    b.voices = {RawVoice{0, 60, 72, 62, 70}, RawVoice{0, 48, 60, 50, 58}};
    b.positions = {plan_position(0, 2), plan_position(1, 2)};
    // The fields are voice, sounding or not, position and pitch. The last pin has 0 in the second
    // field and fixes voice 1 to silence at position 1. Each cell is left with one candidate, so
    // just one grid exists.
    b.pins = {{0, 1, 0, 67}, {1, 1, 0, 48}, {0, 1, 1, 69}, {1, 0, 1, 0}};
    const Solution s = solve(b.request());
    EXPECT_EQ(s.grid, (std::vector<std::int16_t>{67, 48, 69, kSilent}));
    EXPECT_EQ(s.flags & kFlagComplete, kFlagComplete);
    // Four cells greedily; the search stops at the end of position 0, whose
    // cost already equals the greedy grid's (position 1 adds nothing).
    EXPECT_EQ(s.nodes, 6U);
}

TEST(CounterpointSearch, GreedyPassAloneExhaustsTheBudget) {
    RequestBuilder b;
    b.effort = 0;  // budget 2000
    for (int v = 0; v < 8; ++v) {
        b.voices.push_back(RawVoice{0, static_cast<std::int16_t>(40 + 5 * v), static_cast<std::int16_t>(64 + 5 * v),
                                    static_cast<std::int16_t>(45 + 5 * v), static_cast<std::int16_t>(59 + 5 * v)});
    }
    for (int p = 0; p < 64; ++p) b.positions.push_back(plan_position(p, 64));
    const std::size_t greedy_nodes = domain_total(b.request());
    // Confirms the premise: the greedy pass needs more nodes than the whole budget of 2000.
    // Nothing is left for the search, so the node count and the grid must match those of a
    // greedy-only run.
    ASSERT_GT(greedy_nodes, 3000U);
    const Solution s = solve(b.request());
    b.options = 1;
    const Solution greedy = solve(b.request());
    EXPECT_EQ(s.nodes, greedy_nodes);
    EXPECT_EQ(s.flags & kFlagComplete, 0);
    EXPECT_EQ(s.grid, greedy.grid);
}

TEST(CounterpointSearch, DeepestRequestRunsWithoutRecursion) {
    // 8 voices × 512 positions: the search goes 4096 cells deep.
    RequestBuilder b;
    b.effort = 30000;
    b.style = 3;
    for (int v = 0; v < 8; ++v) {
        b.voices.push_back(RawVoice{0, static_cast<std::int16_t>(40 + 5 * v), static_cast<std::int16_t>(52 + 5 * v),
                                    static_cast<std::int16_t>(42 + 5 * v), static_cast<std::int16_t>(50 + 5 * v)});
    }
    for (int p = 0; p < 512; ++p) b.positions.push_back(plan_position(p, 512));
    const CounterpointRequest req = b.request();
    const Solution s = solve(req);
    ASSERT_EQ(s.grid.size(), 4096U);
    // Guards the purpose of the test. If the greedy pass used up the budget, the deep search would
    // not start and the depth would go untested.
    EXPECT_GT(s.nodes, domain_total(req));  // the search ran past the greedy pass
    // Each voice spans 13 pitches, so 16 covers the overshoot of one cell.
    EXPECT_LE(s.nodes, node_budget(b.effort) + 16);
    EXPECT_NEAR(full_cost(req, s.grid), s.rule_cost + s.shape_cost, 1e-2);
}

TEST(CounterpointSearch, RefusalsFromText) {
    // The space and the exclamation mark are outside the base64 alphabet, so decoding fails before
    // any field can be read.
    EXPECT_EQ(solve_counterpoint("not base64!").error(), RequestRefusal::BadBase64);
    RequestBuilder b;
    b.voices = {RawVoice{0, 0, 200, 60, 70}};
    EXPECT_EQ(solve_counterpoint(b.text()).error(), RequestRefusal::RangeTooWide);
}

}  // namespace
}  // namespace kv::counterpoint
