// The 38 built-in effect kinds, their names and the chain orders built from
// names. The numbers are stored in kind orders and insert layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::core {

enum class FxKind : std::uint8_t {
    eq = 0, comp, delay, reverb, sat, chorus, gate, maximizer, guitar, input,
    phaser, flanger, rotary, tremolo, autopan, vibrato, ringmod, multiband, exciter, subboost,
    resonator, pitch, deesser, expander, transient, subenh, qrhythm, bass, preamp, pitchfix,
    lofi, bitcrush, autofilter, imager, gain, notch, leveler, harm,
};

inline constexpr std::size_t kFxKindCount = 38;

using FxKindOrder = std::array<FxKind, kFxKindCount>;

// The kind's own name ("sat" for FxKind::sat).
[[nodiscard]] std::string_view fx_kind_name(FxKind kind) noexcept;

// The kinds in the order a chain runs them when nothing says otherwise.
[[nodiscard]] const FxKindOrder& default_fx_kind_order() noexcept;

// A kind by its exact name or one of the aliases "dist", "distortion" (sat),
// "trim" (gain), "crush" (bitcrush), "cleanPreamp" (preamp); case-sensitive.
// Anything else, "plugin:" entries included, gives nothing. Any thread.
[[nodiscard]] std::optional<FxKind> fx_kind_from_name(std::string_view name) noexcept;

// A full kind order from names: known names in order, first occurrence
// wins, then the missing kinds in the default order. Any thread, no
// allocation.
[[nodiscard]] FxKindOrder fx_order_from_names(std::span<const std::string> names) noexcept;

// The 38 kind names in the default chain order, for a track without an
// order of its own. Allocates.
[[nodiscard]] std::vector<std::string> fx_order_names();

}  // namespace kv::core
