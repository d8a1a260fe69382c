// The parameter record of one effect chain, addressed by dotted engine keys
// ("eq.on", "bass.range"). The session model only holds these records (the
// master chain's and one per track) and never reads or writes their fields;
// the effect parameter store gives them their members, defaults, ranges and
// setters.
#pragma once

namespace kv::core {

// Deliberately empty for now: the effect parameter store adds the parameter
// values, the chain's insert order and the EQ and bass blocks. Everything
// that holds or copies an FxParams (the session state, engine commands)
// already works with it by value.
struct FxParams {};

// The master chain's parameters as the session starts with them: every
// parameter at its default and every ".on" switch at 0, so that each effect
// of the master chain starts switched off. Start-up calls this when it builds
// the session state. Until the store exists there are no parameters to set.
[[nodiscard]] inline FxParams master_fx_params_at_startup() { return FxParams{}; }

}  // namespace kv::core
