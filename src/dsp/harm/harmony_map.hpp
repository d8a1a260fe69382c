// The harmonizer's outside key sources: the beat-indexed HarmonyMap (a
// timeline of scales and chords, immutable once built and shared between
// chains) and the short ascending list of held MIDI notes every harmonizer
// keeps.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kv::dsp {

inline constexpr std::size_t kHarmonyMapRows = 2048;
inline constexpr std::size_t kHeldNotes = 8;

struct HarmonyRow {
    float beat = 0.0F;
    std::uint16_t scale_mask = 0x0AB5;
    std::uint16_t second_scale_mask = 0x0AB5;
    std::uint16_t chord_mask = 0x0091;
    std::uint8_t root = 0;
    std::uint8_t second_root = 0;
};

struct HarmonyMap {
    std::array<HarmonyRow, kHarmonyMapRows> rows{};
    std::size_t count = 0;
};

// Every row at C major with a C major chord, no valid row.
[[nodiscard]] HarmonyMap new_harmony_map() noexcept;

// Fills rows from a flat list, six values per row: beat, root, scale mask,
// second root, second scale mask, chord mask. Non-finite beats become 0;
// roots and masks are rounded and clamped (0 when not finite).
void load_harmony_map(HarmonyMap& map, std::span<const float> values) noexcept;

struct HeldNotes {
    std::array<std::uint8_t, kHeldNotes> notes{};
    std::size_t count = 0;
};

// One note on or off for a harmonizer's held list (kept ascending; a full
// list drops its highest note for a lower one).
void harm_midi_note(HeldNotes& held, std::uint8_t note, bool on) noexcept;

}  // namespace kv::dsp
