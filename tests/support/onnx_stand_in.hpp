// A stand-in separation model written by the tests themselves: the bytes of
// a minimal ONNX model (protobuf, opset 13) whose outputs are simple
// functions of its input, so a run's results can be checked exactly:
//
//   input "mix" [1, 2, P], output "stems" [1, U, 2, P] with
//   stems[j][c][p] = a[j][c]·mix[c][p] + b[j][c]·mix[1−c][p] + c[j][c]·p/P.
//
// P is taken from the input at run time unless the declared shape fixes it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

struct StandInStem {
    std::array<float, 2> a{};  // own channel
    std::array<float, 2> b{};  // the other channel
    std::array<float, 2> c{};  // the ramp p/P
};

struct StandInModel {
    std::vector<StandInStem> stems;
    std::string input_name = "mix";
    std::string output_name = "stems";
    std::optional<std::int64_t> fixed_length;  // the input's declared P; none: any length
};

// Stem 0 the identity, stem 1 gains 0.5 (own) and 0.25 (other), stem 2 the
// channels swapped, stem 3 the ramp alone (+ left, − right).
[[nodiscard]] std::vector<StandInStem> four_stand_in_stems();
// The four above, then −1 × own channel, then half the ramp on both.
[[nodiscard]] std::vector<StandInStem> six_stand_in_stems();

// The model with the default names and any length.
[[nodiscard]] StandInModel stand_in_model(std::vector<StandInStem> stems);

[[nodiscard]] std::string stand_in_model_bytes(const StandInModel& model);
void write_stand_in_model(const std::filesystem::path& path, const StandInModel& model);

// A stand-in spectrogram specialist: input "input" [1, 4, F, T] (any F and
// T), output "output" = the input times `gain`.
[[nodiscard]] std::string spectrogram_stand_in_bytes(float gain);
void write_spectrogram_stand_in(const std::filesystem::path& path, float gain);

// The stand-in's output value for stem j, channel ch, position p of a
// segment of length P whose two channels are `mix` (channel-major).
[[nodiscard]] double stand_in_value(const StandInStem& stem, int ch, double own, double other, std::uint64_t p,
                                    std::uint64_t segment_length);

}  // namespace kv::test
