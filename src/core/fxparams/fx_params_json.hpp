// Effect parameter records from the front end's JSON: the stored FX object of
// the master or a track (a full load: every table effect switched off first,
// then what the object names) and the live patch (only what it names). Both
// report nothing: what they cannot use they skip. Server side, under the
// engine state's lock; they allocate and never run on the audio thread.
//
// A live patch does not change the stored FX object, so reloading a record
// from that object would undo the patch. Whatever refreshes a chain
// periodically must therefore send the current record, not reload it: a
// full load is for commands that change the stored object.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/fxparams/fx_params.hpp"

namespace kv::core {

// Loads a stored FX object into `params`. A value that is not an object
// changes nothing.
void load_fx_params_json(FxParams& params, const nlohmann::json& object);

// Applies a live patch: members in name order, "eq" replacing the EQ state
// and setting "eq.on" from it, camelCase names through set_fx_param,
// everything else ignored. A non-object or empty object changes nothing.
void apply_fx_params_patch_json(FxParams& params, const nlohmann::json& patch);

}  // namespace kv::core
