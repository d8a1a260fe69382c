// The engine's tempo-synced note generator: four arpeggiator modes over the
// held notes (up, down, up-down, chord) and an eight-lane, sixteen-step
// drum-style pattern, with swing, ratchets and step probability. It runs once
// per block inside the engine's render, so steps start on block boundaries,
// and hands every voice the current step's two values through the
// expression pad.
#pragma once

#include <array>
#include <cstdint>

#include "synth/params/hyper_params.hpp"
#include "synth/voice/hyper_voice.hpp"

namespace kv::synth {

struct HyperEngine;

inline constexpr std::size_t kSeqLaneFirstParam = 1044;  // 1044 + 16·lane + step
inline constexpr std::size_t kSeqProbabilityParam = 1172;
inline constexpr std::size_t kSeqRatchetParam = 1188;
inline constexpr std::size_t kSeqValueAParam = 1204;
inline constexpr std::size_t kSeqValueBParam = 1220;
inline constexpr std::size_t kSeqModeParam = 1236;
inline constexpr std::size_t kSeqOnParam = 1237;
inline constexpr std::size_t kSeqSwingParam = 1238;
inline constexpr std::size_t kSeqRateParam = 1239;
inline constexpr std::size_t kSeqGateParam = 1240;
inline constexpr std::size_t kSeqOctavesParam = 1241;
inline constexpr std::size_t kSeqStepCountParam = 1242;

// Sequencer modes as `sequencer_mode` reports them.
enum class SeqMode : std::uint8_t { Off = 0, Up = 1, Down = 2, UpDown = 3, Chord = 4, Pattern = 5 };

struct StepSequencer {
  std::array<std::uint8_t, 16> sounding_notes{};  // started by the sequencer, not yet released
  std::uint64_t sounding_count = 0;
  double time_to_step = 0.0;      // samples until the next step
  double gate_time = 0.0;         // samples until the sounding notes are released
  double ratchet_time = 0.0;      // samples until the next ratchet repeat
  double ratchet_interval = 0.0;  // samples between repeats of the current step
  std::array<std::uint8_t, 16> step_notes{};
  std::uint64_t step_note_count = 0;
  std::uint64_t step_counter = 0;  // steps started since construction
  std::uint64_t arp_position = 0;
  std::uint8_t ratchets_left = 0;
  std::int8_t arp_direction = 1;
};

// The mode in effect (0..5): the chosen mode; when that is 0, the pattern (5)
// if the sequencer is on and any lane gate is set, else off.
[[nodiscard]] SeqMode sequencer_mode(const HyperParams& params, bool suppressed) noexcept;
// Length in samples of step `step` (swing lengthens even steps and shortens
// odd ones by the same amount).
[[nodiscard]] double sequencer_step_interval(const HyperParams& params, double sample_rate, double tempo_bpm,
                                             std::int32_t step) noexcept;
// True when step counter `counter` passes the step's probability `p`.
[[nodiscard]] bool sequencer_step_passes(std::uint64_t counter, float p) noexcept;
// Strikes of a step for ratchet value x: 1..4.
[[nodiscard]] std::uint32_t sequencer_ratchet_count(float x) noexcept;

// Audio thread. One block of the sequencer, after the note events: starts,
// repeats and releases step notes, and returns the pad the voices get.
ExpressionPad run_sequencer_block_rt(HyperEngine& e, std::uint64_t frames) noexcept;
// Releases every active voice playing a sounding step note; empties the list.
void release_step_notes_rt(HyperEngine& e) noexcept;
// Starts the current step's notes and sets the gate time.
void play_step_notes_rt(HyperEngine& e) noexcept;
// Release-all: lists, ratchets and timers cleared; the voices are reset by
// the caller, so nothing is released here.
void clear_sequencer_rt(HyperEngine& e) noexcept;

}  // namespace kv::synth
