// The vocal cascade's members: one model per usable side-file entry, each
// with its session from the cache. An entry whose model file is missing or
// whose session cannot be built is skipped without a word (the cache logs
// its own build attempts). Cache keys follow the entry's position in its
// file, skipped entries included, so a session stays bound to its position
// for the life of the process even when the file is edited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "stems/run/stem_model.hpp"
#include "stems/session/stem_session.hpp"

namespace kv::stems {

// Spectrogram members from "mdx_vocals.json", in file order, at most
// `max_mdx` of them (entries skipped for a missing file or a failed session
// do not count). Each weighs 1.0 on "vocals" whatever its entry says.
[[nodiscard]] std::vector<StemModel> load_mdx_members(SessionCache& cache, const std::filesystem::path& models_dir,
                                                      std::optional<std::uint32_t> max_mdx);

// Waveform members from "roformer_vocals_native.json", in file order:
// stems ["vocals"] and weights {"vocals": 2.0} when the entry gives none,
// the segment raised to 2.
[[nodiscard]] std::vector<StemModel> load_roformer_members(SessionCache& cache,
                                                           const std::filesystem::path& models_dir);

// The run order of a cascade: spectrogram members, waveform members, then
// the base model on the residual.
[[nodiscard]] std::vector<StemModel> cascade_model_list(std::vector<StemModel> mdx, std::vector<StemModel> roformer,
                                                        StemModel base);

}  // namespace kv::stems
