// InsertLayout: where a strip's plug-in inserts and built-in effect groups
// run relative to its fader (all before it, after it in series, or in two
// parallel branches after it), with a per-slot wet mix and stereo mode. The
// chain host's layout builder fills it off the audio thread; the strip reads
// it and resolves its plug-in references against its inserts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::audio {

inline constexpr std::size_t kLayoutSlots = 16;
inline constexpr std::size_t kEffectKinds = 38;

struct InsertLayoutEntry {
  enum class Kind : std::uint8_t { EffectGroup = 0, PluginSlot = 1 };
  Kind kind = Kind::PluginSlot;
  std::uint8_t a = 0;  // slot (plug-in) or start position in the chain order (group)
  std::uint8_t b = 0;  // count (group)
};

enum class InsertLayoutMode : std::uint8_t { SerialAfterFader = 0, ParallelAfterFader = 1, AllBeforeFader = 2 };

enum class SlotStereoMode : std::uint8_t { Normal = 0, MidOnly = 1, SideOnly = 2, MidSide = 3 };

struct InsertLayout {
  std::vector<InsertLayoutEntry> entries;
  std::array<std::string, kLayoutSlots> references{};  // plug-in instance ids by slot
  std::size_t reference_count = 0;
  std::array<std::int32_t, kLayoutSlots> slot_rows{};  // resolved insert index or -1
  std::array<float, kLayoutSlots> slot_mix{};
  std::array<SlotStereoMode, kLayoutSlots> slot_mode{};
  std::array<std::uint8_t, kEffectKinds> chain_order{};
  std::uint16_t fader_split = 0;
  std::uint16_t parallel_split = 0;
  InsertLayoutMode mode = InsertLayoutMode::AllBeforeFader;
  float branch_a_gain = 1.0F;
  float branch_b_gain = 1.0F;
  bool resolve_pending = true;
};

}  // namespace kv::audio
