/*
 * Fills the voice-by-position grid with a greedy pass and then a depth-first branch and bound that
 * tries to beat it. solve builds the domains and the placement order, lets greedy_fill set the
 * first upper bound, empties the grid and runs search_counterpoint, then judges the best grid
 * again for the reply. The view handed to the checks spans the same storage as working, so each
 * pitch written is seen by the next cost without a copy. SearchState carries the node count,
 * budget, best grid and completeness flag across both passes.
 */
#include "counterpoint/solver/search.hpp"

#include <array>
#include <limits>

#include "counterpoint/solver/shape.hpp"

namespace kv::counterpoint {
namespace {

constexpr float kSearchInf = std::numeric_limits<float>::infinity();

struct Scored {
    float cost = 0.0F;
    std::int16_t pitch = 0;
};

// One open cell of the depth-first search: what a recursive call would keep.
struct Frame {
    // Sorted by rising cost; the main loop relies on this order to drop the rest of a frame at
    // once.
    std::array<Scored, kSearchWidth> kept{};
    // Cost of everything placed before this cell.
    float g = 0.0F;
    std::uint16_t p = 0;
    std::uint8_t k = 0;
    std::uint8_t count = 0;
    std::uint8_t next = 0;
    // Set while the frame's pick stands in the grid, so that the next visit clears it first.
    bool child_open = false;
};

}  // namespace

// Prices x as if it stood at (p, v), which need not be written yet. Only voices in placed are
// paired with it, so over a full position each pair is charged once, when its later voice comes.
// Position rules are left out, and scratch is overwritten.
float incremental_cost(const EvalView& view, std::size_t p, std::size_t v, std::int16_t x,
                       std::span<const std::uint8_t> placed, std::vector<Violation>& scratch) {
    scratch.clear();
    if (x == kSilent) return 0.0F;
    check_note_rules(view, p, v, x, scratch);
    check_melodic_rules(view, p, v, x, scratch);
    float shape = melodic_shape_cost(view, p, v, x);
    for (const auto w : placed) {
        const std::int16_t y = view.cell(p, w);
        if (!is_sounding(y)) continue;
        check_vertical_pair(view, p, v, x, w, y, scratch);
        if (p >= 1) {
            check_pair_motion(view, p, v, x, w, y, scratch);
            shape += similar_motion_cost(view, p, v, x, w, y);
        }
    }
    return shape + violation_cost(scratch, view.style());
}

void greedy_fill(const EvalView& view, std::vector<std::int16_t>& working, const DomainGrid& domains,
                 const std::vector<std::vector<std::uint8_t>>& placement, SearchState& state) {
    const std::size_t V = view.voice_count;
    for (std::size_t p = 0; p < placement.size(); ++p) {
        const auto& order = placement[p];
        for (std::size_t k = 0; k < V; ++k) {
            const std::size_t v = order[k];
            const auto& cands = domains.cell(p, v);
            std::int16_t chosen = cands.front();
            float lowest = kSearchInf;
            for (const auto c : cands) {
                const float cost =
                    incremental_cost(view, p, v, c, std::span<const std::uint8_t>(order.data(), k), state.scratch);
                ++state.nodes;
                // The strict comparison leaves ties with the earlier, better ranked candidate.
                if (cost < lowest) {
                    chosen = c;
                    lowest = cost;
                }
            }
            working[p * V + v] = chosen;
        }
    }
}

void search_counterpoint(const EvalView& view, std::vector<std::int16_t>& working, const DomainGrid& domains,
                         const std::vector<std::vector<std::uint8_t>>& placement, SearchState& state) {
    const std::size_t V = view.voice_count;
    const std::size_t P = placement.size();
    if (P == 0) return;
    std::vector<Frame> stack;
    // One frame per cell is the deepest the stack can get, so no push moves the frames.
    stack.reserve(V * P + 1);

    // Opens cell k of position p: scores every candidate and keeps the
    // cheapest twelve in a stable order. False when the budget forbids it.
    const auto open_cell = [&](std::size_t p, std::size_t k, float g) {
        // Tested per cell, not per candidate, so the node count may pass the budget by less than
        // one candidate list.
        if (state.nodes >= state.budget) {
            state.complete = false;
            return;
        }
        const auto& order = placement[p];
        const std::size_t v = order[k];
        Frame& frame = stack.emplace_back();
        frame.p = static_cast<std::uint16_t>(p);
        frame.k = static_cast<std::uint8_t>(k);
        frame.g = g;
        std::size_t kept = 0;
        const auto& cands = domains.cell(p, v);
        for (const auto c : cands) {
            const float cost =
                incremental_cost(view, p, v, c, std::span<const std::uint8_t>(order.data(), k), state.scratch);
            ++state.nodes;
            // Insertion after every equal cost keeps the sort stable; a
            // candidate that would land past the twelfth place is cut.
            std::size_t at = kept;
            while (at > 0 && frame.kept[at - 1].cost > cost) --at;
            if (at >= kSearchWidth) continue;
            // With costs 3, 1, 3, 2 arriving, kept becomes 1, 2, 3, 3 and the first 3 stays ahead
            // of the second. Once the array is full, the shift overwrites its last entry.
            const std::size_t last = kept < kSearchWidth ? kept : kSearchWidth - 1;
            for (std::size_t i = last; i > at; --i) frame.kept[i] = frame.kept[i - 1];
            frame.kept[at] = Scored{cost, c};
            if (kept < kSearchWidth) ++kept;
        }
        // A cut candidate might have led to a cheaper grid, so the result no longer counts as
        // exhaustive.
        if (cands.size() > kSearchWidth) state.complete = false;
        frame.count = static_cast<std::uint8_t>(kept);
    };

    // What a call for cell k of position p does on entry; k = V ends the
    // position.
    const auto enter = [&](std::size_t p, std::size_t k, float g) {
        if (k < V) {
            open_cell(p, k, g);
            return;
        }
        state.scratch.clear();
        check_position_rules(view, p, state.scratch);
        const float g2 = g + violation_cost(state.scratch, view.style()) + position_shape_cost(view, p);
        // Equal cost is rejected too, so the grid found first wins ties. This comes before the
        // budget test, so a branch that cannot win does not clear complete.
        if (state.best_cost <= g2) return;
        if (state.nodes >= state.budget) {
            state.complete = false;
            return;
        }
        if (p + 1 == P) {
            state.best_cost = g2;
            state.best_grid = working;
            return;
        }
        open_cell(p + 1, 0, g2);
    };

    enter(0, 0, 0.0F);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const std::size_t v = placement[frame.p][frame.k];
        // A frame is on top again when its child has finished or was never pushed; either way its
        // pick is taken back.
        if (frame.child_open) {
            frame.child_open = false;
            working[frame.p * V + v] = kUnassigned;
            if (state.nodes >= state.budget) {
                state.complete = false;
                stack.pop_back();
                continue;
            }
        }
        if (frame.next >= frame.count) {
            stack.pop_back();
            continue;
        }
        const Scored pick = frame.kept[frame.next++];
        const float g2 = frame.g + pick.cost;
        // The kept costs rise, so the whole frame goes: with g 6, best 10 and picks of 1, 3.5 and
        // 4.2, the third reaches 10.2 and ends it. The bound is exact only while no later cost is
        // negative.
        if (g2 >= state.best_cost) {
            stack.pop_back();
            continue;
        }
        working[frame.p * V + v] = pick.pitch;
        frame.child_open = true;
        const std::size_t p = frame.p;
        const std::size_t k = frame.k;
        enter(p, k + 1, g2);  // may push, so `frame` is not used after this
    }
}

Solution solve(const CounterpointRequest& request) {
    Solution out;
    const std::size_t V = request.voices.size();
    const std::size_t P = request.positions.size();
    if (P == 0) {
        out.flags = kFlagLowCost | kFlagComplete;
        return out;
    }
    const DomainGrid domains = build_domains(request);
    const VoiceOrder voice_order = order_voices(request.voices);
    std::vector<std::vector<std::uint8_t>> placement;
    placement.reserve(P);
    for (std::size_t p = 0; p < P; ++p) placement.push_back(sort_by_domain_size(p, domains));

    SearchState state;
    state.budget = node_budget(request.search_effort);
    state.best_cost = kSearchInf;
    state.scratch.reserve(64);

    std::vector<std::int16_t> working(V * P, kUnassigned);
    const EvalView view{&request, working, voice_order.levels, voice_order.order, V};
    // Gives the search a bound and a grid to fall back on; its nodes count against the same
    // budget.
    greedy_fill(view, working, domains, placement, state);
    {
        std::vector<Violation> found;
        evaluate_grid(view, found);
        state.best_cost = violation_cost(found, request.style) + grid_shape_cost(view);
        state.best_grid = working;
    }
    if (!request.greedy_only) {
        // Overwrites in place; resizing working could leave the view's span dangling.
        std::fill(working.begin(), working.end(), kUnassigned);
        if (state.nodes < state.budget) {
            state.complete = true;
            search_counterpoint(view, working, domains, placement, state);
        } else {
            state.complete = false;
        }
    }

    out.grid = std::move(state.best_grid);
    // Built after the move, since the view spans the storage of out.grid. Evaluating again yields
    // the violation list and splits the cost into rule and shape parts.
    const EvalView best{&request, out.grid, voice_order.levels, voice_order.order, V};
    evaluate_grid(best, out.violations);
    out.rule_cost = violation_cost(out.violations, request.style);
    out.shape_cost = grid_shape_cost(best);
    out.nodes = state.nodes;
    // One hard violation alone costs kHardCost and so keeps kFlagLowCost unset.
    out.flags = static_cast<std::uint16_t>((out.rule_cost < kHardCost ? kFlagLowCost : 0) |
                                           (state.complete ? kFlagComplete : 0));
    return out;
}

std::expected<std::string, RequestRefusal> solve_counterpoint(std::string_view request_text) {
    auto request = decode_counterpoint_request(request_text);
    if (!request) return std::unexpected(request.error());
    const Solution s = solve(*request);
    return encode_counterpoint_reply(*request, s.grid, s.violations, s.rule_cost, s.shape_cost, s.nodes, s.flags);
}

}  // namespace kv::counterpoint
