// Breath play of a synth engine: six smoothed controller inputs (breath,
// expression, bend, modulation, two assignable controllers), a breath gate
// with hysteresis, routes that map the breath through a curve onto
// amplitude, brightness, drive, resonance, pitch and level, a monophonic
// note manager (retrigger or legato, glide), vibrato, growl and flutter.
// The router ticks once per sample inside the engine's block; its last
// outputs of the block go to every voice and scale the voice sum.
//
// Everything here runs on the audio thread and never allocates.
#pragma once

#include <array>
#include <cstdint>

namespace kv::synth {

struct HyperEngine;
struct HyperVoice;

inline constexpr std::size_t kWindPendingMax = 4;
inline constexpr std::size_t kWindHeldMax = 10;
inline constexpr std::size_t kBreathRoutesMax = 8;

// The breath inputs by index.
inline constexpr std::size_t kBreathInput = 0;
inline constexpr std::size_t kExpressionInput = 1;
inline constexpr std::size_t kBendInput = 2;
inline constexpr std::size_t kModulationInput = 3;
inline constexpr std::size_t kAssignAInput = 4;
inline constexpr std::size_t kAssignBInput = 5;

enum class WindEventKind : std::uint8_t { NoteOn = 0, LegatoChange = 1, AllNotesOff = 2, Empty = 255 };

// 64 bits: kind, two note or velocity bytes (note-on: note, velocity;
// legato change: previous note, new note), velocity, the sample of the block.
struct WindEvent {
  WindEventKind kind = WindEventKind::Empty;
  std::uint8_t a = 0;
  std::uint8_t b = 0;
  std::uint8_t velocity = 0;
  std::uint32_t sample_offset = 0;
  bool operator==(const WindEvent&) const = default;
};
static_assert(sizeof(WindEvent) == 8);

struct BreathInput {
  float current = 0.0F;
  float target = 0.0F;
  float coefficient = 0.0F;
  float sample_rate = 48000.0F;
  bool operator==(const BreathInput&) const = default;
};

struct BreathGrowl {
  float phase = 0.0F;
  float held_random = 0.0F;
  float counter = 0.0F;
  std::uint32_t state = 0x12345678U;
  float mix = 0.4F;
  float rate = 28.0F;
  float depth = 0.0F;
  float sample_rate = 48000.0F;
  bool operator==(const BreathGrowl&) const = default;
};

struct BreathFlutter {
  float phase = 0.0F;
  float rate = 18.0F;
  float depth = 0.0F;
  float sample_rate = 48000.0F;
  bool operator==(const BreathFlutter&) const = default;
};

// Destinations: 0 amplitude, 1 brightness, 2 drive, 3 resonance, 4 none,
// 5 pitch (semitones), 6 level. Curves: 0 linear, 1 exponential,
// 2 logarithmic, 3 S-curve, 4 the custom table.
struct BreathRoute {
  float amount = 0.0F;
  std::uint8_t destination = 4;
  std::uint8_t curve = 0;
  std::uint8_t enabled = 0;
  bool operator==(const BreathRoute&) const = default;
};

struct BreathRouter {
  std::array<BreathInput, 6> inputs{};
  BreathGrowl growl;
  std::array<WindEvent, kWindPendingMax> pending{};
  BreathFlutter flutter;
  std::uint64_t pending_count = 0;
  std::array<BreathRoute, kBreathRoutesMax> routes{};
  std::uint64_t route_count = 0;
  std::array<float, 128> curve_table{};
  float gate_threshold = 5.0F / 127.0F;
  float gate_hysteresis = 1.0F / 127.0F;
  float last_brightness = 0.0F;
  float last_tone = 0.0F;
  std::uint8_t gate_open = 0;
  std::uint64_t held_count = 0;
  std::array<std::uint8_t, kWindHeldMax> held{};
  std::uint8_t legato_mode = 2;  // 0 retrigger, 1 retrigger with note memory, 2 legato
  std::uint8_t note_active = 0;
  std::uint8_t note = 0;
  std::uint32_t sample_offset = 0;
  float range_low = 6.0F / 127.0F;
  float range_high = 110.0F / 127.0F;
  float bend_range = 2.0F;
  float rate_low = 3.0F;
  float rate_high = 8.0F;
  float depth_max = 1.0F;
  float rate_span = 1.0F;
  float vibrato_phase = 0.0F;
  float vibrato_rate = 5.5F;
  float vibrato_depth = 0.3F;
  float sample_rate = 48000.0F;
  float fade = 0.0F;
  float fade_step = 0.0F;
  std::uint8_t vibrato_shape = 0;  // 0 sine, 1 triangle, 2 saw
  std::uint8_t vibrato_mode = 0;
  float pitch = 60.0F;  // glide pitch in note numbers
  float pitch_target = 60.0F;
  float glide_rate = 0.0F;  // note numbers per sample
  float glide_ms = 80.0F;
  float glide_sample_rate = 48000.0F;
  std::uint8_t glide_mode = 1;  // 0 always, 1 on legato changes only, 2 never
  std::uint8_t gliding = 0;
  std::uint8_t cc_a = 80;
  std::uint8_t cc_b = 81;
  std::uint8_t wind_mode = 0;
  bool operator==(const BreathRouter&) const = default;
};

struct BreathOutputs {
  std::array<WindEvent, kWindPendingMax> events{};
  std::uint64_t event_count = 0;
  float pitch = 60.0F;    // absolute, note numbers
  float pitch_mod = 0.0F;  // semitones
  float gain = 0.0F;
  float brightness = 0.0F;
  float resonance = 0.0F;
  float drive = 0.0F;
  float level = 0.0F;
  std::uint8_t changed = 0;
  std::uint8_t gate = 0;
};

// Every default at the given rate (construction, off the audio thread).
[[nodiscard]] BreathRouter new_breath_router(float sample_rate) noexcept;

// The played state as new_breath_router left it: held and pending notes,
// gate, glide, vibrato, growl and flutter; settings and the controllers'
// values stay, their smoothing settled on them. Audio thread.
void rest_breath_router_rt(BreathRouter& r) noexcept;

// Parameter ids 500..554; other ids and values that are not finite are
// ignored, the rest clamped.
void set_hyper_wind_param_rt(BreathRouter& r, std::uint16_t id, float x) noexcept;
// Controller inputs; dropped while breath play is off.
void hyper_wind_cc_rt(BreathRouter& r, std::uint8_t cc, std::uint8_t value) noexcept;
void hyper_wind_bend_rt(BreathRouter& r, std::uint8_t msb, std::uint8_t lsb) noexcept;
void hyper_wind_aftertouch_rt(BreathRouter& r, std::uint8_t value) noexcept;

// The note manager (breath play on), velocity 0..1.
void wind_note_on_rt(BreathRouter& r, std::uint8_t note, float velocity) noexcept;
void wind_note_off_rt(BreathRouter& r, std::uint8_t note) noexcept;
void remove_wind_note(BreathRouter& r, std::uint8_t note) noexcept;

// One sample.
void tick_breath_router_rt(BreathOutputs& out, BreathRouter& r) noexcept;
// Plays the events of one tick on the engine's voices.
void apply_wind_events_rt(HyperEngine& e, const BreathOutputs& out) noexcept;
// The engine's breath pass of one block (breath play on): ticks the router
// `frames` times, plays its events, closes the voices when the gate shuts
// and keeps the last outputs in the engine.
void breath_block_rt(HyperEngine& e, std::uint64_t frames) noexcept;
// The breath values one voice gets for the block.
void write_voice_breath_rt(const HyperEngine& e, HyperVoice& v) noexcept;

}  // namespace kv::synth
