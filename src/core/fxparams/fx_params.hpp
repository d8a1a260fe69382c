// The parameter record of one effect chain (the master's and one per track):
// every parameter of the 38 built-in kinds and the chain limiter, addressed
// by dotted keys ("comp.threshold"), the chain's order by name, per-slot and
// gain-match settings, and the optional EQ and quantum-rhythm states. A plain
// value: the server changes its own records under the engine state's lock
// and hands the audio thread whole copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/fxparams/effect_patches.hpp"  // QrLaneState, QrPatch
#include "core/fxparams/eq_state.hpp"
#include "core/fxparams/fx_resolved.hpp"

namespace kv::core {

// One step lane of the quantum-rhythm effect.
// The quantum-rhythm patch stored with a chain.
struct QrState {
    std::vector<float> params;  // 125 values when complete
    std::vector<QrLaneState> lanes;
    std::uint32_t seed = 0;
};

#define FX_STORAGE_Clamped float
#define FX_STORAGE_Unclamped float
#define FX_STORAGE_Switch std::uint8_t
#define FX_STORAGE_Rounded std::uint8_t
#define FX_STORAGE_IntegerPart std::uint8_t
#define FX_STORAGE_Oversample std::uint8_t

struct FxParams {
    // Keyed members at their defaults: a value-initialised record is the
    // default record.
#define FX_PARAM(member, key, camel, conv, lo, hi, def) FX_STORAGE_##conv member = static_cast<FX_STORAGE_##conv>(def);
#define FX_MACRO(key, index)
#include "core/fxparams/fx_param_list.def"
#undef FX_PARAM
#undef FX_MACRO

    float mono_bass_hz = 0.0F;                            // JSON "monoBassHz" only
    std::vector<std::string> fx_order;                    // names; empty: the default order
    std::vector<std::string> bass_order;                  // at most 8 from JSON
    std::vector<std::string> auto_gain_stages;
    std::vector<float> bass_profile;                      // at most 38 from JSON
    std::map<std::string, float> auto_gain_trims;
    std::map<std::string, float> slot_mix;                // below 1 takes effect; negative acts as 0
    std::map<std::string, std::uint8_t> slot_mode;        // 1 mid, 2 side, 3 (and above) mid/side
    std::optional<EqState> eq_state;
    std::uint8_t qr_on = 0;                               // the qrhythm kind's switch
    std::optional<QrState> qr_state;
    // Filled by resolve_fx_params when the record is copied for a chain;
    // `valid` false until then.
    FxResolved resolved;

    // Defined once in fx_params.cpp: member-wise work over several hundred
    // members is sizeable code, not worth compiling into every user.
    FxParams() noexcept;
    FxParams(const FxParams&);
    FxParams(FxParams&&) noexcept;
    FxParams& operator=(const FxParams&);
    FxParams& operator=(FxParams&&) noexcept;
    ~FxParams();
};

#undef FX_STORAGE_Clamped
#undef FX_STORAGE_Unclamped
#undef FX_STORAGE_Switch
#undef FX_STORAGE_Rounded
#undef FX_STORAGE_IntegerPart
#undef FX_STORAGE_Oversample

// Every keyed member at its default, lists and maps empty, no EQ or
// quantum-rhythm state. Any thread; no allocation.
[[nodiscard]] FxParams fx_params_default() noexcept;

// The default record with the 36 ".on" switches of the camelCase name table
// set to 0 (other switches, "guitar.on" and "input.on" keep their defaults).
// What a chain without a record of its own starts from.
[[nodiscard]] FxParams fx_params_all_off() noexcept;

// Applies the all-off pass to an existing record.
void switch_table_effects_off(FxParams& params) noexcept;

// The record stored under `track_id`, inserting the all-off record when the
// track has none; an existing record is returned untouched. Server side,
// under the engine state's lock; allocates when it inserts.
FxParams& insert_default_fx_params(std::map<std::string, FxParams>& records, const std::string& track_id);

// Merges a quantum-rhythm patch: qr_on always follows the patch; the seed,
// parameter list and lane list replace the stored ones only when present.
// Creates an empty state when the record has none. Returns the patch's on
// flag. Server side; allocates.
bool set_qrhythm_patch(FxParams& params, QrPatch patch);

// The master chain's record as a session starts with it: every effect off.
[[nodiscard]] inline FxParams master_fx_params_at_startup() noexcept { return fx_params_all_off(); }

}  // namespace kv::core
