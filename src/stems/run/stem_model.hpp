// The models of one stem job and how their outputs become stems. A job runs
// a list of models; each adds its outputs, weighted per name, into the job's
// per-stem accumulators, and the job divides by the weight sums at the end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stems/session/stem_session.hpp"

namespace kv::stems {

// How a model is run: a waveform model fed fixed-length stereo segments, or
// a spectrogram model fed chunks of a short-time transform.
enum class StemModelKind : std::uint8_t { Segment, Mdx };

// A spectrogram model's settings, as its side file gives them (unchecked:
// the run judges them).
struct MdxCfg {
    std::uint64_t n_fft = 0;  // transform length
    std::uint64_t hop = 0;    // between frames
    std::uint64_t dim_f = 0;  // bins the model takes: 0 .. dim_f − 1
    std::uint64_t dim_t = 0;  // frames per chunk
    float compensate = 0.0F;  // gain on the model's output
};

// The base model's segment length: 7.8 s at 44100 Hz.
inline constexpr std::uint64_t kBaseSegmentFrames = 343'980;

struct StemModel {
    StemModelKind kind = StemModelKind::Segment;
    MdxCfg mdx;                           // Mdx only
    std::vector<std::string> stems;       // output names, in the model's output order
    std::vector<std::string> targets;     // stems it is responsible for in a cascade
    SharedStemSession session;
    std::map<std::string, float> contributes;  // a name absent here weighs 0
    std::uint64_t segment = kBaseSegmentFrames;  // Segment only
    bool invert = false;       // Mdx only: the run returns its input minus the prediction
    bool on_residual = false;  // runs in the second pass, on the residual
};

// The job's stem names: six when the model name contains "6s", else four.
[[nodiscard]] std::vector<std::string> stem_names_for(std::string_view model_name);

// The base model alone: every stem of the job at weight 1, on the mix.
[[nodiscard]] StemModel single_base_model(SharedStemSession session, const std::vector<std::string>& stem_names);
// The base model behind a vocal cascade: every stem but "vocals" at weight
// 1, run in the second pass on what the specialists left of the mix.
[[nodiscard]] StemModel cascade_base_model(SharedStemSession session, const std::vector<std::string>& stem_names);

// Adds one run's outputs into the accumulators (one per job stem, 2n values
// each) and the weight sums: output j goes to the job stem of the same name
// with the weight the model gives that name; a zero weight or a name the job
// does not have adds nothing, and an output the run did not return adds
// nothing either. A weight that is not finite is skipped like a zero: one
// such weight would turn the stem into NaN for the client.
void merge_model_outputs(std::vector<std::vector<float>>& accumulators, std::vector<float>& weight_sums,
                         const std::vector<std::string>& stem_names, const StemModel& model,
                         const std::vector<std::vector<float>>& outputs);

}  // namespace kv::stems
