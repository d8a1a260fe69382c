// The rules that judge a grid, complete or partly filled, as a list of
// violations, and the style's weights that turn the list into a cost.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "counterpoint/solver/counterpoint_wire.hpp"

namespace kv::counterpoint {

inline constexpr std::uint16_t kRuleCount = 19;
inline constexpr float kHardCost = 1000.0F;

// Weight of a rule in a style; +infinity for a hard rule, 0 when not judged.
[[nodiscard]] float rule_weight(std::uint16_t rule, std::uint16_t style) noexcept;

// What every rule reads. grid holds V × P pitches, cell (p, v) at p × V + v.
struct EvalView {
    const CounterpointRequest* request = nullptr;
    std::span<const std::int16_t> grid;
    std::span<const std::uint8_t> levels;
    std::span<const std::uint8_t> order;
    std::size_t voice_count = 0;

    [[nodiscard]] std::int16_t cell(std::size_t p, std::size_t v) const { return grid[p * voice_count + v]; }
    [[nodiscard]] const PositionSpec& pos(std::size_t p) const { return request->positions[p]; }
    [[nodiscard]] std::uint16_t style() const { return request->style; }
    [[nodiscard]] bool judged(std::uint16_t rule) const { return rule_weight(rule, request->style) != 0.0F; }
};

void push_violation(std::vector<Violation>& list, std::uint16_t style, std::uint16_t rule, std::size_t position,
                    std::size_t voice_a, std::size_t voice_b, float amount);
[[nodiscard]] float violation_cost(std::span<const Violation> list, std::uint16_t style) noexcept;

void evaluate_grid(const EvalView& view, std::vector<Violation>& list);
void check_note_rules(const EvalView& view, std::size_t p, std::size_t v, int x, std::vector<Violation>& list);
void check_melodic_rules(const EvalView& view, std::size_t p, std::size_t v, int x, std::vector<Violation>& list);
void check_vertical_pair(const EvalView& view, std::size_t p, std::size_t v, int x, std::size_t w, int y,
                         std::vector<Violation>& list);
void check_pair_motion(const EvalView& view, std::size_t p, std::size_t v, int x, std::size_t w, int y,
                       std::vector<Violation>& list);
void check_position_rules(const EvalView& view, std::size_t p, std::vector<Violation>& list);

[[nodiscard]] constexpr int sign_of(int d) noexcept { return (d > 0) - (d < 0); }
[[nodiscard]] bool all_same_direction(std::span<const int> signs) noexcept;
[[nodiscard]] std::size_t topmost_voice(const EvalView& view, std::span<const std::uint8_t> voices) noexcept;
[[nodiscard]] std::size_t lowest_voice(const EvalView& view, std::span<const std::uint8_t> voices) noexcept;

}  // namespace kv::counterpoint
