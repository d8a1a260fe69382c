// The guitar board's pedal kinds (wire names, parameter names and defaults)
// and the two plain records a board is described by: its layout (which
// kinds stand where in the four stages) and its parameter block (every
// pedal's values and on flag, the input trim and gate, the circuit pedals'
// oversampling). The parameter block travels to the audio thread by itself
// for updates that keep the layout, so it holds no references.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::dsp {

// Numbered as the wire table lists them; stored in layouts.
enum class PedalKind : std::uint8_t {
  boost, overdrive, distortion, fuzz, ts9, klon, bigmuff, fuzzface, rat, compressor, noiseGate, eq, chorus,
  flanger, phaser, tremolo, vibrato, autowah, wah, delay, spring, reverb, harmonizer,
};
inline constexpr std::size_t kPedalKinds = 23;
inline constexpr std::size_t kPedalParams = 8;
inline constexpr std::size_t kBoardStages = 4;      // 0 pre, 1 fxLoop, 2 post, 3 fxLoop of amp B
inline constexpr std::size_t kPedalsPerStage = 8;

struct PedalKindInfo {
  std::string_view name;
  std::uint8_t count;  // parameters used
  std::array<std::string_view, kPedalParams> params;
  std::array<float, kPedalParams> defaults;
};

[[nodiscard]] const PedalKindInfo& pedal_kind_info(PedalKind kind) noexcept;
// Exact, case-sensitive match of a wire "type".
[[nodiscard]] std::optional<PedalKind> pedal_kind_from_name(std::string_view name) noexcept;

// One pedal's values in table order (zero beyond its count) and on flag.
struct PedalSlot {
  std::array<float, kPedalParams> values{};
  std::uint8_t on = 1;
};

struct BoardLayout {
  std::array<std::array<PedalKind, kPedalsPerStage>, kBoardStages> kinds{};
  std::array<std::uint8_t, kBoardStages> counts{};
  friend bool operator==(const BoardLayout& a, const BoardLayout& b) noexcept {
    for (std::size_t s = 0; s < kBoardStages; ++s) {
      if (a.counts[s] != b.counts[s]) return false;
      for (std::size_t j = 0; j < a.counts[s]; ++j)
        if (a.kinds[s][j] != b.kinds[s][j]) return false;
    }
    return true;
  }
};

struct BoardParams {
  std::array<std::uint8_t, kBoardStages> counts{};
  std::array<std::array<PedalSlot, kPedalsPerStage>, kBoardStages> slots{};
  float trim = 0.0F;              // dB
  float gate_threshold = -55.0F;  // dB
  float gate_release = 120.0F;    // ms
  std::uint8_t gate_on = 0;
  std::uint8_t oversample = 4;  // 1, 2 or 4
};

}  // namespace kv::dsp
