// MIDI insert rendering: a track's MIDI inserts (arpeggiator, chord,
// echo, step gate, quantiser, rule transformer) rewrite a clip's notes
// before they are scheduled. Each insert is a pure function from a note
// list to a new one; a rack applies its inserts one after another.
//
// Client numbers decide how many notes an insert makes (step counts, echo
// repeats, arpeggio steps over a long clip), so every pass is capped at
// kMaxInsertNotes output notes.
//
// Threads: any; pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kv::server {

// Beats from the clip's start; velocity 0..1 (echoes may exceed 1).
struct InsertNote {
    double start = 0.0;
    double length = 0.0;
    std::int32_t pitch = 0;
    float velocity = 0.0F;
};

struct ArpParams {
    std::string mode = "up";
    std::string division = "1/16";
    std::uint8_t octaves = 1;
    float gate = 0.5F;
};
struct ChordParams {
    std::string quality = "maj";
    bool octave_double = false;
};
struct DelayParams {
    double time_beats = 0.5;
    std::int32_t repeats = 3;
    float feedback = 0.6F;
    std::int32_t pitch_step = 0;
};
struct StepParams {
    std::vector<float> steps;
    double step_beats = 0.25;
    float gate = 0.6F;
};
struct QuantizeParams {
    double grid_beats = 0.25;
    double strength = 1.0;
    double swing = 0.0;
};
struct TransformerRule {
    bool enabled = true;
    std::int32_t pitch_lo = 0;
    std::int32_t pitch_hi = 127;
    std::int32_t vel_lo = 1;
    std::int32_t vel_hi = 127;
    std::string action = "transpose";
    double amount = 0.0;
};
struct TransformerParams {
    std::vector<TransformerRule> rules;
};

struct MidiInsert {
    bool enabled = true;
    std::variant<ArpParams, ChordParams, DelayParams, StepParams, QuantizeParams, TransformerParams> params;
};

// The most notes one insert pass gives; further notes are left out.
inline constexpr std::size_t kMaxInsertNotes = 65536;

// Semitones above the note for a chord quality (major triad for unknown
// names).
[[nodiscard]] std::span<const std::int32_t> chord_intervals(std::string_view quality) noexcept;

// Step length in beats of an arpeggiator division name (0.25 for unknown).
[[nodiscard]] double arp_division_beats(std::string_view division) noexcept;

[[nodiscard]] std::vector<InsertNote> render_arpeggiator(const ArpParams& p, std::span<const InsertNote> notes);
[[nodiscard]] std::vector<InsertNote> render_chord(const ChordParams& p, std::span<const InsertNote> notes);
[[nodiscard]] std::vector<InsertNote> render_delay(const DelayParams& p, std::span<const InsertNote> notes);
[[nodiscard]] std::vector<InsertNote> render_step(const StepParams& p, std::span<const InsertNote> notes);
[[nodiscard]] std::vector<InsertNote> render_quantize(const QuantizeParams& p, std::span<const InsertNote> notes);
[[nodiscard]] std::vector<InsertNote> render_transformer(const TransformerParams& p,
                                                         std::span<const InsertNote> notes);

// The enabled inserts of `rack` in order over `notes`.
[[nodiscard]] std::vector<InsertNote> render_midi_inserts(std::span<const MidiInsert> rack,
                                                          std::span<const InsertNote> notes);

}  // namespace kv::server
