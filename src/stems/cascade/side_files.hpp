// The vocal cascade's side files in the models folder: "mdx_vocals.json"
// lists spectrogram models, "roformer_vocals_native.json" waveform models.
// Each holds an array of entries or one entry object. They are the
// administrator's files, read afresh by every job that runs the cascade; a
// file that is missing, unreadable or wrong in any way yields no entries and
// logs nothing, so a bad side file looks exactly like an absent one.
//
// Entry rules: keys match exactly; unknown keys are ignored whatever their
// value; a known key given twice spoils the entry; integers must be written
// without fraction, exponent or minus sign (0 to 2^64−1); numbers may be any
// JSON number and are kept as the nearest 32-bit float; "invert" must be
// true or false. One bad element spoils the whole array. The values are not
// judged here: the loaders and the runs check what they need.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stems/run/stem_model.hpp"

namespace kv::stems {

inline constexpr std::string_view kMdxSideFileName = "mdx_vocals.json";
inline constexpr std::string_view kRoformerSideFileName = "roformer_vocals_native.json";

// One entry of "mdx_vocals.json": "file", "stems" and "mdx" required.
struct MdxSidecar {
    std::string file;  // relative to the models folder, or absolute
    std::vector<std::string> stems;
    MdxCfg mdx;
    bool invert = false;
    std::map<std::string, float> contributes;  // read, but the merge ignores it
};

// One entry of "roformer_vocals_native.json": "file" and "segment" required.
struct RoformerSidecar {
    std::string file;
    std::uint64_t segment = 0;
    std::vector<std::string> stems;
    std::map<std::string, float> contributes;
};

// The entries of a side file's text (empty when anything is wrong).
[[nodiscard]] std::vector<MdxSidecar> parse_mdx_side_file(std::string_view text);
[[nodiscard]] std::vector<RoformerSidecar> parse_roformer_side_file(std::string_view text);

// The same from the file of that name in `models_dir`.
[[nodiscard]] std::vector<MdxSidecar> read_mdx_side_file(const std::filesystem::path& models_dir);
[[nodiscard]] std::vector<RoformerSidecar> read_roformer_side_file(const std::filesystem::path& models_dir);

}  // namespace kv::stems
