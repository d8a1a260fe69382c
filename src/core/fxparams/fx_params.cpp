/*
 * Builds the default and all-off records, inserts one for a track that has none, and merges
 * quantum-rhythm patches. Switching off goes through set_fx_param row by row, and a full JSON load
 * begins with the same pass.
 */
#include "core/fxparams/fx_params.hpp"

#include <utility>

#include "core/fxparams/legacy_names.hpp"

namespace kv::core {

FxParams::FxParams() noexcept = default;
FxParams::FxParams(const FxParams&) = default;
FxParams::FxParams(FxParams&&) noexcept = default;
FxParams& FxParams::operator=(const FxParams&) = default;
FxParams& FxParams::operator=(FxParams&&) noexcept = default;
FxParams::~FxParams() = default;

FxParams fx_params_default() noexcept { return FxParams{}; }

void switch_table_effects_off(FxParams& params) noexcept {
    for (const FxParamSpec& row : legacy_name_table()) {
        if (is_on_switch_key(row.key)) set_fx_param(params, row.key, 0.0);
    }
}

FxParams fx_params_all_off() noexcept {
    FxParams params = fx_params_default();
    switch_table_effects_off(params);
    return params;
}

FxParams& insert_default_fx_params(std::map<std::string, FxParams>& records, const std::string& track_id) {
    const auto found = records.find(track_id);
    // A std::map keeps references to its elements valid when others are inserted, so the returned
    // record can be held until it is erased.
    if (found != records.end()) return found->second;
    return records.emplace(track_id, fx_params_all_off()).first->second;
}

bool set_qrhythm_patch(FxParams& params, QrPatch patch) {
    params.qr_on = patch.on ? 1 : 0;
    if (!params.qr_state) params.qr_state.emplace();
    // Parts missing from a patch keep their stored values; in a newly created state they stay at
    // seed 0 and empty lists.
    if (patch.seed) params.qr_state->seed = *patch.seed;
    if (patch.params) params.qr_state->params = std::move(*patch.params);
    if (patch.lanes) params.qr_state->lanes = std::move(*patch.lanes);
    return patch.on;
}

}  // namespace kv::core
