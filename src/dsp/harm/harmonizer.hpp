// The harmonizer: follows the pitch of a monophonic input and adds up to
// eight pitch-shifted voices whose notes come from a key (its settings' key,
// a beat-indexed HarmonyMap or the MIDI notes held on its track), plus a
// tuned copy of the input that can replace the dry signal, formant
// preservation by linear prediction and a vocoder.
//
// Each voice reads a shared residual ring with its own head that moves at
// the voice's playback ratio and jumps by whole pitch periods, crossfaded,
// to stay about two periods behind the input.
//
// Built off the audio thread (rings allocate); run per stereo sample on the
// thread rendering its chain or pedal, allocation-free.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/analysis/filter_banks.hpp"
#include "dsp/harm/harmony_map.hpp"
#include "dsp/harm/lpc.hpp"
#include "dsp/harm/vocoder.hpp"
#include "dsp/pitch/pitch_tracking.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::core {
struct FxParams;
}

namespace kv::dsp {

inline constexpr std::size_t kHarmSettings = 113;
inline constexpr std::size_t kHarmVoices = 8;
inline constexpr std::size_t kHarmVoiceSettings = 11;
inline constexpr std::size_t kHarmRing = 16384;
inline constexpr std::size_t kHarmVizRing = 128;
inline constexpr std::size_t kHarmVizStep = 512;

// Indices into HarmonizerSettings.
namespace harm_setting {
inline constexpr std::size_t enabled = 0, mix = 1, dry = 2, key_source = 3, root = 4, scale_mask = 5, range = 6,
                             glide = 7, duck = 8, hyst = 9, voices = 10, voc_on = 98, voc_mode = 99, voc_level = 100,
                             voc_carrier = 101, voc_note = 102, voc_bands = 103, voc_shift = 104, voc_sib = 105,
                             voc_att = 106, voc_rel = 107, formant = 108, output = 109, ceiling = 110, snap = 111,
                             tune = 112;
// Offsets inside one voice's eleven values.
inline constexpr std::size_t kind = 0, amount = 1, level = 2, pan = 3, detune = 4, delay = 5, attack = 6, release = 7,
                             lfo_rate = 8, lfo_depth = 9, lfo_target = 10;
}  // namespace harm_setting

using HarmonizerSettings = std::array<float, kHarmSettings>;

struct HarmonizerVoice {
    double read_pos = 0.0;
    double fade_pos = 0.0;
    float fade_left = 0.0F;
    float fade_len = 1.0F;
    float ratio = 1.0F;
    float ratio_target = 1.0F;
    float ratio_coef = 1.0F;
    float amp = 0.0F;
    float amp_target = 0.0F;
    float amp_coef = 1.0F;
    float pan = 0.0F;
    float delay = 0.0F;
    float gate = 0.0F;
    float duck_coef = 1.0F;
    float attack_coef = 1.0F;
    float release_coef = 1.0F;
    float lfo_phase = 0.0F;
    float lfo_step = 0.0F;
    float lfo_depth = 0.0F;
    float latency = 0.0F;
    std::uint8_t lfo_target = 0;
    bool started = false;
};

// What set_harm_voice aims a voice at.
struct HarmVoiceTargets {
    float ratio = 1.0F;
    float glide_ms = 0.0F;
    float duck_ms = 1.0F;
    float delay_ms = 0.0F;
    float amplitude = 0.0F;
    float pan = 0.0F;
    float attack_ms = 0.0F;
    float release_ms = 0.0F;
    float lfo_rate = 0.0F;
    float lfo_depth = 0.0F;
    std::uint8_t lfo_target = 0;
};

struct HarmonizerViz {
    std::array<std::array<float, kHarmVizRing>, kHarmVoices> voice_notes{};
    std::array<float, kHarmVizRing> input_notes{};
    std::array<float, kHarmVizRing> confidences{};
    std::array<float, kHarmVizRing> peaks{};
    std::uint32_t write = 0;
    std::uint32_t counter = 0;
    float running_peak = 0.0F;
};

struct Harmonizer {
    DecimatedAnalyzer tracker;
    SeedEstimator estimator{};
    std::uint8_t range = 2;
    std::uint8_t previous_onset = 0;
    float pending = 0.0F;
    std::uint32_t pending_count = 0;
    double beat = 0.0;
    std::array<HarmonizerVoice, kHarmVoices> voices{};
    HarmonizerVoice tuned{};
    HeldNotes held_midi{};
    std::array<float, kHarmVoices> voice_notes{};
    std::array<float, kHarmVoices> glided{};
    std::vector<float> ring;  // 16384
    std::uint64_t write_count = 0;
    LpcAnalyzer formant;
    Reflections kappa{};
    LatticeState whitening{};
    std::array<LatticeState, 3> synthesis{};  // voice left, voice right, tuned
    HarmonizerVocoder vocoder;
    HarmonizerViz viz{};
    HarmonizerSettings settings{};
    std::int32_t held = 60;
    bool held_valid = false;
    float live = 0.0F;
    std::uint16_t scale = 0x0AB5;
    std::uint16_t chord = 0x0091;
    std::uint8_t root = 0;
    bool map_active = false;
    float map_beat = 0.0F;
    float vocoder_level = 0.0F;
    float tune = 0.0F;
    float snap = 1.0F;
    float output_target = 1.0F;
    float output_gain = 1.0F;
    float formant_target = 0.0F;
    float formant_amount = 0.0F;
    float input_peak = 0.0F;
    float output_peak = 0.0F;
    float sample_rate = 48000.0F;
    std::uint32_t control_counter = 0;
    bool ceiling_on = false;
};

// The settings a new harmonizer starts with.
[[nodiscard]] HarmonizerSettings default_harmonizer_settings() noexcept;

// Builds every part for `rate` and runs one control update without a map.
// Allocates.
[[nodiscard]] Harmonizer new_harmonizer(float rate);

// Copies the "harm.*" keys into the settings, each only when finite; index 0
// is 1 while "harm.on" is set. Allocates nothing.
void write_harm_settings(HarmonizerSettings& settings, const core::FxParams& params) noexcept;

// The harmonizer exactly as new_harmonizer builds it at its rate, in its own
// buffers, with the built settings and the build's control update (the
// owner writes its settings again); the MIDI keys held by commands stay.
// Allocates nothing.
void rest_harmonizer(Harmonizer& h) noexcept;

// The reset of a harmonizer switched on again: trackers, held note and MIDI
// notes, voices (ratio at its target, pan and delay kept), ring, formant
// analysis and filters, capture, voice notes, peaks and control counter. The
// vocoder and the glided targets stay. Allocates nothing.
void reset_harmonizer(Harmonizer& h) noexcept;

// One stereo sample; `map` may be null (the settings' key).
[[nodiscard]] StereoSample process_harm_sample(Harmonizer& h, float left, float right, const HarmonyMap* map) noexcept;

// The control update (every 64 samples).
void update_harmonizer_control(Harmonizer& h, const HarmonyMap* map) noexcept;

void set_harm_voice(HarmonizerVoice& v, const HarmVoiceTargets& t, float rate) noexcept;

[[nodiscard]] StereoSample render_harm_voice(HarmonizerVoice& v, const std::vector<float>& ring, std::uint64_t count,
                                             float period, float confidence) noexcept;

// Catmull-Rom read of the ring at absolute position p; 0 outside the last
// 16382 written samples.
[[nodiscard]] float read_harm_ring(const std::vector<float>& ring, std::uint64_t count, double p) noexcept;

void capture_harm_viz(HarmonizerViz& c, float note, float confidence, float x,
                      const std::array<float, kHarmVoices>& voice_notes) noexcept;

// The target note of a kind-1 or kind-2 voice: `held` moved to the nearest
// note in `mask`, then |amount| mask notes up or down. Chromatic when the
// mask is 0 or 4095.
[[nodiscard]] std::int32_t harm_scale_note(std::int32_t held, std::int32_t amount, std::uint16_t mask) noexcept;

// The jump guard: the YIN candidate `c` (Hz, 0 for none) against the
// estimator's pitch `p`; a jump of more than six semitones passes only once
// it has held within a semitone for 64 ms. Returns the candidate to use.
[[nodiscard]] float harm_jump_guard(Harmonizer& h, float c, float p) noexcept;

// The soft ceiling above 0.966.
[[nodiscard]] float harm_ceiling(float y) noexcept;

// The row of `map` in force at `beat` (the map must have rows).
[[nodiscard]] std::size_t harmony_row_at(const HarmonyMap& map, double beat) noexcept;

}  // namespace kv::dsp
