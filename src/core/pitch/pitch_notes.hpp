// The note records of the pitch jobs: a candidate note of PITCH_ANALYZE and
// an edited note of PITCH_BAKE, each read from an object or from an array in
// declaration order ("struct PitchAnalyzeNote", "struct PitchBakeNote").
// No ranges are checked (an end before the start is read as sent). Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

struct PitchAnalyzeNote {
    float f0_hz = 0.0f;  // required
    float beta = 0.0f;   // inharmonicity of the partials
};

struct PitchBakeNote {
    float f0_hz = 0.0f;               // required; used when the contour is empty
    std::uint32_t start_sample = 0;   // required
    std::uint32_t end_sample = 0;     // required, one past the last sample
    float semitones = 0.0f;
    float gain = 1.0f;
    float formant = 1.0f;
    std::vector<float> contour;  // Hz over the whole source, sampled uniformly
};

// The "notes" lists (a JSON array, else "a sequence").
[[nodiscard]] ReadResult<std::vector<PitchAnalyzeNote>> read_pitch_analyze_note(BufferedValue&& value);
[[nodiscard]] ReadResult<std::vector<PitchBakeNote>> read_pitch_bake_note(BufferedValue&& value);

ReadStatus read_value(BufferedValue&& value, PitchAnalyzeNote& out);
ReadStatus read_value(BufferedValue&& value, PitchBakeNote& out);

[[nodiscard]] nlohmann::json show_value(const PitchAnalyzeNote& v);
[[nodiscard]] nlohmann::json show_value(const PitchBakeNote& v);

}  // namespace kv::core
