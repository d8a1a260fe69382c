// The step-sequencer document a clip may carry: the default pattern and the
// two small edits (one step, one row). The engine stores the document and
// never plays it. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::server {

// A row edit may fit its steps to at most this many; a larger "length"
// leaves the steps as they are.
inline constexpr std::uint64_t kMaxSequencerSteps = 4096;

[[nodiscard]] nlohmann::json default_sequencer_config();
void patch_sequencer_step(nlohmann::json& doc, std::string_view row_id, std::uint64_t step,
                          const nlohmann::json& patch);
// False when the patch's "length" was too large to fit the steps to.
bool patch_sequencer_row(nlohmann::json& doc, std::string_view row_id, const nlohmann::json& patch);

}  // namespace kv::server
