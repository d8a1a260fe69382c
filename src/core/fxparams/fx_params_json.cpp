/*
 * Applies the front end's JSON to a parameter record, as a full load or as a live patch. Keyed
 * values go through set_fx_param, which limits them, while lists, maps and the EQ state are filled
 * directly. The full load works in a fixed order: switches off, keyed parameters, unkeyed members,
 * and finally the bypass list, which has to override the switches set before it.
 */
#include "core/fxparams/fx_params_json.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fxparams/legacy_names.hpp"
#include "core/util/convert.hpp"

namespace kv::core {
namespace {

constexpr std::size_t kMaxBassProfile = 38;
constexpr std::size_t kMaxBassOrder = 8;

std::optional<double> number_of(const nlohmann::json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

// A parameter member's value as set_fx_param takes it: numbers as they are,
// booleans as 1 or 0, anything else nothing.
std::optional<double> parameter_value(const nlohmann::json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return number_of(v);
}

// The pointer refers into `object` and must not outlive it. Null means the member is absent; a
// member holding JSON null still gives a pointer.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Elements that are not strings are skipped and do not count towards the limit: with limit 2, [1,
// "a", null, "b", "c"] gives "a" and "b".
std::vector<std::string> strings_of(const nlohmann::json& array, std::size_t limit) {
    std::vector<std::string> out;
    for (const auto& e : array) {
        if (out.size() >= limit) break;
        if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
}

void load_slot_meta(FxParams& params, const nlohmann::json* meta) {
    // Cleared before the check, so an object without usable "slotMeta" drops the earlier settings.
    params.slot_mix.clear();
    params.slot_mode.clear();
    if (meta == nullptr || !meta->is_object()) return;
    for (auto it = meta->begin(); it != meta->end(); ++it) {
        const nlohmann::json& slot = it.value();
        if (!slot.is_object()) continue;
        if (const auto* mix = member(slot, "mix")) {
            // A slot without an entry is resolved to a mix of 1, so only smaller values need
            // storing: 0.4 stays 0.4, -2 becomes 0 and 1.5 is left out.
            if (const auto m = number_of(*mix); m && *m < 1.0) params.slot_mix[it.key()] = to_f32(std::max(*m, 0.0));
        }
        if (const auto* ms = member(slot, "ms"); ms != nullptr && ms->is_string()) {
            const auto& mode = ms->get_ref<const std::string&>();
            if (mode == "mid") params.slot_mode[it.key()] = 1;
            else if (mode == "side") params.slot_mode[it.key()] = 2;
            else if (mode == "ms") params.slot_mode[it.key()] = 3;
        }
    }
}

}  // namespace

void load_fx_params_json(FxParams& params, const nlohmann::json& object) {
    if (!object.is_object()) return;
    // An effect whose switch the object does not name therefore ends up off. Other keyed
    // parameters the object leaves out keep the values the record already had.
    switch_table_effects_off(params);

    for (const FxParamSpec& row : legacy_name_table()) {
        const auto* v = member(object, std::string(row.camel_name).c_str());
        if (v == nullptr) continue;
        if (const auto value = parameter_value(*v)) set_fx_param(params, row.key, *value);
    }

    // A missing "eq" keeps the stored state, a readable one replaces it and an unreadable one
    // removes it. Unlike the live patch, this does not set "eq.on" from the state.
    if (const auto* eq = member(object, "eq")) {
        if (auto state = read_eq_state(*eq)) {
            params.eq_state = std::move(*state);
        } else {
            params.eq_state.reset();
        }
    }

    params.bass_profile.clear();
    if (const auto* profile = member(object, "bassProfile"); profile != nullptr && profile->is_array()) {
        for (const auto& e : *profile) {
            if (params.bass_profile.size() >= kMaxBassProfile) break;
            const auto n = number_of(e);
            // A non-number is stored as 0 rather than skipped, so later values keep their
            // positions: [3, "x", 5] gives 3, 0, 5.
            params.bass_profile.push_back(n ? to_f32(*n) : 0.0F);
        }
    }

    // Unlike the other lists, a missing or non-array "fxOrder" keeps the stored order; an empty
    // array clears it.
    if (const auto* order = member(object, "fxOrder"); order != nullptr && order->is_array()) {
        params.fx_order = strings_of(*order, order->size());
    }

    const auto* stages = member(object, "autoGainStages");
    params.auto_gain_stages =
        stages != nullptr && stages->is_array() ? strings_of(*stages, stages->size()) : std::vector<std::string>{};

    params.auto_gain_trims.clear();
    if (const auto* trims = member(object, "autoGainTrims"); trims != nullptr && trims->is_object()) {
        for (auto it = trims->begin(); it != trims->end(); ++it) {
            if (const auto n = number_of(it.value())) params.auto_gain_trims[it.key()] = to_f32(*n);
        }
    }

    load_slot_meta(params, member(object, "slotMeta"));

    const auto* mono = member(object, "monoBassHz");
    const auto mono_hz = mono != nullptr ? number_of(*mono) : std::nullopt;
    params.mono_bass_hz = mono_hz ? to_f32(std::max(*mono_hz, 0.0)) : 0.0F;

    const auto* bass_order = member(object, "bassOrder");
    params.bass_order = bass_order != nullptr && bass_order->is_array() ? strings_of(*bass_order, kMaxBassOrder)
                                                                       : std::vector<std::string>{};

    // Must stay after the parameter loop, or a switch set by the same object would undo the
    // bypass.
    if (const auto* bypass = member(object, "fxBypass"); bypass != nullptr && bypass->is_array()) {
        for (const auto& e : *bypass) {
            if (!e.is_string()) continue;
            const auto& name = e.get_ref<const std::string&>();
            const auto key = dotted_key_for_camel_name(name);
            if (!key) continue;
            // The name need not be that of a switch. The 0 passes through the key's conversion, so
            // a parameter limited to 1..10 would end at 1.
            set_fx_param(params, *key, 0.0);
            // The EQ state has an on flag of its own, which resolve_fx_params copies to eq_on, so
            // both are switched off.
            if (name == "eqOn" && params.eq_state) params.eq_state->on = false;
        }
    }
}

void apply_fx_params_patch_json(FxParams& params, const nlohmann::json& patch) {
    if (!patch.is_object() || patch.empty()) return;
    // The object keeps its members sorted by name, so "eq" comes before the
    // "eq*" parameters and an explicit "eqOn" wins over the state's on.
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        if (it.key() == "eq") {
            // If reading fails, both the stored state and "eq.on" stay as they were, whereas a
            // full load drops the state.
            if (auto state = read_eq_state(it.value())) {
                set_fx_param(params, "eq.on", state->on ? 1.0 : 0.0);
                params.eq_state = std::move(*state);
            }
            continue;
        }
        const auto key = dotted_key_for_camel_name(it.key());
        if (!key) continue;
        if (const auto value = parameter_value(it.value())) set_fx_param(params, *key, *value);
    }
}

}  // namespace kv::core
