/*
 * Holds the table of keyed parameters, expanded from fx_param_list.def, together with the lookup
 * and the conversions that write one value into a record. Compile-time checks fix the number of
 * keys, their uniqueness and which of them have camelCase names. set_fx_param finds the entry
 * through an index by key length, narrows the value to f32, and lets the entry's conversion choose
 * the member pointer and limits to use.
 */
#include "core/fxparams/fx_param_keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/fxparams/legacy_names.hpp"
#include "core/util/convert.hpp"

namespace kv::core {
namespace {

using enum FxParamConversion;

// Each expands to the initialisers of `real` and `byte`, in that order, so one is set and the
// other null. set_fx_param dereferences the one its conversion implies without a check, so a new
// conversion needs a matching macro here and a matching case there.
#define FX_MEMBER_Clamped(m) &FxParams::m, nullptr
#define FX_MEMBER_Unclamped(m) &FxParams::m, nullptr
#define FX_MEMBER_Switch(m) nullptr, &FxParams::m
#define FX_MEMBER_Rounded(m) nullptr, &FxParams::m
#define FX_MEMBER_IntegerPart(m) nullptr, &FxParams::m
#define FX_MEMBER_Oversample(m) nullptr, &FxParams::m

constexpr std::array kSpecs = {
#define FX_PARAM(member, key, camel, conv, lo, hi, def) \
    FxParamSpec{key, camel, conv, static_cast<float>(lo), static_cast<float>(hi), static_cast<float>(def), FX_MEMBER_##conv(member), 0},
#define FX_MACRO(key, index) FxParamSpec{key, "", Macro, 0.0F, 1.0F, 0.0F, nullptr, nullptr, index},
#include "core/fxparams/fx_param_list.def"
#undef FX_PARAM
#undef FX_MACRO
};
#undef FX_MEMBER_Clamped
#undef FX_MEMBER_Unclamped
#undef FX_MEMBER_Switch
#undef FX_MEMBER_Rounded
#undef FX_MEMBER_IntegerPart
#undef FX_MEMBER_Oversample
static_assert(kSpecs.size() == kFxParamKeyCount);

constexpr std::size_t kMaxKeyLength = 24;

// Keys grouped by length, so a lookup compares characters only with keys of
// the same length.
struct LengthIndex {
    std::array<std::uint16_t, kFxParamKeyCount> order{};
    // Lengths 0 to 24 take 25 entries; one more closes the last group, so start[n + 1] exists for
    // n = 24 too.
    std::array<std::uint16_t, kMaxKeyLength + 2> start{};  // start[n]..start[n+1]: keys of length n
};

consteval LengthIndex make_length_index() {
    LengthIndex idx;
    std::size_t next = 0;
    for (std::size_t len = 0; len <= kMaxKeyLength; ++len) {
        idx.start[len] = static_cast<std::uint16_t>(next);
        for (std::size_t i = 0; i < kSpecs.size(); ++i) {
            if (kSpecs[i].key.size() == len) idx.order[next++] = static_cast<std::uint16_t>(i);
        }
    }
    idx.start[kMaxKeyLength + 1] = static_cast<std::uint16_t>(next);
    // Reaching a throw during constant evaluation stops the build, so a key of 25 characters
    // cannot end up in the table without being findable.
    if (next != kSpecs.size()) throw "a key is longer than the longest accepted key";
    return idx;
}
constexpr LengthIndex kByLength = make_length_index();

consteval bool keys_are_unique() {
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
        for (std::size_t j = i + 1; j < kSpecs.size(); ++j) {
            if (kSpecs[i].key == kSpecs[j].key) return false;
        }
    }
    return true;
}
static_assert(keys_are_unique());

// The camelCase names: exactly the first 398 keys have one, and none repeats.
consteval bool camel_names_are_well_formed() {
    // For rows from 398 on the inner loop has no iterations, so their empty names are not taken
    // for repeats of one another.
    for (std::size_t i = 0; i < kSpecs.size(); ++i) {
        if (kSpecs[i].camel_name.empty() != (i >= kLegacyNameCount)) return false;
        for (std::size_t j = i + 1; j < kLegacyNameCount; ++j) {
            if (kSpecs[i].camel_name == kSpecs[j].camel_name) return false;
        }
    }
    return true;
}
static_assert(camel_names_are_well_formed());

std::uint8_t rounded_selector(float v, float lo, float hi) noexcept {
    if (std::isnan(v)) return static_cast<std::uint8_t>(lo);
    return static_cast<std::uint8_t>(std::round(std::clamp(v, lo, hi)));
}

// The upper limit is applied before the cast, so with hi 5 even infinity gives 5 instead of
// overflowing the byte; 2.9 gives 2.
std::uint8_t integer_part_selector(float v, float hi) noexcept {
    if (std::isnan(v) || v < 0.0F) return 0;
    return static_cast<std::uint8_t>(std::min(std::trunc(v), hi));
}

float clamped(float v, float lo, float hi) noexcept {
    if (std::isnan(v)) return v;
    return std::clamp(v, lo, hi);
}

}  // namespace

std::span<const FxParamSpec> fx_param_specs() noexcept { return kSpecs; }

const FxParamSpec* find_fx_param(std::string_view key) noexcept {
    // Keeps key.size() + 1 inside `start`. A key of 5 characters is then compared only with the
    // rows from start[5] up to, but not including, start[6].
    if (key.size() > kMaxKeyLength) return nullptr;
    for (std::size_t i = kByLength.start[key.size()]; i < kByLength.start[key.size() + 1]; ++i) {
        const FxParamSpec& spec = kSpecs[kByLength.order[i]];
        if (spec.key == key) return &spec;
    }
    return nullptr;
}

void set_fx_param(FxParams& params, std::string_view key, double value) noexcept {
    const FxParamSpec* spec = find_fx_param(key);
    if (spec == nullptr) return;
    const float v = to_f32(value);
    switch (spec->conversion) {
        case Clamped: params.*(spec->real) = clamped(v, spec->lo, spec->hi); break;
        case Unclamped: params.*(spec->real) = v; break;
        case Switch: params.*(spec->byte) = v > 0.5F ? 1 : 0; break;
        case Rounded: params.*(spec->byte) = rounded_selector(v, spec->lo, spec->hi); break;
        case IntegerPart: params.*(spec->byte) = integer_part_selector(v, spec->hi); break;
        // 3.9 gives 2 and anything from 4 up gives 4. NaN fails both comparisons and gives 1.
        case Oversample: params.*(spec->byte) = v >= 4.0F ? 4 : (v >= 2.0F ? 2 : 1); break;
        case Macro:
            // A state created by set_qrhythm_patch can have an empty list, so the write is dropped
            // until all 125 values exist.
            if (params.qr_state && params.qr_state->params.size() == kFxQrParamCount) {
                params.qr_state->params[spec->macro_index] = clamped(v, spec->lo, spec->hi);
            }
            break;
    }
}

}  // namespace kv::core
