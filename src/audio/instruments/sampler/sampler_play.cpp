/*
 * Plays sampler voices one output frame at a time: note events choose zones and start, choke or
 * release voices, and the render call mixes the sounding ones into a strip. Voices in use fill the
 * first `active` entries of a fixed array, and the note, release and render code all rely on that.
 * One countdown sets both the modulation ticks and the place in each voice's window of samples
 * prepared ahead. A voice gives its sample up through the caller's retirer when it is reused,
 * finishes or is put to rest.
 */
#include "audio/instruments/sampler/sampler_play.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>

#include "audio/instruments/sampler/sampler_ahead.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

// The most voices one note can start. Further crossfading zones are left out in zone order, and
// with all 16 places taken the round-robin pick is left out too.
constexpr std::size_t kMaxLayers = 16;
// In frames: at 48 kHz a tick comes every 2.7 ms or so.
constexpr std::uint64_t kControlPeriod = 128;
// No window spans a modulation tick.
static_assert(kControlPeriod % kSamplerAheadFrames == 0);
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0F;
// Pitch modulation beyond ten octaves either way says nothing more and
// would only push the speed out of range.
constexpr float kMaxPitchSemitones = 120.0F;

struct Layer {
  std::size_t zone = 0;
  float gain = 0.0F;
};

// The share of the remaining distance to cover in each frame, so that about 63% is covered after
// `seconds`. At 48 kHz, 0.08 s is 3840 frames and gives about 0.00026. The floor of 0.1 ms keeps a
// time of 0 from dividing by zero.
float env_coef(float seconds, float sample_rate) noexcept {
  return 1.0F - std::exp(-1.0F / (std::max(seconds, 0.0001F) * sample_rate));
}

// With a retirer the sample is handed over; without one it is dropped on the calling thread, which
// may free it there. Either way the voice's handle ends up empty.
void release_sample(const SampleRetirer& r, SharedDecodedAudio& sample) noexcept {
  if (!sample) return;
  if (r.retire != nullptr) {
    r.retire(r.owner, std::move(sample));
  } else {
    sample.reset();
  }
  sample = nullptr;
}

bool in_stage_1_to_5(SamplerEnvStage s) noexcept {
  // Leans on the order of the enumerators: a stage placed between Attack and Release counts as
  // running.
  return s >= SamplerEnvStage::Attack && s <= SamplerEnvStage::Release;
}

// The level is left alone, so a voice released in mid-attack at 0.4 fades from 0.4 without a jump.
// An envelope that is Idle or Done stays so and is not started again.
void release_voice(SamplerVoice& v) noexcept {
  v.released = true;
  if (in_stage_1_to_5(v.amp_env.stage)) v.amp_env.stage = SamplerEnvStage::Release;
  if (v.filter_env_on && in_stage_1_to_5(v.filter_env.stage)) v.filter_env.stage = SamplerEnvStage::Release;
}

// Reads f.k, so the damping must be set before this call. The cutoff stops at 0.49 of the sample
// rate (23520 Hz at 48 kHz) because the tangent grows without bound towards half the rate.
void set_svf(SamplerSvf& f, float cutoff, float sample_rate) noexcept {
  const float fc = std::clamp(cutoff, 10.0F, 0.49F * sample_rate);
  f.g = std::tan(std::numbers::pi_v<float> * fc / sample_rate);
  f.a1 = 1.0F / (1.0F + f.g * (f.g + f.k));
  f.a2 = f.g * f.a1;
  f.a3 = f.g * f.a2;
}

[[gnu::always_inline]] inline void env_step(SamplerEnvelope& e) noexcept {
  switch (e.stage) {
    case SamplerEnvStage::Attack:
      // Aiming at 1.5 makes the curve cross 1.0 in finite time; aimed at 1.0 it would only creep
      // closer. From level 0 it arrives after about 1.1 times the attack time.
      e.level += (1.5F - e.level) * e.attack_coef;
      if (e.level >= 1.0F) {
        e.level = 1.0F;
        e.stage = e.hold_frames > 0 ? SamplerEnvStage::Hold : SamplerEnvStage::Decay;
      }
      break;
    case SamplerEnvStage::Hold:
      e.level = 1.0F;
      if (++e.hold_count >= e.hold_frames) e.stage = SamplerEnvStage::Decay;
      break;
    case SamplerEnvStage::Decay:
      e.level += (e.sustain - e.level) * e.decay_coef;
      // The approach slows as it nears its target, so the last 0.0001 is snapped. Reaching Sustain
      // also moves the voice onto the short path in voices_frame.
      if (std::abs(e.level - e.sustain) < 0.0001F) {
        e.level = e.sustain;
        e.stage = SamplerEnvStage::Sustain;
      }
      break;
    case SamplerEnvStage::Sustain: e.level = e.sustain; break;
    case SamplerEnvStage::Release:
      e.level += (0.0F - e.level) * e.release_coef;
      // At 0.0001, 80 dB below full level, the fade counts as over; Done is what later makes
      // voices_frame drop the voice.
      if (e.level <= 0.0001F) {
        e.level = 0.0F;
        e.stage = SamplerEnvStage::Done;
      }
      break;
    default: e.level = 0.0F; break;
  }
}

// Takes a phase from 0 up to 1 and gives -1 to 1. The shapes start at different points: the
// triangle at -1 with its peak at 0.5, the square at 1, the saw at -1 and the sine at 0.
float lfo_value(SamplerLfoWave wave, float x) noexcept {
  switch (wave) {
    case SamplerLfoWave::Triangle: return 1.0F - 4.0F * std::abs(x - 0.5F);
    case SamplerLfoWave::Square: return x < 0.5F ? 1.0F : -1.0F;
    case SamplerLfoWave::Saw: return 2.0F * x - 1.0F;
    default: return std::sin(2.0F * std::numbers::pi_v<float> * x);
  }
}

// Both LFOs add into one set of sums. amp is a factor and so starts at 1; the others are offsets
// from 0, with pitch in semitones and cutoff in octaves.
struct ModSums {
  float amp = 1.0F;
  float cutoff = 0.0F;
  float pan = 0.0F;
  float pitch = 0.0F;
};

void apply_lfo(const SamplerLfo& lfo, float& phase, ModSums& m, float sample_rate) noexcept {
  if (lfo.target == SamplerLfoTarget::Off) return;
  const float d = lfo_value(lfo.wave, phase);
  switch (lfo.target) {
    // Depth 1 swings the pitch by two semitones each way, and in the default case below the cutoff
    // by four octaves.
    case SamplerLfoTarget::Pitch: m.pitch += 2.0F * lfo.depth * d; break;
    // Depths from 0 to 1 can only lower the level: at depth 0.5 the factor runs from 0.5 at d = -1
    // up to 1 at d = 1.
    case SamplerLfoTarget::Amplitude: m.amp *= 1.0F - lfo.depth * (1.0F - d) / 2.0F; break;
    case SamplerLfoTarget::Pan: m.pan += lfo.depth * d; break;
    default: m.cutoff += 4.0F * lfo.depth * d; break;
  }
  // One call stands for a whole control period: 5 Hz at 48 kHz moves the phase by 5 * 128 / 48000,
  // about 0.0133. Taking off the floor also covers rates that pass several cycles in one tick.
  phase += lfo.rate * static_cast<float>(kControlPeriod) / sample_rate;
  if (phase >= 1.0F) phase -= std::floor(phase);
}

// Works out speed, gains and filter coefficients afresh from the voice's base values, so
// modulation does not pile up from tick to tick. The results hold until the next tick.
void modulation_tick(SamplerVoice& v, float sample_rate) noexcept {
  ModSums m;
  apply_lfo(v.lfo1, v.lfo1_phase, m, sample_rate);
  apply_lfo(v.lfo2, v.lfo2_phase, m, sample_rate);
  if (v.pitch_env_amount != 0.0F) {
    const float t = static_cast<float>(static_cast<double>(v.frames_played) / static_cast<double>(sample_rate));
    // exp(-6.9077554) is 0.001, so the pitch offset has shrunk to a thousandth after
    // pitch_env_decay seconds. start_voice takes the amount over only with a decay above 0, which
    // keeps this division valid.
    m.pitch += v.pitch_env_amount * std::exp(-6.9077554F * t / v.pitch_env_decay);
  }
  if (m.pitch == 0.0F) {
    v.ratio = v.base_ratio;
  } else {
    // Twelve semitones are one octave, so a sum of 12 doubles the speed.
    v.ratio = v.base_ratio * std::exp2(std::clamp(m.pitch, -kMaxPitchSemitones, kMaxPitchSemitones) / 12.0F);
  }
  v.amp_mod = m.amp;
  if (m.pan == 0.0F) {
    v.gain_left = 1.0F;
    v.gain_right = 1.0F;
  } else {
    // Maps pan -1..1 to an angle from 0 to a quarter turn: -1 is left only, 1 is right only, and
    // the squares of the two gains add up to 1.
    const float theta = (std::clamp(m.pan, -1.0F, 1.0F) + 1.0F) / 2.0F * kHalfPi;
    v.gain_left = std::cos(theta);
    v.gain_right = std::sin(theta);
  }
  if (v.filter_on) {
    // The filter envelope moves the cutoff when it is on, otherwise the amplitude envelope does.
    // An amount of 2 at level 0.5 is one octave, taking 8000 Hz to 16000 Hz.
    const float octaves =
        m.cutoff + (v.filter_env_on ? v.filter_env.level * v.filter_env_amount : v.amp_env.level * v.env_amount);
    const float fc = v.cutoff * std::exp2(octaves);
    set_svf(v.filter_l, fc, sample_rate);
    if (v.filter_stereo) set_svf(v.filter_r, fc, sample_rate);
  }
}

// Candidate choice of note-on step 2.
std::size_t pick_candidate(SamplerInstrument& inst, const SamplerPatchData& patch) noexcept {
  // The caller makes sure there is at least one candidate. The group with the most candidates
  // takes turns among its members.
  const auto& cands = inst.candidates;
  if (cands.size() == 1) return cands[0];
  std::int32_t best_group = 0;
  std::uint64_t best_count = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    const std::int32_t g = patch.zones[cands[i]].group;
    std::uint64_t count = 0;
    for (std::size_t c : cands) count += patch.zones[c].group == g ? 1 : 0;
    // A strict comparison, so of equally large groups the one met first wins.
    if (count > best_count) {
      best_count = count;
      best_group = g;
    }
  }
  // No group has two members to alternate between, so the first candidate in zone order plays.
  if (best_count < 2) return cands[0];
  std::uint64_t counter = 0;
  auto slot = std::find_if(inst.round_robin.begin(), inst.round_robin.end(),
                           [&](const RoundRobinSlot& s) { return s.group == best_group; });
  if (slot != inst.round_robin.end()) {
    // The modulo uses the present number of candidates, so the counter stays in range when another
    // note or velocity matches fewer zones. With three members the turns run 0, 1, 2, 0.
    slot->counter = (slot->counter + 1) % best_count;
    counter = slot->counter;
  } else if (inst.round_robin.size() < kSamplerRoundRobinSlots &&
             inst.round_robin.size() < inst.round_robin.capacity()) {
    // Pushed only while there is spare capacity, so the vector does not allocate here. A group's
    // first turn is 0, and a group that gets no slot stays at 0.
    inst.round_robin.push_back(RoundRobinSlot{best_group, 0});
  }
  std::uint64_t seen = 0;
  for (std::size_t c : cands) {
    if (patch.zones[c].group != best_group) continue;
    if (seen++ == counter) return c;
  }
  return cands[0];
}

// Takes the next unused voice, or the quietest one when all are in use; `active` does not change
// then. A stolen voice still holds its old sample, which start_voice must retire.
SamplerVoice& allocate_voice(SamplerInstrument& inst) noexcept {
  if (inst.active < kSamplerVoices) return inst.voices[inst.active++];
  std::size_t quietest = 0;
  float lowest = inst.voices[0].amplitude * inst.voices[0].amp_env.level;
  for (std::size_t i = 1; i < kSamplerVoices; ++i) {
    const float level = inst.voices[i].amplitude * inst.voices[i].amp_env.level;
    if (level < lowest) {
      lowest = level;
      quietest = i;
    }
  }
  return inst.voices[quietest];
}

void start_voice(SamplerVoice& v, const SamplerPatchData& patch, const SamplerZone& zone, float layer_gain,
                 std::uint8_t note, float nv, float hit_gain, std::uint32_t gate, float sample_rate,
                 const SampleRetirer& retirer) noexcept {
  // Must come before the reset below, which would otherwise drop the old sample in place and
  // bypass the retirer.
  release_sample(retirer, v.sample);
  v = SamplerVoice{};
  const std::uint32_t rate = zone.sample->sample_rate;
  // A stored rate of 0 or 1 means the sample has no rate of its own.
  const double rate_ratio = rate <= 1 ? 1.0 : static_cast<double>(rate) / static_cast<double>(sample_rate);
  // The sum is in octaves. Note 72 on root 60 gives 1 and doubles the speed; a 44100 Hz sample at
  // 48000 Hz then scales that by 0.91875, to 1.8375.
  const double semis = (static_cast<double>(note) - static_cast<double>(zone.root_note)) / 12.0 +
                       static_cast<double>(patch.tune_cents) / 1200.0;
  v.base_ratio = static_cast<float>(std::exp2(semis) * rate_ratio);
  v.ratio = v.base_ratio;
  v.sample = zone.sample;
  // A raw pointer into the sample, good only as long as v.sample holds it.
  v.sample_data = zone.sample->samples.data();
  v.sample_stride = channels_of(*zone.sample);
  v.sample_frames = static_cast<std::int64_t>(readable_frames(*zone.sample));
  v.note = note;
  v.region_start = zone.region_start;
  v.region_end = zone.region_end;
  v.reverse = zone.reverse;
  const bool zone_loops = zone.loop_end > zone.loop_start;
  if (zone.reverse) {
    // region_end is exclusive, so reverse play begins one frame before it.
    v.position = static_cast<double>(zone.region_end) - 1.0;
  } else if (zone.vel_to_start > 0.0F && !zone_loops) {
    const double span = static_cast<double>(zone.region_end - zone.region_start);
    // Softer notes start further in: with vel_to_start 0.5 and half velocity, a quarter of the
    // region is skipped. The cap of 0.95 leaves at least a twentieth to play. Looping zones start
    // at region_start instead.
    v.position = static_cast<double>(zone.region_start) +
                 span * static_cast<double>(std::min(zone.vel_to_start, 0.95F)) * static_cast<double>(1.0F - nv);
  } else {
    v.position = static_cast<double>(zone.region_start);
  }
  // The floor keeps the amplitude above zero even for a hit gain of 0. With vel_track 1 the gain
  // follows velocity directly; with 0 velocity has no effect on it.
  v.amplitude = std::max(layer_gain * (1.0F - patch.vel_track * (1.0F - nv)) * patch.gain * zone.gain * hit_gain,
                         0.0001F) *
                0.95F;
  // Neutral values, because a voice started between two ticks plays with them until the next
  // modulation_tick.
  v.amp_mod = 1.0F;
  v.gain_left = 1.0F;
  v.gain_right = 1.0F;
  v.gate_frames = gate;
  v.direction = 1;
  v.exclusive_group = zone.exclusive_group;

  v.amp_env.stage = SamplerEnvStage::Attack;
  v.amp_env.attack_coef = env_coef(patch.attack, sample_rate);
  v.amp_env.decay_coef = env_coef(patch.decay, sample_rate);
  v.amp_env.release_coef = env_coef(patch.release, sample_rate);
  v.amp_env.sustain = patch.sustain;
  // Rounded to whole frames, 0.01 s at 48 kHz being 480, and saturated so that a very long hold
  // does not wrap round to a short one.
  v.amp_env.hold_frames =
      core::saturate_cast<std::uint32_t>(std::round(static_cast<double>(patch.hold) * sample_rate));

  if (patch.filter.type != SamplerFilterType::None) {
    // Full velocity leaves the cutoff as it is; vel_to_cutoff 2 at half velocity lowers it by one
    // octave.
    v.cutoff = patch.filter.cutoff * std::exp2(patch.vel_to_cutoff * (nv - 1.0F));
    v.env_amount = patch.filter.env_amount;
    v.filter_type = patch.filter.type;
    v.filter_on = true;
    // Damping is the inverse of resonance, and the floor of 0.5 limits it to 2. It is set before
    // set_svf, which needs it.
    v.filter_l.k = 1.0F / std::max(patch.filter.resonance, 0.5F);
    v.filter_l.drive = std::clamp(patch.filter.drive, 0.0F, 1.0F);
    set_svf(v.filter_l, v.cutoff, sample_rate);
    v.filter_stereo = channels_of(*zone.sample) >= 2;
    // Copied once the left filter is complete, so both sides start with the same settings.
    if (v.filter_stereo) v.filter_r = v.filter_l;
    if (patch.filter_env && patch.filter_env->amount != 0.0F) {  // NaN counts as not 0
      v.filter_env_on = true;
      v.filter_env.stage = SamplerEnvStage::Attack;
      v.filter_env.attack_coef = env_coef(patch.filter_env->attack, sample_rate);
      v.filter_env.decay_coef = env_coef(patch.filter_env->decay, sample_rate);
      v.filter_env.release_coef = env_coef(patch.filter_env->release, sample_rate);
      v.filter_env.sustain = std::clamp(patch.filter_env->sustain, 0.0F, 1.0F);
      v.filter_env_amount = patch.filter_env->amount;
    }
  }
  v.lfo1 = patch.lfo1;
  v.lfo2 = patch.lfo2;
  // An envelope without a positive decay is left out, since modulation_tick divides by the decay.
  if (patch.pitch_env && patch.pitch_env->decay > 0.0F) {
    v.pitch_env_amount = patch.pitch_env->amount;
    v.pitch_env_decay = patch.pitch_env->decay;
  }
  // A reversed zone gets no loop, and a ping-pong loop gets no crossfade.
  if (!zone.reverse && zone_loops) {
    v.loop_start = zone.loop_start;
    v.loop_end = zone.loop_end;
    v.pingpong = zone.pingpong;
    v.loop_xfade_frames = zone.pingpong ? 0 : zone.loop_xfade_frames;
  }
}

// The patch's output drive, the same for every voice of a frame.
struct Drive {
  float amount = 0.0F;
  float q = 1.0F;
  float norm = 1.0F;
};

Drive drive_of(const SamplerInstrument& inst) noexcept {
  Drive d;
  d.amount = inst.patch ? inst.patch->drive : 0.0F;
  // q goes from 1 to 12 as the amount goes from 0 to 1. Dividing by tanh(q) later brings an input
  // of 1 back to exactly 1, so more drive bends the curve without lowering its peak.
  d.q = 1.0F + 11.0F * d.amount;
  d.norm = d.amount > 0.0F ? std::tanh(d.q) : 1.0F;
  return d;
}

struct FrameSum {
  float left = 0.0F;
  float right = 0.0F;
  bool any_done = false;
};

// A voice's gate counts down; at 0 it releases the voice.
[[gnu::noinline]] void gate_step(SamplerVoice& v) noexcept {
  // A gate of 2 is stepped 2, 1, 0 and releases the voice on the third call. Setting
  // kSamplerNoGate then stops further calls for this voice.
  if (v.gate_frames == 0) {
    v.gate_frames = kSamplerNoGate;
    if (!v.released) release_voice(v);
  } else {
    --v.gate_frames;
  }
}

// The envelopes' step outside the sustain stage; false when the amplitude
// envelope has ended the voice.
[[gnu::noinline]] bool envelopes_step(SamplerVoice& v) noexcept {
  env_step(v.amp_env);
  if (v.filter_env_on) env_step(v.filter_env);
  return v.amp_env.stage != SamplerEnvStage::Idle && v.amp_env.stage != SamplerEnvStage::Done;
}

// Windows for the frame at `slot`: every voice's at the window's first
// frame; else those of voices that started since, or all again if the
// sinc table became ready since.
void prepare_windows(SamplerInstrument& inst, std::size_t slot, const float* table) noexcept {
  const std::size_t active = inst.active;
  const std::uint8_t read = sampler_window_read(table);
  if (slot == 0) {
    // At slot 0 the old windows are used up, so all are filled again, new voices included.
    fill_sampler_windows_rt(inst.voices.data(), active, table);
  } else if (inst.windows_pending || inst.windows_read != read) {
    for (std::size_t i = 0; i < active; ++i) {
      SamplerVoice& v = inst.voices[i];
      // Voices whose window was already read with this table keep it; the others are refreshed
      // from the present slot on.
      if (v.ahead.read != read && v.sample) refresh_sampler_window_rt(v, slot, table);
    }
  }
  inst.windows_read = read;
  inst.windows_pending = false;
}

// One output frame of every sounding voice, summed in voice order; each
// voice's envelopes and position move on by a frame. The frame is `slot`
// of the voices' windows, which hold its reads through the filter. kDrive:
// the patch's output drive is on. The rare steps are calls of their own,
// so the sums stay in registers.
template <bool kDrive>
[[gnu::noinline]] FrameSum voices_frame(SamplerInstrument& inst, std::size_t slot, const Drive& drive) noexcept {
  const std::size_t active = inst.active;
  float sum_left = 0.0F;
  float sum_right = 0.0F;
  bool any_done = false;
  for (std::size_t i = 0; i < active; ++i) {
    SamplerVoice& v = inst.voices[i];
    // A voice without a sample is marked done, so that the render call clears it away.
    if (!v.sample) [[unlikely]] {
      v.done = true;
      any_done = true;
      continue;
    }
    if (v.gate_frames != kSamplerNoGate) [[unlikely]] gate_step(v);
    // Most of a held note is spent here, so the amplitude envelope needs no step; the filter
    // envelope may still be moving.
    if (v.amp_env.stage == SamplerEnvStage::Sustain) [[likely]] {
      v.amp_env.level = v.amp_env.sustain;
      if (v.filter_env_on) env_step(v.filter_env);
    } else if (!envelopes_step(v)) {
      v.done = true;
      any_done = true;
      continue;
    }
    const SamplerAhead& w = v.ahead;
    const float a = v.amp_env.level * v.amplitude * v.amp_mod;
    float l = w.left[slot] * a;
    float r = w.right[slot] * a;
    if constexpr (kDrive) {
      // Blends the clean and the shaped signal by the drive amount: 0 would be all clean, 1 all
      // shaped. It acts on each voice before panning and summing, so voices do not distort one
      // another.
      l = l + drive.amount * (std::tanh(drive.q * l) / drive.norm - l);
      r = r + drive.amount * (std::tanh(drive.q * r) / drive.norm - r);
    }
    sum_left += l * v.gain_left;
    sum_right += r * v.gain_right;
    ++v.frames_played;
    // The window already holds where the voice stands after this frame, so the position is copied
    // and not stepped by the ratio here.
    v.position = w.position[slot];
    v.direction = w.direction[slot];
    // This frame is already in the sums, so the voice's last sample is still heard before it is
    // cleared away.
    if (slot == w.last) v.done = true;
    any_done |= v.done;
  }
  return {sum_left, sum_right, any_done};
}

}  // namespace

void sampler_note_on_rt(SamplerInstrument& inst, std::uint8_t note, std::uint8_t velocity, float sample_rate,
                        const SamplerHitOverride* hit, const SampleRetirer& retirer) noexcept {
  if (!inst.patch) return;
  const SamplerPatchData& patch = *inst.patch;
  // Velocity 0 counts as 1 and still starts a note; telling note-off apart is the caller's part.
  const int v = std::clamp<int>(velocity, 1, 127);
  const float nv = static_cast<float>(v) / 127.0F;
  const auto fv = static_cast<float>(v);

  std::array<Layer, kMaxLayers> layers{};
  std::size_t layer_count = 0;
  // Clearing keeps the vector's capacity, which the push below depends on to stay free of
  // allocation.
  inst.candidates.clear();
  for (std::size_t zi = 0; zi < patch.zones.size(); ++zi) {
    const SamplerZone& z = patch.zones[zi];
    if (!z.sample) continue;
    if (note < z.low_note || note > z.high_note || v < z.low_vel || v > z.high_vel) continue;
    if (z.xfade_vel > 0.0F) {
      const float lo = static_cast<float>(z.low_vel);
      const float hi = static_cast<float>(z.high_vel);
      // Weight rises from 0 at low_vel to 1 at xfade_vel above it: low_vel 40, xfade_vel 20 and
      // velocity 50 give 0.5. A zone that reaches down to velocity 1 has no fade at that end, and
      // one that reaches 127 has none at the top.
      const float fade_in =
          z.low_vel >= 2 && fv - lo < z.xfade_vel ? std::min((fv - lo) / z.xfade_vel, 1.0F) : 1.0F;
      const float w =
          z.high_vel < 127 && hi - fv < z.xfade_vel ? std::min((hi - fv) / z.xfade_vel, fade_in) : fade_in;
      float gain = 0.0F;
      if (w >= 1.0F) {
        gain = 1.0F;
      } else if (w > 0.0F) {
        // A sine turns the weight into an equal-power gain: two zones crossing at 0.5 each get
        // 0.707, and their squares add up to 1.
        gain = std::sin(w * kHalfPi);
      }
      // A zone this faint would spend a voice on next to nothing, so it is skipped.
      if (gain > 0.0005F && layer_count < kMaxLayers) layers[layer_count++] = {zi, gain};
    } else if (inst.candidates.size() < kSamplerCandidates && inst.candidates.size() < inst.candidates.capacity()) {
      inst.candidates.push_back(zi);
    }
  }
  // Zones without a velocity crossfade compete for one place at full gain, while each crossfading
  // zone above sounds as a layer of its own.
  if (!inst.candidates.empty() && layer_count < kMaxLayers) {
    layers[layer_count++] = {pick_candidate(inst, patch), 1.0F};
  }
  if (layer_count == 0) return;

  const float choke_coef = 1.0F - std::exp(-1.0F / (0.006F * sample_rate));
  const float hit_gain = hit != nullptr ? std::max(hit->gain, 0.0F) : 1.0F;
  const std::uint32_t gate = hit != nullptr ? hit->gate_frames : kSamplerNoGate;
  for (std::size_t li = 0; li < layer_count; ++li) {
    const SamplerZone& zone = patch.zones[layers[li].zone];
    if (zone.exclusive_group != 0) {
      for (std::size_t i = 0; i < inst.active; ++i) {
        SamplerVoice& other = inst.voices[i];
        if (other.exclusive_group != zone.exclusive_group || other.released) continue;
        // Replaces the patch's own release with a time constant of 6 ms, so the choked voice fades
        // quickly but without a click. Voices already released keep their own rate.
        other.amp_env.release_coef = choke_coef;
        release_voice(other);
      }
    }
    SamplerVoice& voice = allocate_voice(inst);
    start_voice(voice, patch, zone, layers[li].gain, note, nv, hit_gain, gate, sample_rate, retirer);
    // The new voice has no window yet; this tells prepare_windows to make one even in the middle
    // of a window.
    inst.windows_pending = true;
  }
}

void sampler_note_off_rt(SamplerInstrument& inst, std::uint8_t note) noexcept {
  for (std::size_t i = 0; i < inst.active; ++i) {
    SamplerVoice& v = inst.voices[i];
    // One note may have started several layers, so the loop goes on past the first match.
    if (v.note == note && !v.released) release_voice(v);
  }
}

void sampler_release_all_rt(SamplerInstrument& inst) noexcept {
  for (std::size_t i = 0; i < inst.active; ++i) {
    if (!inst.voices[i].released) release_voice(inst.voices[i]);
  }
}

void sampler_rest_rt(SamplerInstrument& inst, const SampleRetirer& retirer) noexcept {
  // Goes through all voices, not just the active ones, so no sample stays held. The patch itself
  // is kept, and round robin starts over.
  for (SamplerVoice& v : inst.voices) {
    release_sample(retirer, v.sample);
    v = SamplerVoice{};
  }
  inst.active = 0;
  inst.control_countdown = 0;
  inst.round_robin.clear();
  inst.candidates.clear();
  inst.windows_read = 0;
  inst.windows_pending = false;
}

bool sampler_note_event_rt(std::span<Owned<SamplerInstrument>> instruments, std::string_view track_id,
                           std::uint8_t note, std::uint8_t velocity, bool on, float sample_rate,
                           const SampleRetirer& retirer) noexcept {
  // The first instrument on the track takes the event, and empty entries are passed over. The
  // result tells whether one was found, not whether a voice started.
  for (Owned<SamplerInstrument>& inst : instruments) {
    if (!inst || inst->track_id != track_id) continue;
    if (on) {
      sampler_note_on_rt(*inst, note, velocity, sample_rate, nullptr, retirer);
    } else {
      sampler_note_off_rt(*inst, note);
    }
    return true;
  }
  return false;
}

// Moves only the countdown, as that many render calls would, so that ticks fall on the same frames
// after a silent stretch. Voices are not advanced.
void advance_silent_sampler_rt(SamplerInstrument& inst, std::uint64_t frames) noexcept {
  if (inst.strip_index == -1 || frames == 0) return;
  // Each frame counts down and wraps from 0 to kControlPeriod - 1.
  if (frames <= inst.control_countdown) {
    inst.control_countdown -= frames;
    return;
  }
  // Counts the frames left after the wrap. With the countdown at 5, six frames leave 0 and the
  // countdown becomes 127, just as single steps would have it.
  const std::uint64_t after_wrap = frames - inst.control_countdown - 1;
  inst.control_countdown = kControlPeriod - 1 - after_wrap % kControlPeriod;
}

void render_sampler_rt(SamplerInstrument& inst, const StripInputs& strips, std::size_t frame, float sample_rate,
                       const SampleRetirer& retirer) noexcept {
  if (inst.strip_index == -1) return;
  // The countdown runs even with no voice sounding, so the tick grid does not depend on when notes
  // arrive.
  if (inst.control_countdown > 0) {
    --inst.control_countdown;
    if (inst.active == 0) return;
  } else {
    inst.control_countdown = kControlPeriod - 1;
    if (inst.active == 0) return;
    for (std::size_t i = 0; i < inst.active; ++i) modulation_tick(inst.voices[i], sample_rate);
  }
  const float* table = sampler_sinc_table();
  const Drive drive = drive_of(inst);
  // The frame's place in the control period, counted from its tick.
  const std::size_t slot = (kControlPeriod - 1 - inst.control_countdown) % kSamplerAheadFrames;
  // Slot 0 falls on the tick, where the countdown is 127; the next frame, at 126, has slot 1. The
  // windows are filled after modulation_tick has run, so they use the new speed and filter
  // settings.
  prepare_windows(inst, slot, table);
  const FrameSum sum =
      drive.amount > 0.0F ? voices_frame<true>(inst, slot, drive) : voices_frame<false>(inst, slot, drive);
  // Finished voices give up their samples and move behind the sounding
  // ones, which keep their order.
  if (sum.any_done) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < inst.active; ++i) {
      SamplerVoice& v = inst.voices[i];
      if (v.done) {
        release_sample(retirer, v.sample);
        continue;
      }
      // Swapping keeps each entry a whole voice: the finished one, its sample already released,
      // ends up behind the kept ones and is ready for reuse.
      if (kept != i) std::swap(inst.voices[kept], v);
      ++kept;
    }
    inst.active = kept;
  }
  // Other negative indices get this far: the voices advance and finish as usual but are not mixed
  // anywhere, whereas -1 returned at the top.
  if (inst.strip_index < 0) return;
  const StripInput in = strip_input_rt(strips, static_cast<std::size_t>(inst.strip_index));
  // Adds to what the strip already holds, and each side is checked against its own length.
  if (frame < in.left.size()) in.left[frame] += sum.left;
  if (frame < in.right.size()) in.right[frame] += sum.right;
}

}  // namespace kv::audio
