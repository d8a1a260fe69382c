// The pitch followers, the bass effect and the harmonizer over stereo 128-frame blocks at
// 48 kHz. "rt_percent" is the wall time per block as a percentage of the
// block's real-time budget (128 / 48000 s = 2.667 ms) on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/bass/bass_effect.hpp"
#include "dsp/bass/bass_tap.hpp"
#include "dsp/harm/harm_telemetry.hpp"
#include "dsp/harm/harmonizer.hpp"
#include "dsp/pitch/pitch_tracking.hpp"

namespace {

// Times bass, pitch-tracking and harmonizer code with Google Benchmark, where one iteration stands
// for one 128-frame block. Each case builds its processor state and test signal before the timed
// loop, so setup stays out of the result. The audio cases walk a four-second signal in a loop, and
// both the read position and the processor state carry over between iterations. The last case runs
// the whole signal through first and times only the filling of output frames. Every case ends with
// set_counters, which needs the final iteration count and so must follow the loop.
constexpr float kRate = 48000.0F;
constexpr std::size_t kFrames = 128;

void set_counters(benchmark::State& state) {
    // The rate flag divides this value by the elapsed seconds and the invert flag flips the
    // result, leaving elapsed time over one percent of the audio time covered. A block that takes
    // 26.67 us against its 2.667 ms budget therefore reads 1.0. The formula holds only if an
    // iteration accounts for exactly kFrames frames.
    state.counters["rt_percent"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames / kRate / 100.0,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Four seconds of a bass line: a bright saw-like tone moving between four
// notes every half second, with a decay on each note.
std::vector<float> bass_line() {
    const double notes[] = {41.2, 55.0, 73.4, 98.0, 82.4, 61.7, 49.0, 110.0};
    std::vector<float> v(static_cast<std::size_t>(4.0 * kRate));
    double phase = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A note lasts 24000 samples. Sample 30000 falls in note 1 with t = 6000 / 48000 = 0.125
        // s, where the decay factor is exp(-0.25), about 0.78.
        const std::size_t note = i / static_cast<std::size_t>(0.5 * kRate);
        const double t = static_cast<double>(i % static_cast<std::size_t>(0.5 * kRate)) / kRate;
        phase += notes[note % 8] / kRate;
        // Phase counts cycles and is carried across note changes, so a new pitch starts where the
        // last one stopped. Wrapping to [0, 1) leaves the sines unchanged because h is a whole
        // number.
        phase -= std::floor(phase);
        double x = 0.0;
        for (int h = 1; h <= 6; ++h) x += std::sin(2.0 * std::numbers::pi * h * phase) / h;
        // The envelope falls to about 0.37 by the end of a note and jumps back to 1 at the next,
        // which gives the trackers a fresh attack.
        v[i] = static_cast<float>(0.3 * x * std::exp(-2.0 * t));
    }
    return v;
}

void BM_BassAllStages(benchmark::State& state) {
    kv::dsp::BassEffectState s = kv::dsp::new_bass_effect(kRate);
    kv::dsp::BassParams p;
    p.on = 1;
    p.live = 1;
    p.range = 0;
    p.sub = -6.0F;
    p.fundamental = -6.0F;
    p.drive = 0.3F;
    p.level = 1.0F;
    p.sustain = 0.5F;
    p.dyneq = 1.0F;
    p.sat = 0.5F;
    p.shape = {.attack_db = 4.0F, .sustain_db = -2.0F, .sensitivity = 0.5F, .mix = 1.0F, .on = 1};
    p.eq_on = 1;
    p.eq_hp_freq = 35.0F;
    p.eq_lo_gain = 2.0F;
    p.eq_m1_gain = -3.0F;
    p.eq_m2_gain = 2.0F;
    p.eq_hi_gain = -4.0F;
    p.comp = {.threshold_db = -24.0F, .ratio = 4.0F, .knee_db = 6.0F, .mix = 1.0F, .on = 1};
    const std::vector<float> in = bass_line();
    std::vector<float> l(kFrames), r(kFrames);
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            const float x = in[(at + i) % in.size()];
            const kv::dsp::StereoSample y = kv::dsp::process_bass_effect(s, x, x, p, kRate);
            l[i] = y.left;
            r[i] = y.right;
        }
        // The signal holds 192000 samples, exactly 1500 blocks, so the position returns to 0 after
        // 1500 iterations.
        at = (at + kFrames) % in.size();
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        // Together with the two escaped pointers, this makes the compiler treat the output buffers
        // as read, so the stores into them cannot be dropped.
        benchmark::ClobberMemory();
    }
    set_counters(state);
}
BENCHMARK(BM_BassAllStages);

void BM_YinAndSeedEstimator(benchmark::State& state) {
    kv::dsp::DecimatedAnalyzer yin = kv::dsp::new_decimated_analyzer(kRate);
    kv::dsp::SeedEstimator seed = kv::dsp::new_seed_estimator(kRate);
    const std::vector<float> in = bass_line();
    bool onset = false;
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            const float x = in[(at + i) % in.size()];
            kv::dsp::track_pitch_yin(yin, x, 0, kRate, true, onset);
            // The tracker runs first, so the seed estimator gets a hint from this same sample. An
            // unvoiced or low-confidence reading passes 0 instead of a median.
            const float hint = kv::dsp::yin_voiced(yin) && kv::dsp::yin_confidence(yin) >= 0.55F
                                   ? kv::dsp::yin_median(yin)
                                   : 0.0F;
            kv::dsp::seed_pitch_estimate(seed, x, 0, kRate, hint);
            // Closes the loop between the two: an onset found here reaches the tracker on the next
            // sample, one sample late.
            onset = seed.onset != 0;
        }
        at = (at + kFrames) % in.size();
        benchmark::DoNotOptimize(seed.pitch);
    }
    set_counters(state);
}
BENCHMARK(BM_YinAndSeedEstimator);

// A sung-like line: a harmonic tone with vibrato around 220 Hz.
std::vector<float> voice_line() {
    std::vector<float> v(static_cast<std::size_t>(4.0 * kRate));
    double phase = 0.0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // Vibrato swings 0.3 semitone either way five times a second, roughly 216.2 to 223.8 Hz.
        // The changing frequency is summed into the phase, which keeps the waveform continuous.
        phase += 220.0 * std::exp2(0.3 / 12.0 * std::sin(2.0 * std::numbers::pi * 5.0 * t)) / kRate;
        phase -= std::floor(phase);
        double x = 0.0;
        for (int h = 1; h <= 8; ++h) x += std::sin(2.0 * std::numbers::pi * h * phase) / (h * h);
        v[i] = static_cast<float>(0.3 * x);
    }
    return v;
}

void run_harmonizer(benchmark::State& state, kv::dsp::Harmonizer& h) {
    const std::vector<float> in = voice_line();
    std::vector<float> l(kFrames), r(kFrames);
    std::size_t at = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < kFrames; ++i) {
            const float x = in[(at + i) % in.size()];
            const kv::dsp::StereoSample y = kv::dsp::process_harm_sample(h, x, x, nullptr);
            l[i] = y.left;
            r[i] = y.right;
        }
        at = (at + kFrames) % in.size();
        benchmark::DoNotOptimize(l.data());
        benchmark::DoNotOptimize(r.data());
        benchmark::ClobberMemory();
    }
    set_counters(state);
}

void BM_HarmonizerEightVoicesFormantVocoder32(benchmark::State& state) {
    namespace hs = kv::dsp::harm_setting;
    kv::dsp::Harmonizer h = kv::dsp::new_harmonizer(kRate);
    h.settings[hs::enabled] = 1.0F;
    h.settings[hs::key_source] = 0.0F;
    h.settings[hs::formant] = 1.0F;
    h.settings[hs::voc_on] = 1.0F;
    h.settings[hs::voc_mode] = static_cast<float>(state.range(0));
    h.settings[hs::voc_bands] = 32.0F;
    for (std::size_t v = 0; v < kv::dsp::kHarmVoices; ++v) {
        // Settings form one flat array, with each voice's block starting kHarmVoiceSettings after
        // the previous one. The names indexed through s are offsets within that block.
        float* s = h.settings.data() + hs::voices + v * kv::dsp::kHarmVoiceSettings;
        // Spreads the voices one step apart: voice 0 gets -4 and voice 4 gets 0.
        s[hs::amount] = static_cast<float>(v) - 4.0F;
        s[hs::level] = -6.0F;
        s[hs::lfo_depth] = 0.3F;
        s[hs::lfo_rate] = 5.0F;
    }
    run_harmonizer(state, h);
}
// Argument: vocoder mode (0 bands, 1 LPC).
BENCHMARK(BM_HarmonizerEightVoicesFormantVocoder32)->Arg(0)->Arg(1);

void BM_HarmonizerOneVoiceNoFormant(benchmark::State& state) {
    namespace hs = kv::dsp::harm_setting;
    kv::dsp::Harmonizer h = kv::dsp::new_harmonizer(kRate);
    h.settings[hs::enabled] = 1.0F;
    h.settings[hs::key_source] = 0.0F;
    h.settings[hs::formant] = 0.0F;
    run_harmonizer(state, h);
}
BENCHMARK(BM_HarmonizerOneVoiceNoFormant);

// What the block's tap walk adds for a track with both taps: one bass frame
// and one harmonizer frame filled from states that have run for a while.
void BM_FillBassAndHarmonizerFrames(benchmark::State& state) {
    kv::dsp::BassEffectState bass = kv::dsp::new_bass_effect(kRate);
    kv::dsp::Harmonizer harm = kv::dsp::new_harmonizer(kRate);
    harm.settings[kv::dsp::harm_setting::enabled] = 1.0F;
    kv::dsp::BassParams p;
    p.on = 1;
    const std::vector<float> line = bass_line();
    for (float x : line) {
        (void)kv::dsp::process_bass_effect(bass, x, x, p, kRate);
        (void)kv::dsp::process_harm_sample(harm, x, x, nullptr);
    }
    std::vector<float> bass_frame(kv::dsp::kBassTapValues);
    std::vector<float> harm_frame(kv::dsp::kHarmTelemetryValues);
    for (auto _ : state) {
        kv::dsp::bass_tap_values(bass, bass_frame);
        kv::dsp::harm_telemetry(harm, harm_frame);
        benchmark::DoNotOptimize(bass_frame.data());
        benchmark::DoNotOptimize(harm_frame.data());
        benchmark::ClobberMemory();
    }
    // Reads as the share of a block's budget when both frames are filled once per block, although
    // no audio is processed in the loop.
    set_counters(state);
}
BENCHMARK(BM_FillBassAndHarmonizerFrames);

}  // namespace
