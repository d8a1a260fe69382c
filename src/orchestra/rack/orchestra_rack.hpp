// The orchestra section player: ensemble sections (three layers of
// synth-engine parameters, a seat on the stage, voice limits and a stealing
// class each) playing one shared pool of synth-engine voices, rendered a
// block at a time into the track's stereo buffer. Built whole off the audio
// thread; afterwards only the audio thread touches it, and nothing here
// allocates or frees once it is built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "synth/params/hyper_params.hpp"
#include "synth/voice/hyper_voice.hpp"
#include "synth/voice/matrix.hpp"

namespace kv::orchestra {

inline constexpr std::size_t kOrchMaxSections = 24;
inline constexpr std::size_t kOrchMaxVoices = 128;
inline constexpr std::uint64_t kOrchDefaultVoices = 64;
inline constexpr std::size_t kOrchBufferValues = 8192;  // interleaved stereo, 4096 frames
inline constexpr std::uint8_t kNoSection = 255;
inline constexpr std::size_t kOrchLayers = 3;

struct OrchSection {
  synth::MatrixSlots routes{};  // decoded from layer 0 every block
  // 0 the lead sound, 1 the section sound, 2 the full-ensemble sound.
  std::array<synth::HyperParams, kOrchLayers> layers;
  std::array<float, 8> engine_sources{};  // layer 0's 1036..1043
  std::uint64_t poly = 0;
  std::uint64_t lead_voices = 1;
  float azimuth = 0.0F;   // -1 left .. 1 right
  float distance = 0.0F;  // 0 near .. 1 far
  float gain = 1.0F;
  float bend = 0.0F;
  float slide = 0.0F;
  float pressure = 0.0F;
  std::uint8_t board = 0;  // 0 string, 1 bowed, 2 blown
  std::uint8_t instrument = 0;
  std::uint8_t standing = 0;  // stealing class 0..3; 3 keeps held voices
};

struct OrchVoice {
  synth::HyperVoice voice;
  std::uint64_t stamp = 0;  // note counter at its note-on
  std::uint8_t section = kNoSection;
  std::uint8_t layer = 0;
  bool held = false;
};

// One orchestra track's instrument as the audio engine keeps it: the rack
// itself, and the track's output buffer, strip link and render load.
struct OrchestraRack {
  std::vector<OrchSection> sections;
  std::vector<OrchVoice> voices;
  std::vector<std::array<float, 2>> pan_gains;  // per section, left and right
  std::uint64_t note_counter = 0;
  float sample_rate = 48000.0F;
  float tempo = 120.0F;
  std::uint8_t quality_level = 0;
  // One chunk of six-value frames per voice, rendered ahead of the mix.
  std::vector<float> voice_scratch;

  std::string track_id;
  std::vector<float> buffer;  // kOrchBufferValues
  std::int64_t strip = -1;
  float load = 0.0F;
  // Whether the last block prepared any voice (its buffer may hold sound).
  bool sounding = false;
  // A render's rest follows what sounded: one bit per voice that started a
  // note since its last rest, and per voice a requested rest still owes
  // (rested before it starts again, or by the blocks' share of the rest).
  // voices_rested counts the voices rested.
  std::array<std::uint64_t, kOrchMaxVoices / 64> voices_sounded{};
  std::array<std::uint64_t, kOrchMaxVoices / 64> voices_owed{};
  std::uint64_t voices_rested = 0;
};

// Seat settings of one section as a command carries them.
struct OrchSeat {
  float azimuth = 0.0F;
  float distance = 0.0F;
  float gain = 1.0F;
  std::uint8_t standing = 0;
  std::uint8_t instrument = 0;
  std::uint8_t board = 0;
  std::uint8_t poly = 0;         // 0 keeps the section's
  std::uint8_t lead_voices = 0;  // 0 keeps the section's
};

// The slot layout every orchestra voice is built with.
inline constexpr std::array<std::uint8_t, 6> kOrchSlotKinds{5, 6, 2, 3, 0, 1};
inline constexpr std::array<std::uint8_t, 6> kOrchSlotSubModels{2, 0, 0, 0, 0, 0};

// Off the audio thread (allocates). Voice count 0 gives 1 and more than 128
// gives 128; section count 0 gives 1 and more than 24 gives 24; a rate
// below 8000 Hz builds at 48000. The shared synth tables exist afterwards.
[[nodiscard]] std::unique_ptr<OrchestraRack> new_orchestra_rack(std::string track_id, float sample_rate,
                                                                std::uint64_t sections, std::uint64_t voices);

// Audio thread. Fills min(out.size() / 2, frames) frames, overwriting them.
void render_orchestra_rt(OrchestraRack& rack, std::span<float> out, std::uint64_t frames) noexcept;
// Renders into the rack's own buffer.
void render_orchestra_block_rt(OrchestraRack& rack, std::uint64_t frames) noexcept;
void orchestra_note_on_rt(OrchestraRack& rack, std::uint8_t section, std::uint8_t note, float velocity) noexcept;
void orchestra_note_off_rt(OrchestraRack& rack, std::uint8_t section, std::uint8_t note) noexcept;
// Release-all: every voice idle and unassigned, the buffer silent.
void reset_orchestra_rt(OrchestraRack& rack) noexcept;
// Release-all with the note counter restarted, the voices that sounded
// since their last rest rested and pending parameter moves settled: the
// rack renders as one freshly built with the same settings. What a command
// set (seats, parameters, the sections' bend, slide and pressure) stays as
// a stop leaves it.
void rest_orchestra_rt(OrchestraRack& rack) noexcept;
// The same rest in two parts: the request does the small part at once and
// leaves the sounded voices owed; continue rests owed voices while `budget`
// (units of synth::hyper_voice_rest_units) lasts, at least one when it is
// above 0, and says whether none is owed any more. A voice still owed is
// rested before it starts a note.
void request_orchestra_rest_rt(OrchestraRack& rack) noexcept;
bool continue_orchestra_rest_rt(OrchestraRack& rack, std::uint32_t& budget) noexcept;
// clamp(bpm, 20, 400) in single precision; NaN gives 20.
void set_orchestra_tempo_rt(OrchestraRack& rack, double bpm) noexcept;

// Section controls (audio thread); a missing section is ignored.
// The first min(count, 1431) values replace the start of every layer;
// non-finite entries keep the section's value, the rest are clamped to 0..1.
void set_orch_section_rt(OrchestraRack& rack, std::uint8_t section, std::span<const float> values) noexcept;
void set_orch_param_rt(OrchestraRack& rack, std::uint8_t section, std::uint64_t id, float value) noexcept;
void set_orch_seat_rt(OrchestraRack& rack, std::uint8_t section, const OrchSeat& seat) noexcept;
void set_orch_expression_rt(OrchestraRack& rack, std::uint8_t section, float pressure, float slide,
                            float bend) noexcept;

// Pan gains of a seat (constant power, distance halving the level at most).
[[nodiscard]] std::array<float, 2> orchestra_pan_gains(float azimuth, float distance, float gain) noexcept;
// The layer a note of a section plays with `sounding` voices already
// sounding on it.
[[nodiscard]] std::uint8_t orchestra_layer_for(std::uint64_t sounding, std::uint64_t lead_voices) noexcept;
// Whether layer `layer` takes the switch of oscillator slot `slot`.
[[nodiscard]] bool orchestra_layer_takes_slot(std::size_t layer, std::size_t slot) noexcept;

}  // namespace kv::orchestra
