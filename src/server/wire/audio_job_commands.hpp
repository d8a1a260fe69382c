// Records of the commands that work on audio: clip warp and analysis, stem
// separation and the pitch jobs. Job options are kept as sent; the jobs apply
// their own defaults and limits. A stem model name is client input that
// becomes part of a file name in the models folder, so it is refused unless
// it is a plain name of that folder's form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pitch/pitch_notes.hpp"
#include "core/session/records.hpp"

namespace kv::server::action {

struct WarpClip {
    std::string clip_id;
    core::WarpInfo warp;
};
struct ConvertClipToMidi {
    std::string clip_id;
    std::string target_track_id;
};
struct DetectClipBpm {
    std::string clip_id;
};
struct StemSeparate {
    std::uint32_t request_id = 0;
    std::string source_hash;
    std::string model = "htdemucs";
    std::optional<std::uint32_t> shifts;
    std::optional<float> overlap;
    std::optional<bool> ensemble;
    std::optional<std::uint32_t> max_mdx;
};
struct StemCancel {
    std::uint32_t request_id = 0;
};
// The spectrogram is one flat list meant to hold frames x bins values; the
// job start compares them, not the reader.
struct PitchAnalyze {
    std::uint32_t request_id = 0;
    std::vector<float> spectro;
    std::uint64_t frames = 0;
    std::uint64_t bins = 0;
    float bin_hz = 0.0f;
    std::vector<core::PitchAnalyzeNote> notes;
    std::uint64_t iters = 24;
};
struct PitchBake {
    std::uint32_t request_id = 0;
    std::string source_hash;
    std::vector<core::PitchBakeNote> notes;
    bool preserve_formants = false;
};

}  // namespace kv::server::action

namespace kv::server {

// Whether `name` may name a stem model: only ASCII letters, digits, '_', '-'
// and '.', without "..", so it can never leave the models folder. The empty
// name passes (it names no file; the job reports the missing model).
[[nodiscard]] bool is_stem_model_name(std::string_view name) noexcept;

}  // namespace kv::server
