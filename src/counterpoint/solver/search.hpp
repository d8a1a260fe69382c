// The greedy start, the branch-and-bound search and the whole solve of one
// request. Pure functions; each call owns its data; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "counterpoint/solver/domains.hpp"
#include "counterpoint/solver/rules.hpp"

namespace kv::counterpoint {

inline constexpr std::size_t kSearchWidth = 12;

struct SearchState {
    std::vector<std::int16_t> best_grid;
    float best_cost = 0.0F;
    std::uint32_t nodes = 0;
    std::uint32_t budget = 0;
    bool complete = false;
    std::vector<Violation> scratch;
};

// view.grid must alias `working`, the grid the functions below write.
[[nodiscard]] float incremental_cost(const EvalView& view, std::size_t p, std::size_t v, std::int16_t x,
                                     std::span<const std::uint8_t> placed, std::vector<Violation>& scratch);
void greedy_fill(const EvalView& view, std::vector<std::int16_t>& working, const DomainGrid& domains,
                 const std::vector<std::vector<std::uint8_t>>& placement, SearchState& state);
// Depth-first from cell 0 of position 0 on an all-unassigned working grid.
// An explicit stack of frames, not recursion: a request nests up to 4096
// cells deep.
void search_counterpoint(const EvalView& view, std::vector<std::int16_t>& working, const DomainGrid& domains,
                         const std::vector<std::vector<std::uint8_t>>& placement, SearchState& state);

struct Solution {
    std::vector<std::int16_t> grid;
    std::vector<Violation> violations;
    float rule_cost = 0.0F;
    float shape_cost = 0.0F;
    std::uint32_t nodes = 0;
    std::uint16_t flags = 0;
};

[[nodiscard]] Solution solve(const CounterpointRequest& request);
// Decode, solve and encode: the base64 "RPSC" reply, or why it was refused.
[[nodiscard]] std::expected<std::string, RequestRefusal> solve_counterpoint(std::string_view request_text);

}  // namespace kv::counterpoint
