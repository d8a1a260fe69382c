// The synth-engine instrument of one track: 16 voices driven by the flat
// parameter space, the note queue and voice modes, the output stage with
// return and master strips, limiter and soft clip, and the statistics of the
// last block. Built whole off the audio thread; afterwards only the thread
// that renders it touches it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "synth/engine/breath_router.hpp"
#include "synth/engine/sequencer.hpp"
#include "synth/params/hyper_params.hpp"
#include "synth/rack/effect_rack.hpp"
#include "synth/voice/hyper_voice.hpp"

namespace kv::synth {

inline constexpr std::size_t kHyperVoices = 16;
inline constexpr std::size_t kHyperEventsMax = 128;
inline constexpr std::size_t kHyperOutputValues = 8192;  // interleaved stereo, 4096 frames
inline constexpr std::size_t kHyperScratchMaxFrames = 4096;

struct HyperNoteEvent {
  std::uint8_t kind = 0;  // 0 note-on, 1 note-off
  std::uint8_t note = 0;
  float velocity = 0.0F;
};

struct SampleSlot {
  std::shared_ptr<const std::vector<float>> samples;
  std::uint64_t sample_count = 0;
  std::shared_ptr<const GrainSource> grain_source;
  std::uint64_t frame_count = 0;
  // The imported wavetable built from the sample: kept here so that no
  // oscillator's release on the audio thread is ever the last one.
  std::shared_ptr<const WavetableSet> wavetable;
};

struct HyperStats {
  std::array<float, 8> envelope_positions{};
  std::array<float, 8> fx_wet{};
  std::array<float, 8> fx_thru{};
  std::array<float, 8> channel_peaks{};
  float return_level = 0.0F;
  float peak = 0.0F;
  float peak_l = 0.0F;
  float peak_r = 0.0F;
  std::array<float, 17> mod_sources{};
  float vca = 0.0F;
  float limiter_min_gain = 1.0F;
  float bend = 0.0F;
  float pressure = 0.0F;
  float slide = 0.0F;
  std::array<float, 3> lfo_phases{};
  std::int32_t step = -1;
  std::uint16_t work = 0;
  std::uint8_t voices = 0;
};

struct AppliedConfig {
  std::array<std::uint8_t, 6> kinds{255, 255, 255, 255, 255, 255};
  std::array<std::uint8_t, 6> sub_models{};
  std::array<std::uint64_t, 6> unison_counts{};
  std::array<std::uint8_t, 6> slot_on{};
  bool space = false;
  bool operator==(const AppliedConfig&) const = default;
};

// The pool the render may hand voices to: runs item(arg, i) for i in
// 0..count−1 on its workers and the calling thread, returning when all are
// done. Real-time safe.
struct VoicePool {
  void* pool = nullptr;
  void (*run)(void* pool, std::size_t count, void (*item)(void* arg, std::size_t index) noexcept,
              void* arg) noexcept = nullptr;
};

struct HyperEngine {
  std::vector<float> voice_scratch;
  AppliedConfig applied_config;
  std::array<HyperVoice, kHyperVoices> voices;
  HyperParams params;
  std::array<SampleSlot, kOscSlots> sample_slots;
  std::array<std::uint8_t, 16> held_notes{};
  std::uint64_t held_count = 0;
  double tempo_bpm = 120.0;
  std::array<float, 8> macro_values{};
  MatrixSlots matrix_slots{};
  ModOffsets engine_offsets;
  EffectRack rack;
  float sample_rate = 48000.0F;
  std::int32_t step_index = -1;
  std::array<float, 2> step_values{0.5F, 0.5F};
  StepSequencer sequencer;
  HyperStats stats;
  float limiter_envelope = 0.0F;
  float limiter_gain = 1.0F;
  float limiter_decay = 0.0F;
  float limiter_attack = 1.0F;
  float limiter_release = 1.0F;
  std::array<float, 3> expression{};  // pressure, slide, bend
  std::uint8_t structure_dirty = 1;
  std::uint8_t pattern_suppressed = 0;
  std::uint8_t quality_level = 0;
  std::string track_id;
  std::vector<float> output;  // kHyperOutputValues
  std::array<HyperNoteEvent, kHyperEventsMax> pending_events{};
  std::uint64_t pending_count = 0;
  std::uint64_t events_dropped = 0;  // refused by a full queue, for the statistics
  std::int64_t strip_index = -1;
  float cpu_load = 0.0F;
  // Breath play: the router, its last outputs of the block, the gate they
  // left and the gain the voice sum ended the last block at.
  BreathRouter breath_router;
  BreathOutputs breath_out;
  std::uint8_t wind_gate = 0;
  float breath_level = 0.0F;
  // A render's rest follows what sounded: the voices that started a note
  // since their last rest, those a requested rest still owes (each rested
  // before it starts again, or by the blocks' share of the rest), whether
  // the engine's own render ran past silence since, and whether its rack
  // still owes its rest. voices_rested counts the voices rested.
  std::uint16_t voices_sounded = 0;
  std::uint16_t voices_owed = 0;
  std::uint8_t engine_sounded = 0;
  std::uint8_t rack_owed = 0;
  std::uint64_t voices_rested = 0;
};

struct HyperBuild {
  std::unique_ptr<HyperEngine> engine;
  std::vector<std::string> warnings;  // WARN lines for the caller's log
};

// sample_rate below 8000 builds at 8000; max_block sizes the voice scratch
// (at most 4096 frames; a larger block renders its voices serially).
[[nodiscard]] HyperBuild new_hyper_engine(std::string track_id, float sample_rate, std::uint64_t max_block,
                                          std::span<const float> document);
// The sample goes to slot min(slot, 5): an imported wavetable for wavetable
// oscillators, a grain source otherwise kept for granular ones.
[[nodiscard]] HyperBuild new_hyper_engine_with_sample(std::string track_id, float sample_rate,
                                                      std::uint64_t max_block, std::span<const float> document,
                                                      std::uint64_t slot, std::span<const float> samples);
// Frame count of an imported sample of `length` samples.
[[nodiscard]] std::uint64_t sample_frame_count(std::uint64_t length) noexcept;

// Audio thread.
void set_hyper_param_rt(HyperEngine& e, std::uint64_t index, float value) noexcept;
void set_hyper_expression_rt(HyperEngine& e, float pressure, float slide, float bend) noexcept;
// False when the queue is full (the event is dropped).
bool queue_hyper_note_rt(HyperEngine& e, std::uint8_t kind, std::uint8_t note, float velocity) noexcept;
void hyper_engine_note_on_rt(HyperEngine& e, std::uint8_t note, float velocity) noexcept;
void release_all_hyper_rt(HyperEngine& e) noexcept;
// Release-all, then the queued notes dropped, pending parameter moves
// settled, the voices and the effect rack rested: the engine renders as
// one freshly built with the same parameters and then stopped, its step
// pattern held off until a note (a render's start). What a command set
// stays as a stop leaves it (expression and breath controllers included).
// Only the voices that sounded since their last rest, and the rack only
// when the engine ran past silence, are rested.
void rest_hyper_engine_rt(HyperEngine& e) noexcept;
// The same rest in two parts. The request does the small part at once and
// leaves the voices and the rack owed; continue rests owed items while
// `budget` (units of hyper_voice_rest_units) lasts, at least one item when
// it is above 0, and says whether nothing is owed any more. A voice still
// owed is rested before it starts a note, the rack before the engine
// renders past silence, so the engine sounds the same whenever the owed
// work is done.
void request_hyper_engine_rest_rt(HyperEngine& e) noexcept;
bool continue_hyper_engine_rest_rt(HyperEngine& e, std::uint32_t& budget) noexcept;
// What resting the rack costs, in the same units (its delay, reverb,
// chorus and space lines).
inline constexpr std::uint32_t kRackRestUnits = 40;
// Renders frames = samples / 2 into out (interleaved), playing `events`.
void render_hyper_engine_rt(HyperEngine& e, std::span<float> out, std::uint64_t samples,
                            std::span<const HyperNoteEvent> events, const VoicePool* pool) noexcept;
// Renders the engine's own queue into its own output buffer and empties the
// queue.
void render_hyper_block_rt(HyperEngine& e, std::uint64_t frames, const VoicePool* pool) noexcept;

// Voice choice and start (exposed for tests of the voice modes).
[[nodiscard]] std::size_t choose_hyper_voice(const HyperEngine& e) noexcept;
void start_hyper_voice(HyperEngine& e, std::size_t index, std::uint8_t note, float velocity) noexcept;
[[nodiscard]] std::size_t hyper_polyphony(const HyperEngine& e) noexcept;

}  // namespace kv::synth
