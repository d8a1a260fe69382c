/*
 * Translates the names, lists and maps of a parameter record into the numeric codes and per-kind
 * arrays of FxResolved. resolve_fx_params starts from a cleared result, resolves the EQ state if
 * there is one, then the gain-match slots, mixes, modes and chain order, and sets `valid` last.
 * Kind names go through fx_kind_from_name, so aliases work and unknown names are skipped.
 */
#include "core/fxparams/fx_resolved.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/fxparams/fx_params.hpp"

namespace kv::core {

namespace {

// The cast makes bytes above 127 count as positive whether or not char is signed. "down" gives 100
// + 111 + 119 + 110 = 440.
double code_unit_sum(std::string_view s) noexcept {
    double sum = 0.0;
    for (const char c : s) sum += static_cast<unsigned char>(c);
    return sum;
}

float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

// 0 covers "bell", the default in EqBand, as well as any name not listed. The other code functions
// likewise return 0 for their default and for unknown names.
std::uint8_t type_code(std::string_view t) noexcept {
    if (t == "lowshelf") return 1;
    if (t == "highshelf") return 2;
    if (t == "lowcut") return 3;
    if (t == "highcut") return 4;
    if (t == "notch") return 5;
    if (t == "bandpass") return 6;
    if (t == "tiltshelf") return 7;
    if (t == "allpass") return 8;
    return 0;
}

std::uint8_t dyn_code(std::string_view t) noexcept {
    if (t == "down") return 1;
    if (t == "up") return 2;
    return 0;
}

std::uint8_t channel_code(std::string_view t) noexcept {
    if (t == "left") return 1;
    if (t == "right") return 2;
    if (t == "mid") return 3;
    if (t == "side") return 4;
    return 0;
}

std::uint8_t apply_code(std::string_view t) noexcept {
    if (t == "tonal") return 1;
    if (t == "transient") return 2;
    return 0;
}

void resolve_eq(const EqState& eq, FxResolved& out) noexcept {
    out.has_eq = true;
    out.eq_on = eq.on;
    // Only the first kResolvedEqBands bands are stored, but the loops below still visit the rest,
    // for solo and for the checksum.
    const std::size_t n = std::min(eq.bands.size(), kResolvedEqBands);
    out.band_count = static_cast<std::uint32_t>(n);
    bool any_solo = false;
    // Solo on a disabled band does not count, so it cannot mute the others. Solo on an enabled
    // band past the stored ones does count.
    for (const EqBand& b : eq.bands) any_solo = any_solo || (b.enabled && b.solo);
    const ResolvedEqBand defaults{};
    double s = static_cast<double>(eq.bands.size());
    for (std::size_t i = 0; i < eq.bands.size(); ++i) {
        const EqBand& b = eq.bands[i];
        ResolvedEqBand r;
        // Values are replaced before they enter the sum: one NaN would make the whole checksum
        // NaN, which is unequal even to itself.
        r.freq = finite_or(b.freq, defaults.freq);
        r.gain = finite_or(b.gain, defaults.gain);
        r.q = finite_or(b.q, defaults.q);
        r.slope = finite_or(b.slope, defaults.slope);
        r.dyn_threshold = finite_or(b.dyn_threshold, defaults.dyn_threshold);
        r.dyn_range = finite_or(b.dyn_range, defaults.dyn_range);
        r.dyn_attack = finite_or(b.dyn_attack, defaults.dyn_attack);
        r.dyn_release = finite_or(b.dyn_release, defaults.dyn_release);
        // The checksum walks every band, from values that are numbers, so
        // that it stays comparable.
        s += code_unit_sum(b.type) + 3.0 * code_unit_sum(b.dyn) + 61.0 * code_unit_sum(b.channel) +
             149.0 * code_unit_sum(b.apply_to) + r.freq + 977.0 * r.gain + 131.0 * r.q + 17.0 * r.slope +
             53.0 * r.dyn_threshold + 311.0 * r.dyn_range + 7.0 * r.dyn_attack + 3.0 * r.dyn_release +
             (b.enabled ? 0.0 : 9999.0) + (b.solo ? 4409.0 : 0.0);
        if (i >= n) continue;
        r.type = type_code(b.type);
        r.dyn = dyn_code(b.dyn);
        r.channel = channel_code(b.channel);
        r.apply_to = apply_code(b.apply_to);
        // Solo is folded into the enabled flag. With A soloed, B plain and C soloed but disabled,
        // only A stays enabled.
        r.enabled = (b.enabled && (!any_solo || b.solo)) ? 1 : 0;
        out.bands[i] = r;
    }
    out.output_gain = finite_or(eq.output_gain, 0.0F);
    // finite_or comes first because clamp would not remove NaN. It also means that an infinite pan
    // becomes 0, not 1, while 1.7 becomes 1.
    out.output_pan = std::clamp(finite_or(eq.output_pan, 0.0F), -1.0F, 1.0F);
    out.auto_gain = eq.auto_gain;
    // Oversampling, phase mode and linear quality are not copied to `out` here; a change to them
    // shows only in the checksum.
    s += out.output_gain * 7.0 + eq.oversample * 40001.0 + code_unit_sum(eq.phase_mode) * 13.0 +
         eq.linear_quality * 60013.0 + (eq.auto_gain ? 21143.0 : 0.0);
    if (eq.phase_align) {
        out.phase_align_on = eq.phase_align->on;
        out.phase_align_depth = finite_or(eq.phase_align->depth, 0.0F);
        out.phase_align_sensitivity = finite_or(eq.phase_align->sensitivity, 0.5F);
        s += (eq.phase_align->on ? 7919.0 : 0.0) + out.phase_align_depth * 1223.0 +
             out.phase_align_sensitivity * 389.0;
    }
    out.eq_checksum = s;
}

}  // namespace

void resolve_fx_params(const FxParams& params, FxResolved& out) noexcept {
    // The steps below write only what the record provides, so without this reset an earlier EQ
    // state or routing would remain in a reused result.
    out = FxResolved{};
    if (params.eq_state) resolve_eq(*params.eq_state, out);

    std::size_t taken = 0;
    for (const std::string& name : params.auto_gain_stages) {
        if (taken == kGainMatchSlots) break;
        const auto kind = fx_kind_from_name(name);
        if (!kind) continue;
        const auto k = static_cast<std::uint8_t>(*kind);
        // Aliases can name one kind twice: "sat" followed by "dist" takes a single slot. Only the
        // filled part is searched, so whatever the unused entries hold cannot pass for a kind.
        if (std::find(out.slot_kinds.begin(), out.slot_kinds.begin() + static_cast<std::ptrdiff_t>(taken), k) !=
            out.slot_kinds.begin() + static_cast<std::ptrdiff_t>(taken)) {
            continue;
        }
        out.slot_kinds[taken] = k;
        // The trim is looked up under the name as listed, so a stage "dist" does not pick up a
        // trim stored under "sat". A trim of 30 becomes 24; NaN marks a slot without one.
        const auto trim = params.auto_gain_trims.find(name);
        out.slot_trims[taken] = trim != params.auto_gain_trims.end() && !std::isnan(trim->second)
                                    ? std::clamp(trim->second, -24.0F, 24.0F)
                                    : std::numeric_limits<float>::quiet_NaN();
        ++taken;
    }
    for (std::size_t i = taken; i < kGainMatchSlots; ++i) {
        out.slot_trims[i] = std::numeric_limits<float>::quiet_NaN();
    }

    out.mix.fill(1.0F);
    for (const auto& [name, value] : params.slot_mix) {
        const auto kind = fx_kind_from_name(name);
        // Written as a negated comparison so that NaN is skipped too. If an alias and the kind's
        // own name are both present, the later in map order wins, here "sat" over "dist".
        if (!kind || !(value < 1.0F)) continue;
        out.mix[static_cast<std::size_t>(*kind)] = std::max(value, 0.0F);
        out.routing_active = true;
    }
    for (const auto& [name, value] : params.slot_mode) {
        const auto kind = fx_kind_from_name(name);
        if (!kind || value == 0) continue;
        // Modes above 3 act as 3, so 5 is stored as 3.
        out.mode[static_cast<std::size_t>(*kind)] = std::min<std::uint8_t>(value, 3);
        out.routing_active = true;
    }
    // An empty list gives the default order, so `order` is complete in either case.
    out.order = fx_order_from_names(params.fx_order);
    out.valid = true;
}

}  // namespace kv::core
