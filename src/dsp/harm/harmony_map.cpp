/*
 * Turns untrusted-range numbers into harmony rows and maintains the sorted held-note list. Both
 * work in fixed arrays where only the first `count` entries are valid.
 */
#include "dsp/harm/harmony_map.hpp"

#include <algorithm>
#include <cmath>

namespace kv::dsp {

namespace {

// The clamp follows the rounding, so 11.6 with a limit of 11 gives 11 and the cast stays in range.
template <class T>
T rounded(float v, float hi) noexcept {
    if (!std::isfinite(v)) return 0;
    return static_cast<T>(std::clamp(std::round(v), 0.0F, hi));
}

}  // namespace

HarmonyMap new_harmony_map() noexcept { return HarmonyMap{}; }

void load_harmony_map(HarmonyMap& map, std::span<const float> values) noexcept {
    // An incomplete last row is dropped: 13 values give two rows.
    const std::size_t rows = std::min(values.size() / 6, kHarmonyMapRows);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* v = values.data() + 6 * r;
        HarmonyRow& row = map.rows[r];
        row.beat = std::isfinite(v[0]) ? v[0] : 0.0F;
        row.root = rounded<std::uint8_t>(v[1], 11.0F);
        row.scale_mask = rounded<std::uint16_t>(v[2], 4095.0F);
        row.second_root = rounded<std::uint8_t>(v[3], 11.0F);
        row.second_scale_mask = rounded<std::uint16_t>(v[4], 4095.0F);
        row.chord_mask = rounded<std::uint16_t>(v[5], 4095.0F);
    }
    map.count = rows;
}

void harm_midi_note(HeldNotes& h, std::uint8_t note, bool on) noexcept {
    const auto begin = h.notes.begin();
    const auto end = begin + static_cast<std::ptrdiff_t>(h.count);
    const auto found = std::find(begin, end, note);
    if (!on) {
        if (found == end) return;
        // Closing the gap keeps the list ascending.
        std::copy(found + 1, end, found);
        --h.count;
        return;
    }
    // A repeated note-on is ignored, so one note-off is enough to release the key.
    if (note >= 128 || found != end) return;
    if (h.count == kHeldNotes) {
        if (note > h.notes[kHeldNotes - 1]) return;
        --h.count;  // the highest makes room
    }
    std::size_t at = 0;
    while (at < h.count && h.notes[at] < note) ++at;
    // Shifts from the top down so that no note is overwritten before it is copied.
    for (std::size_t i = h.count; i > at; --i) h.notes[i] = h.notes[i - 1];
    h.notes[at] = note;
    ++h.count;
}

}  // namespace kv::dsp
