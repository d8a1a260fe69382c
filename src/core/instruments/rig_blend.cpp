/*
 * Reads a rig's layout JSON into a split position, a pre-fader count and two layer gains. The
 * counts come first, because without either of them the result is none and the blend is never
 * looked at. Members of the wrong type fall back to defaults.
 */
#include "core/instruments/rig_blend.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"

namespace kv::core {
namespace {

// A count member: rounded half away from zero, negative as 0; absent or not
// a number gives none.
std::optional<std::uint64_t> count_member(const nlohmann::json& layout, const char* key) {
    const auto it = layout.find(key);
    if (it == layout.end() || !it->is_number()) return std::nullopt;
    const double v = std::round(it->get<double>());
    return saturate_cast<std::uint64_t>(std::max(v, 0.0));
}

}  // namespace

std::optional<RigBlend> read_instrument_rig_blend(const nlohmann::json& layout,
                                                  std::uint64_t name_count) {
    if (!layout.is_object()) return std::nullopt;
    RigBlend out;
    std::uint64_t n = name_count;
    // A split at 0 or at the end would leave one layer empty, so it counts as no split: with 4
    // names only 1 to 3 pass. n then shrinks to the first layer, which caps the pre-fader count.
    if (const auto split = count_member(layout, "splitAt"); split && *split > 0 && *split < n) {
        out.split_at = *split;
        n = *split;
    }
    out.pre_fader_count = std::min(count_member(layout, "preFaderCount").value_or(0), n);
    if (!out.split_at && out.pre_fader_count == 0) return std::nullopt;

    double blend = 0.5;
    if (const auto it = layout.find("blend"); it != layout.end() && it->is_number()) {
        const double b = it->get<double>();
        // NaN keeps 0.5, since clamp would pass it through.
        if (!std::isnan(b)) blend = std::clamp(b, 0.0, 1.0);
    }
    const auto equal_power = layout.find("equalPower");
    const bool linear =
        equal_power != layout.end() && equal_power->is_boolean() && !equal_power->get<bool>();
    if (linear) {
        out.gain_a = to_f32(1.0 - blend);
        out.gain_b = to_f32(blend);
    } else {
        // Keeps the squares of the two gains summing to 1: blend 0.5 gives about 0.707 for both,
        // against 0.5 in the linear branch.
        const double angle = blend * std::numbers::pi / 2.0;
        out.gain_a = to_f32(std::cos(angle));
        out.gain_b = to_f32(std::sin(angle));
    }
    return out;
}

}  // namespace kv::core
