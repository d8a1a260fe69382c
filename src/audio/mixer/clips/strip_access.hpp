// How the clip, kick and event code reaches the mixer's strips without
// depending on the strip record: the mixer hands these small views over its
// topology to the `_rt` entry points (no allocation, no lookup by name on
// the hot path).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kv::audio {

// A strip's input buffer pair for the current block.
struct StripInput {
  std::span<float> left;
  std::span<float> right;
};

// The strip list: `count` rows, each row's input pair through `input_of`.
struct StripInputs {
  const void* owner = nullptr;
  std::size_t count = 0;
  StripInput (*input_of)(const void* owner, std::size_t row) noexcept = nullptr;
};

// Row of a strip by track id; a track without a strip gets the topology's
// fallback row. Audio thread (the mixer's id map lookup).
struct StripResolver {
  const void* owner = nullptr;
  std::size_t (*row_of)(const void* owner, std::string_view track_id) noexcept = nullptr;
};

[[nodiscard]] inline StripInput strip_input_rt(const StripInputs& strips, std::size_t row) noexcept {
  if (strips.input_of == nullptr || row >= strips.count) return {};
  return strips.input_of(strips.owner, row);
}

}  // namespace kv::audio
