// A track's MIDI note modifiers: its own transpose, velocity scale and
// offset and MIDI channel, plus the "modifiers" of its instrument rig
// (velocity compression, scale snap, note limits, MIDI delay, length scale,
// per-note randomisation). The clip job runs every clip note, or every note
// the MIDI inserts made, through apply_midi_modifiers; live input uses the
// pitch and velocity mappings.
//
// Threads: any; pure functions over values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/session/records.hpp"

namespace kv::core {

inline constexpr std::uint8_t kNoScale = 255;

struct RandomizeAmounts {
    double pitch = 0.0;     // semitones
    double velocity = 0.0;  // on the 0..1 velocity scale
    double length = 0.0;    // fraction of the length
    double position = 0.0;  // milliseconds
};

struct MidiModifiers {
    RandomizeAmounts randomize;
    double velocity_scale = 1.0;
    double velocity_offset = 0.0;  // on the 0..1 velocity scale
    double velocity_compress = 1.0;
    double velocity_pivot = 80.0 / 127.0;
    double midi_delay_ms = 0.0;
    double length_scale = 1.0;
    std::int32_t transpose = 0;
    std::uint8_t midi_channel = 0;  // 0: none set, 1..16
    std::uint8_t scale_root = 0;
    std::uint8_t scale_id = kNoScale;  // 0 major, 1 minor, 2 dorian, 3 mixolydian, 4 pentatonic, 5 blues
    std::optional<std::uint8_t> note_limit_low;
    std::optional<std::uint8_t> note_limit_high;
};

// The track's four MIDI settings and its rig's "modifiers" (wrong JSON
// kinds read as the defaults). Never fails.
[[nodiscard]] MidiModifiers read_midi_modifiers(const Track& track);

// The 0..15 channel index of a modifiers' channel: 0 stays 0, above 16
// gives 15.
[[nodiscard]] std::uint8_t midi_channel_index(std::uint32_t modifier_channel) noexcept;

// Transpose, scale snap and note-limit folding of one pitch; none when the
// transposed note leaves 0..127.
[[nodiscard]] std::optional<std::uint8_t> modify_note_pitch(const MidiModifiers& m, std::uint8_t note) noexcept;

struct NoteRandomOffsets {
    double velocity_offset = 0.0;
    double length_factor = 1.0;
    double position_offset = 0.0;  // milliseconds
    std::int32_t pitch_offset = 0;
};

// The deterministic per-note offsets of note `index` of a clip seeded with
// `seed`; an amount that is not above 0 gives its neutral value.
[[nodiscard]] NoteRandomOffsets randomize_note(const RandomizeAmounts& amounts, std::uint64_t seed,
                                               std::uint64_t index) noexcept;

// 64-bit FNV-1a of a clip id: the seed of its notes' random offsets.
[[nodiscard]] std::uint64_t clip_random_seed(std::string_view clip_id) noexcept;

using TuningTable = std::array<double, 12>;  // cents by pitch class, C first

// What every note of one clip shares.
struct ClipNoteContext {
    MidiModifiers modifiers;
    double tempo = 120.0;  // bpm, the tempo the session plays at
    double delay_beats = 0.0;
    double clip_start = 0.0;
    double clip_end = 0.0;
    bool draws = false;
    std::uint64_t seed = 0;
    std::optional<TuningTable> tuning;
    std::uint8_t channel = 0;  // 0..15
    std::uint8_t section = 0;
};

// `track` is the clip's track (nullptr: none, the default modifiers); the
// tuning is the track's, when it has one.
[[nodiscard]] ClipNoteContext clip_note_context(const Track* track, const Clip& clip, double bpm,
                                                std::optional<TuningTable> tuning);

// A note on its way into the schedule: a clip note, or an insert's note
// already placed on the timeline.
struct SourceNote {
    double start = 0.0;  // timeline beats
    double length = 0.0;
    std::uint8_t pitch = 0;
    double velocity = 0.0;      // 0..1
    double pitch_offset = 0.0;  // semitones; 0 for insert notes
};

struct PlacedNote {
    double start = 0.0;
    double end = 0.0;  // more than 0.0001 beats after start
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 1;  // 1..127
    double pitch_offset = 0.0;  // semitones
};

// One note through the pitch and velocity mappings, the random offsets, the
// delay and length scale, the cut at the clip's end and the tuning; none
// when it is not scheduled.
[[nodiscard]] std::optional<PlacedNote> apply_midi_modifiers(const ClipNoteContext& ctx, const SourceNote& note,
                                                             std::uint64_t index) noexcept;

}  // namespace kv::core
