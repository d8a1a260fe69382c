/*
 * Prices candidate notes and whole grids by adding small penalties from a table chosen by style.
 * The melodic and similar-motion costs look back at earlier positions, so they work while a grid
 * is still being filled from left to right; the position cost stays 0 until every voice in the
 * position is assigned. grid_shape_cost adds all three up over a grid. The style must be 0 to 3,
 * because it indexes the tables directly.
 */
#include "counterpoint/solver/shape.hpp"

#include <array>
#include <cstdlib>

namespace kv::counterpoint {
namespace {

struct ShapeConstants {
    float repeat;
    float skip;
    float leap_base;
    float leap_slope;
    float double_leap;
    float peak_again;
    float same_interval;
    float similar_motion;
    float top_spacing_factor;
    float doubled_third;
};
constexpr ShapeConstants kPlain{0.5F, 0.1F, 0.2F, 0.08F, 0.4F, 0.6F, 0.3F, 0.25F, 0.1F, 0.45F};
constexpr ShapeConstants kStyle2{0.25F, 0.05F, 0.1F, 0.02F, 0.15F, 0.15F, 0.1F, 0.1F, 0.2F, 0.1F};
constexpr std::array<float, 4> kStyleFactor{1.0F, 0.85F, 0.5F, 0.9F};
constexpr std::array<int, 4> kSmallestTop{3, 2, 9, 3};
constexpr std::array<int, 4> kLargestTop{12, 7, 14, 12};

const ShapeConstants& constants(std::uint16_t style) { return style == 2 ? kStyle2 : kPlain; }

}  // namespace

float melodic_shape_cost(const EvalView& view, std::size_t p, std::size_t v, int x) {
    if (p == 0) return 0.0F;
    const std::int16_t f16 = view.cell(p - 1, v);
    // Without a sounding note just before, there is no move to price, and the peak test below is
    // skipped as well.
    if (!is_sounding(f16)) return 0.0F;
    const ShapeConstants& k = constants(view.style());
    const int f = f16;
    const int leap = x - f;
    const int abs_leap = std::abs(leap);
    float sum = 0.0F;
    if (leap == 0) {
        // The voice at the last level pays 40 percent for a repeated note: 0.5 becomes 0.2 in the
        // plain table.
        sum = k.repeat * (view.levels[v] == view.voice_count - 1 ? 0.4F : 1.0F);
    } else if (abs_leap >= 3 && abs_leap <= 4) {
        sum = k.skip;
    } else if (abs_leap >= 5) {
        // A plain leap of 7 costs 2 * 0.08 + 0.2 = 0.36. Moves of 1 or 2 match no branch and stay
        // free.
        sum = static_cast<float>(abs_leap - 5) * k.leap_slope + k.leap_base;
    }
    if (p >= 2) {
        const std::int16_t g = view.cell(p - 2, v);
        // Two large leaps in the same direction, such as 60, 65, 70, pay extra; a large leap back
        // does not.
        if (is_sounding(g) && abs_leap >= 5 && std::abs(f - g) >= 5 && sign_of(leap) == sign_of(f - g)) {
            sum += k.double_leap;
        }
    }
    int highest = kUnassigned;
    for (std::size_t q = 0; q < p; ++q) {
        const std::int16_t y = view.cell(q, v);
        if (is_sounding(y) && y > highest) highest = y;
    }
    // Touching the earlier peak again costs extra, so repeating it at once pays twice: 0.5 + 0.6
    // in the plain table for a voice above the last level.
    if (x == highest) sum += k.peak_again;
    // Three equal moves in a row count as a pattern. Moves of 1 or 2 are left out, so a scale run
    // is not charged.
    if (p >= 3 && abs_leap > 2) {
        const std::int16_t h = view.cell(p - 2, v);
        const std::int16_t kk = view.cell(p - 3, v);
        if (is_sounding(h) && is_sounding(kk) && f - h == leap && h - kk == leap) sum += k.same_interval;
    }
    return sum * kStyleFactor[view.style()];
}

float similar_motion_cost(const EvalView& view, std::size_t p, std::size_t v, int x, std::size_t w, int y) {
    if (p == 0) return 0.0F;
    const std::int16_t f = view.cell(p - 1, v);
    const std::int16_t g = view.cell(p - 1, w);
    if (x < kLowestPitch || y < kLowestPitch || !is_sounding(f) || !is_sounding(g)) return 0.0F;
    if (x == f || y == g || sign_of(x - f) != sign_of(y - g)) return 0.0F;
    return constants(view.style()).similar_motion * kStyleFactor[view.style()];
}

float position_shape_cost(const EvalView& view, std::size_t p) {
    std::array<int, kMaxVoices> pitches{};
    std::size_t n = 0;
    for (const auto v : view.order) {
        const std::int16_t x = view.cell(p, v);
        if (x == kUnassigned) return 0.0F;
        if (is_sounding(x)) pitches[n++] = x;
    }
    if (n == 0) return 0.0F;
    const ShapeConstants& k = constants(view.style());
    const std::uint16_t style = view.style();
    float sum = 0.0F;
    if (n >= 2) {
        // In style 0 a gap of 1 costs 0.1 * (3 - 1) = 0.2 and a gap of 15 costs 0.1 * (15 - 12) =
        // 0.3; 3 to 12 is free.
        const int d = pitches[0] - pitches[1];
        if (d < kSmallestTop[style]) {
            sum += k.top_spacing_factor * static_cast<float>(kSmallestTop[style] - d);
        } else if (d > kLargestTop[style]) {
            sum += k.top_spacing_factor * static_cast<float>(d - kLargestTop[style]);
        }
    }
    if (n >= 3) {
        const PositionSpec& pos = view.pos(p);
        const int minor = (pos.root_pc + 3) % 12;
        const int major = (pos.root_pc + 4) % 12;
        // The minor third wins if the chord holds both; -1 means it has neither and nothing is
        // charged.
        const int third = in_set(pos.chord_tones, minor) ? minor : in_set(pos.chord_tones, major) ? major : -1;
        if (third >= 0) {
            int count = 0;
            for (std::size_t i = 0; i < n; ++i) count += pitch_class(pitches[i]) == third ? 1 : 0;
            if (count >= 2) sum += k.doubled_third;
        }
    }
    return sum * kStyleFactor[style];
}

float grid_shape_cost(const EvalView& view) {
    float total = 0.0F;
    const std::size_t P = view.request->positions.size();
    for (std::size_t p = 0; p < P; ++p) {
        if (p >= 1) {
            for (std::size_t k = 0; k < view.voice_count; ++k) {
                const std::int16_t xk = view.cell(p, k);
                if (!is_sounding(xk)) continue;
                total += melodic_shape_cost(view, p, k, xk);
                // Stopping at l < k counts each pair of voices once.
                for (std::size_t l = 0; l < k; ++l) {
                    const std::int16_t xl = view.cell(p, l);
                    if (is_sounding(xl)) total += similar_motion_cost(view, p, k, xk, l, xl);
                }
            }
        }
        total += position_shape_cost(view, p);
    }
    return total;
}

}  // namespace kv::counterpoint
