// The dotted keys of an effect chain's record and the one way to change a
// keyed parameter, set_fx_param. Each key has one conversion that turns the
// incoming 64-bit value into what the member stores; unknown keys change
// nothing. The camelCase name of each key, where it has one, is in the same
// table (see legacy_names.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/fxparams/fx_params.hpp"

namespace kv::core {

enum class FxParamConversion : std::uint8_t {
    Clamped,      // f32 limited to lo..hi; NaN stored
    Unclamped,    // f32 as is
    Switch,       // 1 above 0.5, else 0 (NaN 0)
    Rounded,      // limited to lo..hi, rounded half away from zero (NaN lo)
    IntegerPart,  // fraction dropped, negatives and NaN 0, at most hi
    Oversample,   // 1, 2 or 4
    Macro,        // a quantum-rhythm macro: element `macro_index` of qr_state.params
};

struct FxParamSpec {
    std::string_view key;
    std::string_view camel_name;  // empty: reachable only by its dotted key
    FxParamConversion conversion = FxParamConversion::Clamped;
    float lo = 0.0F;
    float hi = 0.0F;
    float default_value = 0.0F;
    float FxParams::*real = nullptr;          // Clamped, Unclamped
    std::uint8_t FxParams::*byte = nullptr;   // Switch and the selectors
    std::uint8_t macro_index = 0;
};

inline constexpr std::size_t kFxParamKeyCount = 436;
inline constexpr std::size_t kFxQrParamCount = 125;

// All accepted keys; the first 398 are the camelCase name table in order.
[[nodiscard]] std::span<const FxParamSpec> fx_param_specs() noexcept;

// The table entry of a key by exact, case-sensitive match, or null. No
// allocation.
[[nodiscard]] const FxParamSpec* find_fx_param(std::string_view key) noexcept;

// Writes one parameter: the value is rounded to f32 (beyond its range to
// ±inf) and converted as the key's entry says. An unknown key, or a macro key
// without a complete quantum-rhythm parameter list, changes nothing. Any
// thread; no allocation, no lock (the caller owns the record).
void set_fx_param(FxParams& params, std::string_view key, double value) noexcept;

}  // namespace kv::core
