// One block of a synth engine: smoothing, note events through the voice
// modes, the per-block modulation, the voices (on the pool when several
// sound) and the output stage with its limiter and soft clip.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {

namespace {

// Turns one block of note events and smoothed parameters into interleaved stereo. The render entry
// point first settles events, breath, sequencer and matrix, then updates the active voices,
// renders them into scratch memory and sums them sample by sample through the rack, limiter and
// clip. The order matters, since voices read what the earlier steps left in the engine. Some state
// crosses blocks: the breath level, the limiter's envelope and gain, and the statistics, whose
// modulation sources feed the next block's matrix pass.
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;

// Held means active with the first envelope in stages 1 to 4. A voice still sounding in another
// stage fails this, so a note-off does not pick it for a fallback to another held note.
bool holding(const HyperVoice& v) noexcept {
  return v.active != 0 && v.envelopes[0].stage >= 1 && v.envelopes[0].stage <= 4;
}

// Compacts the list in place and keeps its order, which note_off relies on when it returns to the
// last entry. With 60, 64, 60 held, removing 60 leaves 64, 60 when first_only is set and just 64
// otherwise.
void remove_held(HyperEngine& e, std::uint8_t note, bool first_only) noexcept {
  std::uint64_t kept = 0;
  bool removed = false;
  for (std::uint64_t i = 0; i < e.held_count; ++i) {
    if (e.held_notes[i] == note && !(first_only && removed)) {
      removed = true;
      continue;
    }
    e.held_notes[kept++] = e.held_notes[i];
  }
  e.held_count = kept;
}

// In mode 2 one note-off ends one voice. In the other modes the key leaves the held list
// completely, then its voices either move to the last key still held or are released.
void note_off(HyperEngine& e, std::uint8_t note) noexcept {
  const std::uint32_t mode = read_stepped(e.params.values[1028], 4);
  if (mode == 2) {
    remove_held(e, note, true);
    std::size_t best = kHyperVoices;
    for (std::size_t i = 0; i < kHyperVoices; ++i) {
      const HyperVoice& v = e.voices[i];
      if (!holding(v) || v.note != note) continue;
      // The largest age wins, and on a tie the higher voice index, so stacked voices of one note
      // are let go one note-off at a time.
      if (best == kHyperVoices || v.age >= e.voices[best].age) best = i;
    }
    if (best != kHyperVoices) hyper_voice_release(e.voices[best]);
    return;
  }
  // This must come before the fallback below, or the key just lifted could be chosen as the note
  // to return to.
  remove_held(e, note, false);
  const bool legato = e.params.values[1029] > 0.5F;
  if (e.held_count > 0 && (legato || hyper_polyphony(e) == 1)) {
    const std::uint8_t h = e.held_notes[e.held_count - 1];
    VoiceStartMode g = VoiceStartMode::Restart;
    if (legato) {
      g = VoiceStartMode::Legato;
    } else {
      // One of these values above zero is enough to turn the restart into a glide.
      for (std::size_t i : {1025, 8, 129, 250, 371, 492, 613}) {
        if (e.params.values[i] > 0.0F) g = VoiceStartMode::Glide;
      }
    }
    bool restarted = false;
    for (HyperVoice& v : e.voices) {
      if (holding(v) && v.note == note) {
        // The voice keeps its own velocity, as the held list stores only note numbers.
        hyper_voice_note_on(v, h, v.velocity, e.params, g);
        restarted = true;
      }
    }
    // If no held voice took the fallback note, control drops to the plain release below.
    if (restarted) return;
  }
  for (HyperVoice& v : e.voices) {
    if (v.active != 0 && v.note == note) hyper_voice_release(v);
  }
}

// Maps dense row numbers to voice indices, so the pool is given only active voices. It lives on
// the render call's stack and borrows the engine, so it must not be used after that call returns.
struct RowJob {
  HyperEngine* engine;
  std::array<std::size_t, kHyperVoices> voice{};
  std::size_t rows = 0;
  std::uint64_t frames = 0;
};

void render_voice_row(void* arg, std::size_t row) noexcept {
  auto& job = *static_cast<RowJob*>(arg);
  if (row >= job.rows) return;
  const std::size_t vi = job.voice[row];
  HyperVoice& v = job.engine->voices[vi];
  // The scratch offset comes from the voice index, not the row, so rows write to separate
  // stretches. With 128 frames, voice 3 starts at 3 * 128 * 6 = 2304 floats.
  render_hyper_voice_block(v, job.engine->voice_scratch.data() + vi * job.frames * 6,
                           static_cast<std::size_t>(job.frames));
}

// Also puts the limiter back to rest, so the next sounding block starts without leftover gain
// reduction. A minimum gain of 1 reads as no limiting.
void silent_stats(HyperEngine& e, const ExpressionPad& pad) noexcept {
  e.limiter_envelope = 0.0F;
  e.limiter_gain = 1.0F;
  e.stats = HyperStats{};
  e.stats.limiter_min_gain = 1.0F;
  e.stats.bend = e.expression[2];
  e.stats.pressure = e.expression[0];
  e.stats.slide = e.expression[1];
  e.stats.step = pad.flag != 0 ? e.step_index : -1;
}

}  // namespace

// The output holds left and right samples in turn. With an odd count the last sample belongs to no
// frame and stays zero: 257 samples give 128 frames.
void render_hyper_engine_rt(HyperEngine& e, std::span<float> out, std::uint64_t samples,
                            std::span<const HyperNoteEvent> events, const VoicePool* pool) noexcept {
  samples = std::min<std::uint64_t>(samples, out.size());
  const std::uint64_t frames = samples / 2;
  // Clearing first lets the early returns below leave plain silence.
  std::fill_n(out.begin(), samples, 0.0F);
  // Smoothing runs before the events so that notes started in this block read its parameter
  // values.
  smooth_hyper_params_rt(e.params, frames, e.sample_rate);
  // 2. events; breath play takes them through its note manager
  const bool wind = e.breath_router.wind_mode != 0;
  for (const HyperNoteEvent& ev : events) {
    if (wind) {
      if (ev.kind == 0) wind_note_on_rt(e.breath_router, ev.note, ev.velocity);
      else wind_note_off_rt(e.breath_router, ev.note);
    } else if (ev.kind == 0) {
      hyper_engine_note_on_rt(e, ev.note, ev.velocity);
    } else {
      note_off(e, ev.note);
    }
  }
  // 3. breath router
  if (e.breath_router.wind_mode != 0) {
    // Runs after the events, because the note manager only queues them and this pass plays them on
    // the voices.
    breath_block_rt(e, frames);
  } else {
    e.wind_gate = 0;
    // A later switch to breath play then ramps up from zero, not from an old level.
    e.breath_level = 0.0F;
  }
  // 4. arpeggiator and step sequencer
  const ExpressionPad pad = run_sequencer_block_rt(e, frames);
  // 5. activity
  bool any = pad.flag != 0;
  for (const HyperVoice& v : e.voices) any = any || v.active != 0;
  const auto rack_awake = [&] { return e.rack.active && !e.rack.asleep; };
  // An effect tail or a limiter envelope not yet decayed keeps the block running without voices.
  // Smoothing, events and the sequencer have already run by now, so they advance in silence too.
  if (!any && !rack_awake() && e.limiter_envelope < 1e-4F) {
    silent_stats(e, pad);
    return;
  }
  // Past silence: a rack the last rest still owes is rested before it runs.
  if (e.rack_owed != 0) {
    rest_effect_rack_rt(e.rack);
    e.rack_owed = 0;
  }
  e.engine_sounded = 1;
  decode_matrix_slots(e.params, e.matrix_slots);
  for (std::size_t m = 0; m < 8; ++m) e.macro_values[m] = e.params.values[1036 + m];
  {
    MatrixSources record{};
    for (std::size_t m = 0; m < 8; ++m) record[m] = e.macro_values[m];
    for (std::uint8_t code = 1; code <= 17; ++code) {
      const int pos = matrix_source_position(code);
      // These values were stored at the end of the last block, so sources taken from a voice reach
      // the engine's offsets one block late. Codes without a position in the record are skipped.
      if (pos >= 0) record[static_cast<std::size_t>(pos)] = e.stats.mod_sources[code - 1u];
    }
    apply_matrix(e.engine_offsets, e.matrix_slots, record);
  }
  // Needs the offsets just computed, and must precede the flags read from the rack for the voices.
  update_effect_rack_rt(e.rack, e.params.values, e.engine_offsets.offsets);
  const auto [rack_slot_enabled, rack_send] = rack_voice_flags(e.rack);
  // 6. voice update
  VoiceBlockInputs in;
  in.engine_sources = &e.macro_values;
  in.routes = &e.matrix_slots;
  in.split_enabled = rack_slot_enabled;
  in.bus3_enabled = rack_send;
  in.quality_level = e.quality_level;
  in.tempo_bpm = static_cast<float>(e.tempo_bpm);
  in.pad = &pad;
  in.block_len = frames;
  RowJob job{&e};
  job.frames = frames;
  for (std::size_t i = 0; i < kHyperVoices; ++i) {
    HyperVoice& v = e.voices[i];
    if (v.active == 0) continue;
    v.expression = e.expression;
    if (e.breath_router.wind_mode != 0) write_voice_breath_rt(e, v);
    else v.breath = {};
    update_voice_modulation(v, e.params, in);
    job.voice[job.rows++] = i;
  }
  // 7. breath gain ramp over the block
  const bool breath_ramp = e.breath_router.wind_mode != 0;
  float breath_gain = e.breath_level;
  float breath_step = 0.0F;
  if (breath_ramp) {
    // Spreads the gain change evenly over the block to avoid a step. From 0.2 to 0.8 in 4 frames
    // the step is 0.15, giving 0.35, 0.5, 0.65 and 0.8. An empty block would divide by zero.
    if (frames > 0) breath_step = (e.breath_out.gain - e.breath_level) / static_cast<float>(frames);
    e.breath_level = e.breath_out.gain;
  }
  // Tested again because a set pad flag passes the first check even when no voice is active.
  if (job.rows == 0 && !rack_awake() && e.limiter_envelope < 1e-4F) {
    silent_stats(e, pad);
    return;
  }
  // Output stage constants.
  const std::uint32_t rack_mode = read_stepped(e.params.values[kRackModeParam], 3);
  // A value of 0.7 is unity gain, and the switch mutes the rack's return. The factor 1.4142135
  // offsets the equal-power pan, so both sides get 1 at the centre.
  const float level_r = read_stepped(e.params.values[1016], 2) == 1 ? 0.0F : e.params.values[1012] / 0.7F;
  const float theta_r = std::clamp(e.params.values[1013], 0.0F, 1.0F) * kHalfPi;
  const float gL = std::cos(theta_r) * level_r * 1.4142135F;
  const float gR = std::sin(theta_r) * level_r * 1.4142135F;
  const float d = read_stepped(e.params.values[1017], 2) == 1 ? 0.0F : 1.0F;
  // Covers 48 dB around the middle: 0.5 is 0 dB, 0 is -24 dB and 1 is +24 dB, about 15.8 times.
  const float G = std::pow(10.0F, (e.params.values[1033] - 0.5F) * 48.0F / 20.0F);
  const float level_m = read_stepped(e.params.values[1022], 2) == 1 ? 0.0F : e.params.values[1018] / 0.8F;
  const float theta_m = std::clamp(e.params.values[1019], 0.0F, 1.0F) * kHalfPi;
  const float master_l = level_m * std::cos(theta_m) * 1.414F;
  const float master_r = level_m * std::sin(theta_m) * 1.414F;
  const bool limiter_on = read_stepped(e.params.values[1349], 2) == 1;
  // The limiter threshold as linear gain: 0.75 gives -6 dB, about 0.5, while 1 would give 1.0 and
  // is capped at 0.98 to leave room for the soft knee.
  const float c = std::min(0.98F, std::max(0.05F, std::pow(10.0F, (e.params.values[1350] - 1.0F) * 24.0F / 20.0F)));
  const float knee = 1.0F - c;

  // Voices never read each other, so each renders its whole block in one go
  // (on the pool, or here one after the other, which keeps one voice's state
  // in cache instead of visiting all sixteen every sample); the sum below
  // adds them in the same order either way.
  const bool rows_first = frames > 0 && e.voice_scratch.size() >= 96 * frames;
  const bool parallel = rows_first && pool != nullptr && pool->run != nullptr && job.rows > 1;
  // The pool's run must not return before the rows are finished, since the sum below reads the
  // scratch at once.
  if (parallel) pool->run(pool->pool, job.rows, &render_voice_row, &job);
  else if (rows_first) for (std::size_t r = 0; r < job.rows; ++r) render_voice_row(&job, r);

  float peak_l = 0.0F, peak_r = 0.0F, min_gain = 1.0F, ret = 0.0F;
  for (std::uint64_t f = 0; f < frames; ++f) {
    VoiceFrame sum{};
    for (std::size_t r = 0; r < job.rows; ++r) {
      const std::size_t vi = job.voice[r];
      if (rows_first) {
        const float* fr = e.voice_scratch.data() + vi * frames * 6 + 6 * f;
        for (std::size_t c = 0; c < 6; ++c) sum[c] += fr[c];
      } else {
        // Used when the scratch is too small for the block. It advances each voice by one sample
        // per frame.
        const VoiceFrame fr = render_hyper_voice(e.voices[vi]);
        for (std::size_t c = 0; c < 6; ++c) sum[c] += fr[c];
      }
    }
    if (breath_ramp) {
      breath_gain += breath_step;
      // Scales the rack's sends along with the direct pair but not the rack's output, so tails
      // already ringing are not cut by a falling breath.
      for (float& x : sum) x *= breath_gain;
    }
    const float al = sum[0], ar = sum[1];
    const dsp::StereoSample ret_frame =
        process_effect_rack_rt(e.rack, {sum[2], sum[3]}, {sum[4], sum[5]}, rack_mode);
    const float rl = ret_frame.left, rr = ret_frame.right;
    const float xl = (d * al + rl * gL) * G;
    const float xr = (d * ar + rr * gR) * G;
    float p = 0.0F;
    if (!std::isnan(xl)) p = std::fabs(xl);
    if (!std::isnan(xr)) p = std::max(p, std::fabs(xr));
    // Rises to a new peak at once and decays exponentially. A NaN channel was left out of the peak
    // above.
    e.limiter_envelope = p > e.limiter_envelope ? p : e.limiter_envelope * e.limiter_decay;
    // The gain that would bring the envelope down to the threshold: with a threshold of 0.5 and an
    // envelope of 2 it is 0.25. With the limiter off the target is 1, so the gain drifts back.
    const float t = (limiter_on && e.limiter_envelope > c) ? c / e.limiter_envelope : 1.0F;
    e.limiter_gain += (t - e.limiter_gain) * (t < e.limiter_gain ? e.limiter_attack : e.limiter_release);
    float yl = xl * master_l * e.limiter_gain;
    float yr = xr * master_r * e.limiter_gain;
    if (limiter_on) {
      // Catches what the limiter lets through, as its gain lags behind peaks and the master level
      // comes after it. Values up to the threshold pass unchanged; above it a rational tanh
      // approximation bends them towards 1. With c = 0.5, an input of 1.0 gives u = 1, s = 0.762
      // and an output of about 0.881.
      const auto clip = [&](float y) {
        if (!(std::fabs(y) > c)) return y;
        if (knee <= 1e-6F) return std::copysign(c, y);
        const float u = std::clamp((std::fabs(y) - c) / knee, -4.97F, 4.97F);
        const float u2 = u * u;
        const float s = u * (135135.0F + 17325.0F * u2 + 378.0F * u2 * u2 + u2 * u2 * u2) /
                        (135135.0F + 62370.0F * u2 + 3150.0F * u2 * u2 + 28.0F * u2 * u2 * u2);
        // In single precision c + k·s rounds up to c + k at the clamp;
        // the largest float below it keeps the bound strict.
        return std::copysign(std::min(c + knee * s, std::nextafter(c + knee, 0.0F)), y);
      };
      yl = clip(yl);
      yr = clip(yr);
    }
    // An infinite envelope would never decay and a NaN gain would feed itself, so both are reset
    // for the next frame.
    if (!std::isfinite(e.limiter_envelope)) e.limiter_envelope = 0.0F;
    if (!std::isfinite(e.limiter_gain)) e.limiter_gain = 1.0F;
    if (!std::isfinite(yl) || !std::isfinite(yr)) {
      yl = 0.0F;
      yr = 0.0F;
    }
    out[2 * f] = yl;
    out[2 * f + 1] = yr;
    peak_l = std::max(peak_l, std::fabs(yl));
    peak_r = std::max(peak_r, std::fabs(yr));
    min_gain = std::min(min_gain, e.limiter_gain);
    ret = std::max(ret, (std::fabs(rl * gL) + std::fabs(rr * gR)) / 2.0F);
  }

  HyperStats& s = e.stats;
  s.peak_l = peak_l;
  s.peak_r = peak_r;
  s.peak = std::max(peak_l, peak_r);
  s.limiter_min_gain = min_gain;
  s.return_level = ret;
  s.bend = e.expression[2];
  s.pressure = e.expression[0];
  s.slide = e.expression[1];
  s.step = pad.flag != 0 ? e.step_index : -1;
  const RackMeters meters = read_rack_meters_rt(e.rack);
  s.fx_wet = meters.wet;
  s.fx_thru = meters.thru;
  std::uint8_t voices = 0;
  std::uint32_t work = 0;
  float vca = 0.0F;
  s.channel_peaks = {};
  std::size_t reference = kHyperVoices;
  for (std::size_t r = 0; r < job.rows; ++r) {
    const HyperVoice& v = e.voices[job.voice[r]];
    ++voices;
    work += v.oscillator_count;
    vca += v.envelopes[0].level * v.velocity;
    for (std::size_t k = 0; k < 6; ++k) s.channel_peaks[k] = std::max(s.channel_peaks[k], v.slot_peaks[k]);
    s.channel_peaks[6] = std::max(s.channel_peaks[6], v.filter_meter_a);
    s.channel_peaks[7] = std::max(s.channel_peaks[7], v.filter_meter_b);
    // Picks the voice shown in the statistics: the last row whose age fits within this block, else
    // the first active voice.
    if (v.age <= frames) reference = job.voice[r];
  }
  if (reference == kHyperVoices && job.rows > 0) reference = job.voice[0];
  s.voices = 0;
  // Counted afresh, because a voice listed at the start of the block may have ended while
  // rendering.
  for (const HyperVoice& v : e.voices) s.voices = static_cast<std::uint8_t>(s.voices + (v.active != 0 ? 1 : 0));
  (void)voices;
  s.work = static_cast<std::uint16_t>(std::min<std::uint32_t>(work, 65535));
  s.vca = job.rows > 0 ? vca / static_cast<float>(job.rows) : 0.0F;
  if (reference < kHyperVoices) {
    const HyperVoice& v = e.voices[reference];
    s.envelope_positions = v.envelope_positions;
    s.mod_sources = v.source_snapshot;
    s.lfo_phases = v.lfo_phases;
  } else {
    s.envelope_positions = {};
    s.mod_sources = {};
    s.lfo_phases = {};
  }
}

// Renders into the engine's own buffer, shortening the block if the buffer cannot hold it, and
// caps the event count at the queue's size.
void render_hyper_block_rt(HyperEngine& e, std::uint64_t frames, const VoicePool* pool) noexcept {
  const std::uint64_t samples = std::min<std::uint64_t>(frames * 2, e.output.size());
  const std::uint64_t count = std::min<std::uint64_t>(e.pending_count, kHyperEventsMax);
  render_hyper_engine_rt(e, e.output, samples,
                         std::span<const HyperNoteEvent>(e.pending_events.data(), static_cast<std::size_t>(count)),
                         pool);
  // Cleared after rendering, so the same events are not played again in the next block.
  e.pending_count = 0;
}

}  // namespace kv::synth
