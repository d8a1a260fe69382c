// The tuning mode of a track's MIDI inserts and its reader. On the wire it is
// a name ("auto", "mpe", "off") or an object with that name as its single key
// and null or {} as the value.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

enum class InsertTuningMode : std::uint8_t { Auto = 0, Mpe = 1, Off = 2 };

// A wrong name is reported before a wrong value: "unknown variant `MPE`,
// expected one of `auto`, `mpe`, `off`"; "invalid value: map, expected map
// with a single key"; "invalid type: V, expected unit"; "invalid type: V,
// expected string or map".
[[nodiscard]] ReadResult<InsertTuningMode> read_insert_tuning_mode(BufferedValue&& value);
ReadStatus read_value(BufferedValue&& value, InsertTuningMode& out);
// The mode's name, for diagnostics.
[[nodiscard]] nlohmann::json show_value(InsertTuningMode mode);

}  // namespace kv::core
