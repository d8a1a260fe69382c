// Soft costs of the music's shape that never show as violations: how each
// voice moves, similar motion, the spacing of the two highest voices and a
// doubled third.
#pragma once

#include "counterpoint/solver/rules.hpp"

namespace kv::counterpoint {

[[nodiscard]] float melodic_shape_cost(const EvalView& view, std::size_t p, std::size_t v, int x);
[[nodiscard]] float similar_motion_cost(const EvalView& view, std::size_t p, std::size_t v, int x, std::size_t w,
                                        int y);
[[nodiscard]] float position_shape_cost(const EvalView& view, std::size_t p);
[[nodiscard]] float grid_shape_cost(const EvalView& view);

}  // namespace kv::counterpoint
