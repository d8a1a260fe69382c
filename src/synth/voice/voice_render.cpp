// The voice's block pass (modulation, envelopes, LFOs, filter coefficients,
// gains, slot settings) and its sample pass.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "synth/detail/lanes.hpp"
#include "synth/voice/hyper_voice.hpp"

namespace kv::synth {

namespace {

// Renders one voice in two passes that meet in the HyperVoice object. The block pass,
// update_voice_modulation, turns parameters, matrix routes and envelope levels into stored
// coefficients, gains and bus flags. The sample pass, render_hyper_voice_block, reads those in
// chunks: clocks first, then oscillator slots, weighted bus sums, filter halves and a mix to six
// interleaved outputs. The sample pass ticks only the amplitude envelope and counts the ticks it
// owes the other seven, which the next block pass settles. A block update therefore has to come
// before the samples that depend on it.
constexpr float kVoiceRenderPi = std::numbers::pi_v<float>;
// Cents per pitch class counted up from note 60, so entries 4 and 11 are each lowered by a quarter
// tone.
constexpr std::array<float, 12> kTuningA = {0, 0, 0, 0, -50, 0, 0, 0, 0, 0, 0, -50};
constexpr std::array<float, 12> kTuningB = {0,     11.73F, 3.91F,  15.64F, -13.69F, -1.96F,
                                            -9.78F, 1.96F,  13.69F, -15.64F, 17.60F, -11.73F};
// Beats per LFO cycle, longest first. At 120 BPM, two beats a second, entry 4 gives 2 Hz and entry
// 0 gives 0.125 Hz.
constexpr std::array<float, 9> kSyncBeats = {16, 8, 4, 2, 1, 0.5F, 0.25F, 0.125F, 0.0625F};

// NaN has to be caught first: both comparisons inside std::clamp are false for it, so it would
// pass through unchanged.
float voice_render_clamp01(float x) noexcept { return std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F); }

// Xorshift step that updates the caller's state in place. The state must not be zero, since zero
// maps to itself and the sequence would never leave it.
std::uint32_t voice_render_xs(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// Adds to one modulation offset and lists its index the first time. An offset of exactly zero
// counts as not yet listed, so an index can appear twice if its contributions cancel out in
// between.
void add_touched(ModOffsets& m, std::size_t index, float c) noexcept {
  float& o = m.offsets[index];
  if (o == 0.0F) {
    // With the list full the contribution is dropped, so this function never leaves a nonzero
    // offset that the list does not name.
    if (m.touched_count >= kTouchedMax) return;
    m.touched[m.touched_count++] = static_cast<std::uint16_t>(index);
  }
  o += c;
}

// Sets half A or half B of every filter stage from the twelve parameters starting at base.
// Continuous values include the matrix offsets, while switches and selectors are read from the
// plain parameters and so are not modulated.
void update_half(HyperVoice& v, const HyperParams& p, std::size_t base, std::size_t switch_index, bool half_b,
                 float drift) noexcept {
  const auto x = [&](std::size_t o) { return voice_render_clamp01(p.values[base + o] + v.mod.offsets[base + o]); };
  const bool on = read_stepped(p.values[base + 8], 2) != 0;
  const float level = on ? x(6) : 0.0F;
  const auto half_of = [&](FilterStage& st) -> VoiceFilter& { return half_b ? st.b : st.a; };
  // A half that is switched off, or has its level at zero, gets all-zero settings and skips the
  // costly power functions. Its type, mode and shape fields keep their earlier values.
  if (level == 0.0F) {
    for (FilterStage& st : v.filter_stages) update_filter_coefficients(half_of(st), 0, 0, 0, 0, 0, 0, v.sample_rate);
    return;
  }
  // The pad is added and clamped before the envelope. With the knob at 0.9 and the pad at +0.35
  // the base is 1, so an envelope term of -0.5 gives 0.5, not 0.75. An amount x(7) of 0.5 means no
  // envelope effect.
  const float c = std::clamp(std::clamp(x(0) + v.expression_xy[0], 0.0F, 1.0F) +
                                 (2.0F * x(7) - 1.0F) * v.envelopes[1].level,
                             0.0F, 1.0F);
  // The cutoff knob is exponential: 0 gives 20 Hz, 0.5 about 632 Hz, 1 gives 20 kHz. Key tracking
  // is neutral at x(3) = 0.5; at 1, note 72 doubles the frequency. The clamp covers only the knob
  // term, so tracking and drift (at most 25 percent either way) can move the result past those
  // limits.
  const float hz = std::clamp(20.0F * std::pow(1000.0F, c), 20.0F, 20000.0F) *
                   std::exp2((2.0F * x(3) - 1.0F) * (static_cast<float>(v.note) - 60.0F) / 12.0F) *
                   (1.0F + voice_render_clamp01(p.values[1031] + v.mod.offsets[1031]) * drift * 0.25F);
  const std::uint32_t type = read_stepped(p.values[base + 9], 6);
  const std::uint32_t mode = read_stepped(p.values[base + 10], 5);
  const std::uint32_t shape = read_stepped(p.values[base + 11], 4);
  const bool variant = read_stepped(p.values[switch_index], 2) == 1;
  for (FilterStage& st : v.filter_stages) {
    VoiceFilter& f = half_of(st);
    f.filter_type = static_cast<std::uint8_t>(type);
    f.mode = static_cast<std::uint8_t>(mode);
    f.drive_shape = static_cast<std::uint8_t>(shape);
    f.ladder_variant = variant ? 1 : 0;
    update_filter_coefficients(f, hz, x(1), x(2), 2.0F * x(4) - 1.0F, x(5), level, v.sample_rate);
  }
}

}  // namespace

// Computes 2^x as a polynomial in the fractional part, scaled through the float's exponent bits.
// For x = 1.5 the floor is 1 and the polynomial at 0.5 gives about 1.41421, so the result is
// 2.82843. NaN is treated as 0 and returns 1.
float fast_exp2(float x) noexcept {
  if (std::isnan(x)) x = 0.0F;
  // Keeps the biased exponent built below between 1 and 253, clear of the bit patterns for zero,
  // subnormals and infinity.
  x = std::clamp(x, -126.0F, 126.0F);
  const float fl = std::floor(x);
  const float f = x - fl;
  const float poly =
      1.0F + f * (0.6931472F + f * (0.2402265F + f * (0.05550411F + f * (0.009618129F +
                                                                         f * (0.0013333558F + f * (0.0001540353F + f * 0.000015252734F))))));
  // poly lies in [1, 2] and fl in [−126, 126], so the product is a normal
  // float and the power of two scales it exactly, as ldexp would.
  return poly * std::bit_cast<float>(static_cast<std::uint32_t>(static_cast<int>(fl) + 127) << 23);
}

// Catches envelopes 1 to 7 up with the samples rendered since the last call; envelope 0 is left
// out because the sample loop ticks it directly. Envelopes not in use advance only their timing.
void settle_voice_envelopes(HyperVoice& v) noexcept {
  const std::uint32_t n = v.deferred_envelope_ticks;
  if (n == 0) return;
  // Clearing the count makes a second call before more samples are rendered do nothing.
  v.deferred_envelope_ticks = 0;
  for (std::size_t e = 1; e < 8; ++e) {
    if (v.envelope_in_use[e] != 0) tick_voice_envelope_times(v.envelopes[e], n);
    else advance_envelope_timing_times(v.envelopes[e], n);
  }
}

void update_voice_modulation(HyperVoice& v, const HyperParams& p, const VoiceBlockInputs& in) noexcept {
  // Comes before anything reads an envelope level. It relies on the in-use flags of the previous
  // update, which were in force while those samples ran, so it must also precede step 8.
  settle_voice_envelopes(v);
  // Reads the offsets at the moment of the call. Uses after steps 9 and 10 therefore see this
  // block's modulation; moving one above them would make it lag by a block.
  const auto val = [&](std::size_t i) { return voice_render_clamp01(p.values[i] + v.mod.offsets[i]); };
  // 1. routing and gain shaping
  v.filter_routing = static_cast<std::uint8_t>(read_stepped(p.values[750], 3));
  v.gain_shaping = (std::round(voice_render_clamp01(p.values[752])) != 0.0F || p.values[752] > 1.0F) ? 1 : 0;
  // 2. tuning
  const std::uint32_t t = read_stepped(p.values[1035], 5);
  // The % operator keeps the sign of a negative left side, so notes below 60 need the second wrap:
  // note 58 gives -2, then 10.
  const int k = ((static_cast<int>(v.note) - 60) % 12 + 12) % 12;
  // Setting 3 has no table but grows with the distance from note 60: note 72 gives 555.65 cents,
  // stored as 5.5565 semitones. Settings not matched below leave the offset at zero.
  float cents = 0.0F;
  if (t == 1) cents = kTuningA[static_cast<std::size_t>(k)];
  else if (t == 2) cents = kTuningB[static_cast<std::size_t>(k)];
  else if (t == 3) cents = (static_cast<float>(v.note) - 60.0F) * 46.30423F;
  v.tuning_offset = cents / 100.0F;
  // 3. expression pad
  if (in.pad != nullptr && in.pad->flag != 0) {
    // A centred pad gives no offset, and a coordinate from 0 to 1 maps to -0.35 to +0.35 of the
    // cutoff range.
    v.expression_xy = {(in.pad->x - 0.5F) * 0.7F, (in.pad->y - 0.5F) * 0.7F};
  } else {
    v.expression_xy = {0.0F, 0.0F};
  }
  // 4. filter half mute/solo
  const auto flag = [&](std::size_t i) { return std::round(voice_render_clamp01(p.values[i])) != 0.0F; };
  const bool sa = flag(1005), sb = flag(1011), ma = flag(1004), mb = flag(1010);
  // Mute beats solo, and two solos act like none. With only sb set, A gets 0 and B gets 1.
  v.filter_gain_a = ((sa || !sb) && !ma) ? 1.0F : 0.0F;
  v.filter_gain_b = ((sb || !sa) && !mb) ? 1.0F : 0.0F;
  // 5. expression switch
  if (read_stepped(p.values[1034], 2) == 0) {
    // Cleared before the matrix sources are filled, so sources 23 and 24 read zero while the
    // switch is off.
    v.expression[0] = 0.0F;
    v.expression[1] = 0.0F;
  }
  // 6. drift
  v.drift_phase += static_cast<float>(in.block_len) * 0.6F / std::max(v.sample_rate, 1.0F);
  // The phase covers 0.6 segments per second, so a new target is drawn about every 1.67 seconds. A
  // loop is used because a long block can cross several segments.
  while (v.drift_phase >= 1.0F) {
    v.drift_phase -= 1.0F;
    // The old target becomes the new starting point, which keeps the drift curve continuous over
    // the wrap.
    v.drift_previous = v.drift_target;
    v.drift_target = static_cast<float>(voice_render_xs(v.drift_state)) * 0x1p-32F * 2.0F - 1.0F;
  }
  const float dp = v.drift_phase;
  // Smoothstep between the two points: the slope is zero at both ends, so segments join without a
  // corner, and a phase of 0.5 lies exactly halfway.
  const float drift = v.drift_previous + (v.drift_target - v.drift_previous) * dp * dp * (3.0F - 2.0F * dp);
  // 7. matrix sources
  MatrixSources src{};
  if (in.engine_sources != nullptr) {
    for (std::size_t i = 0; i < 8; ++i) src[i] = (*in.engine_sources)[i];
  }
  const auto env = [&](std::size_t e) { return v.envelopes[e].level; };
  // Positions 8 to 11 carry envelopes 4 to 7 and positions 12 to 15 carry envelopes 0 to 3. The
  // index arithmetic in step 8 undoes this order, so the two must change together.
  src[8] = env(4);
  src[9] = env(5);
  src[10] = env(6);
  src[11] = env(7);
  src[12] = env(0);
  src[13] = env(1);
  src[14] = env(2);
  src[15] = env(3);
  // The depth is still the one stored by the previous update, since step 12 refreshes it later.
  for (std::size_t l = 0; l < 3; ++l) src[16 + l] = v.lfos[l].output * v.lfos[l].depth;
  src[19] = v.velocity;
  // Note 60 is zero, note 120 is +1 and note 0 is -1.
  src[20] = (static_cast<float>(v.note) - 60.0F) / 60.0F;
  src[21] = v.note_random;
  src[22] = drift;
  src[23] = v.expression[0];
  src[24] = v.expression[1];
  // 8. use flags
  v.envelope_in_use = {1, 1, 0, 0, 0, 0, 0, 0};
  // An LFO flag decides who ticks it: the sample loop when set, otherwise step 12 once per update.
  // Envelopes 0 and 1 start as in use because the amplitude and the filter cutoff need them
  // without any route.
  v.lfo_in_use = {0, 0, 0};
  if (in.routes != nullptr) {
    for (const MatrixSlot& r : *in.routes) {
      if (r.source == 0 || r.destination == 0 || r.amount == 0.0F) continue;
      if (r.source >= 1 && r.source <= 3) v.lfo_in_use[r.source - 1u] = 1;
      // The mask has bits 0 to 2 and 9 to 13 set, so sources 4 to 6 and 13 to 17 pass, eight in
      // all, one for each envelope.
      if (r.source >= 4 && r.source <= 17 && ((0x3E07u >> (r.source - 4u)) & 1u) != 0) {
        const int pos = matrix_source_position(r.source);
        // Converts a matrix position back to an envelope index: 8 becomes 4, 11 becomes 7, 12
        // becomes 0.
        const std::size_t e = pos >= 12 ? static_cast<std::size_t>(pos - 12) : static_cast<std::size_t>(pos - 8 + 4);
        v.envelope_in_use[e] = 1;
      }
    }
    // 9. matrix
    apply_matrix(v.mod, *in.routes, src);
  }
  // 10. breath outputs
  const bool breath = v.breath[0] != 0.0F || v.breath[1] != 0.0F || v.breath[2] != 0.0F || v.breath[3] != 0.0F ||
                      v.breath[4] != 0.0F;
  // Added after the matrix so that later reads see both. Outputs 1 to 3 go equally to the first
  // three parameters of filter halves A and B; breath[0] can open this branch but is not added
  // here.
  if (breath) {
    add_touched(v.mod, 726, v.breath[1]);
    add_touched(v.mod, 738, v.breath[1]);
    add_touched(v.mod, 727, v.breath[2]);
    add_touched(v.mod, 739, v.breath[2]);
    add_touched(v.mod, 728, v.breath[3]);
    add_touched(v.mod, 740, v.breath[3]);
    add_touched(v.mod, 994, v.breath[4]);
  }
  // 11. envelopes
  update_voice_envelopes(v, p);
  // 12. LFOs
  for (std::size_t l = 0; l < 3; ++l) {
    VoiceLfo& lfo = v.lfos[l];
    const std::size_t b = 866 + 6 * l;
    lfo.shape = static_cast<std::uint8_t>(read_stepped(p.values[b + 5], 6));
    // Exponential from 0.01 Hz at 0 to 40 Hz at 1, with about 0.63 Hz in the middle.
    float rate = 0.01F * std::pow(4000.0F, val(b));
    if (read_stepped(p.values[b + 4], 2) != 0) {
      // Nine steps over the knob: 0.5 selects entry 4, one beat, which is 2 Hz at 120 BPM.
      const auto idx = static_cast<std::size_t>(std::round(8.0F * val(b)));
      rate = std::max((std::clamp(in.tempo_bpm, 20.0F, 400.0F) / 60.0F) / kSyncBeats[std::min<std::size_t>(idx, 8)], 0.001F);
    }
    // This bound matters for tempo sync: at 400 BPM the shortest division would ask for about 107
    // Hz and is held at 40.
    lfo.rate = std::clamp(rate, 0.0F, 40.0F);
    lfo.start_phase = val(b + 1);
    // The rate is reset only when the smoothing setting has changed; an unchanged setting leaves
    // smooth_rate as it is.
    if (val(b + 2) != lfo.smoothing) {
      lfo.smoothing = val(b + 2);
      lfo.smooth_rate = 0.0F;
    }
    lfo.depth = val(b + 3);
    // The sample loop skips LFOs without an active route, so they get a single tick per update
    // here.
    if (v.lfo_in_use[l] == 0) (void)tick_voice_lfo(lfo, v.sample_rate);
  }
  // 13. display values
  for (std::size_t l = 0; l < 3; ++l) {
    // Uses the depth just refreshed, unlike the matrix source above. The snapshot has its own
    // order too: entry 3 is envelope 4, not envelope 0.
    v.source_snapshot[l] = v.lfos[l].output * v.lfos[l].depth;
    v.lfo_phases[l] = v.lfos[l].phase;
  }
  v.source_snapshot[3] = env(4);
  v.source_snapshot[4] = env(0);
  v.source_snapshot[5] = env(1);
  v.source_snapshot[6] = v.velocity;
  v.source_snapshot[7] = src[20];
  v.source_snapshot[8] = v.note_random;
  v.source_snapshot[9] = drift;
  v.source_snapshot[10] = v.expression[0];
  v.source_snapshot[11] = v.expression[1];
  v.source_snapshot[12] = env(2);
  v.source_snapshot[13] = env(3);
  v.source_snapshot[14] = env(5);
  v.source_snapshot[15] = env(6);
  v.source_snapshot[16] = env(7);
  for (std::size_t e = 0; e < 8; ++e) v.envelope_positions[e] = envelope_display_position(v.envelopes[e]);
  // 14. meters
  v.slot_peaks = {};
  // Meters restart at each update, so the peaks gathered by the sample pass cover the frames since
  // the last one.
  v.filter_meter_a = 0.0F;
  v.filter_meter_b = 0.0F;
  v.oscillator_count = 0;
  // 15. slots
  for (std::size_t s = 0; s < kOscSlots; ++s) {
    // Has to run before the slot's enabled flag, unison count and balance are read below.
    push_slot_params(v, s, p, in.quality_level);
    const OscillatorSlot& slot = v.slots[s];
    if (slot.enabled != 0) {
      // Counts the main oscillator plus the copies that exist: with three copies allocated and a
      // unison count of 8, the slot adds 4.
      v.oscillator_count = static_cast<std::uint16_t>(
          v.oscillator_count + std::min<std::uint64_t>(slot.unison.size() + 1, slot.unison_count));
    }
  }
  // 16. bus needs
  std::array<std::uint8_t, 3> need{};
  for (OscillatorSlot& slot : v.slots) {
    if (slot.enabled == 0) continue;
    // Without the split everything goes to bus 0, and a zero balance also keeps bus 1 from being
    // requested.
    if (!in.split_enabled) slot.filter_balance = 0.0F;
    // A bus whose share is within 0.0005 of nothing is not run. A balance of 0.5 requests buses 0
    // and 1, while 0.9999 requests only bus 1.
    if (slot.filter_balance < 0.9995F) need[0] = 1;
    if (slot.filter_balance > 0.0005F) need[1] = 1;
    if (in.bus3_enabled && slot.bus3_send > 0.0005F) need[2] = 1;
  }
  for (std::size_t b = 0; b < 3; ++b) {
    // A bus coming back after an idle update starts with cleared filters; otherwise the state left
    // from its last use would sound.
    if (need[b] != 0 && v.bus_processed[b] == 0) {
      clear_voice_filter(v.filter_stages[b].a);
      clear_voice_filter(v.filter_stages[b].b);
    }
    v.bus_processed[b] = need[b];
  }
  v.bus_enabled = need;
  // 17. filter halves
  update_half(v, p, 726, 1399, false, drift);
  // Half B's parameters begin twelve entries after half A's, with the same layout and a separate
  // variant switch.
  update_half(v, p, 738, 1400, true, drift);
  // 18. output gains
  v.output_gain_a = v.gain_shaping != 0 ? (1.0F + 0.9F * val(727)) / (1.0F + 1.4F * val(728)) : 1.0F;
  // The mean of the two levels is divided by 0.7, so both at 0.7 give unity and both at 1 give
  // about 1.43.
  v.output_gain_b = (val(1000) + val(1006)) * 0.5F / 0.7F;
  const float pan = std::clamp((val(1001) + val(1007)) * 0.5F, 0.0F, 1.0F);
  // Constant power pan: the squares of the two gains add up to 1. At centre both are 0.7071, which
  // the factor 1.4142136 in the sample pass brings back to unity.
  v.pan_left = std::cos(pan * kVoiceRenderPi / 2.0F);
  v.pan_right = std::sin(pan * kVoiceRenderPi / 2.0F);
  v.send_b = in.split_enabled ? (val(1002) + val(1008)) * 0.5F : 0.0F;
  v.send_c = (val(1003) + val(1009)) * 0.5F;
}

namespace {

using detail::F4;
using detail::abs4;
using detail::for_lanes;
using detail::load4;
using detail::max4;
using detail::splat4;
using detail::store4;

// The slot buffers of a chunk live on the stack.
constexpr std::size_t kChunk = kVoiceChunkFrames;

// x[j] *= g over n frames.
void scale_chunk(float* x, std::size_t n, float g) noexcept {
  const F4 g4 = splat4(g);
  for_lanes(n, [&](std::size_t j) { store4(x + j, load4(x + j) * g4); }, [&](std::size_t j) { x[j] *= g; });
}

// dst[j] += src[j] · w over n frames.
void add_scaled_chunk(float* dst, const float* src, float w, std::size_t n) noexcept {
  const F4 w4 = splat4(w);
  for_lanes(
      n, [&](std::size_t j) { store4(dst + j, load4(dst + j) + load4(src + j) * w4); },
      [&](std::size_t j) { dst[j] += src[j] * w; });
}

// One slot over n samples: its pitch glide, its oscillator and unison copies
// (each oscillator's samples in a row rather than interleaved with the other
// oscillators'; none reads another's state), the unison mix, level and pan.
void render_slot_chunk(HyperVoice& v, std::size_t s, std::size_t n, float* L, float* R) noexcept {
  OscillatorSlot& slot = v.slots[s];
  std::array<float, kChunk> hz;
  for (std::size_t j = 0; j < n; ++j) {
    // Snapping ends the exponential glide, which would otherwise only creep towards its target.
    // Once the pitch stands still the cached frequency below is reused.
    if (std::fabs(slot.target_pitch - slot.pitch) < 0.0001F) slot.pitch = slot.target_pitch;
    else slot.pitch += (slot.target_pitch - slot.pitch) * slot.glide_coeff;
    const float q = slot.pitch + slot.pitch_offset;
    // A NaN pitch never equals the cache, so it is recomputed each time; fast_exp2 then returns 1
    // and the slot plays at 440 Hz.
    if (!(q == slot.cached_pitch)) {
      slot.cached_pitch = q;
      slot.frequency = std::clamp(440.0F * fast_exp2((q - 69.0F) / 12.0F), 8.0F, 20000.0F);
    }
    hz[j] = slot.frequency;
  }
  const bool unison = slot.unison_count > 1 && !slot.unison.empty();
  // The unison count includes the main oscillator, hence the minus one. The result must not exceed
  // kUnisonCopiesMax, the size of the arrays below.
  const std::size_t copies = unison ? std::min<std::size_t>(slot.unison.size(), slot.unison_count - 1) : 0;
  std::array<std::array<float, kChunk>, kUnisonCopiesMax> copy_hz;
  std::array<std::array<float, kChunk>, kUnisonCopiesMax> copy_out;
  std::array<const float*, kUnisonCopiesMax> copy_in{};
  std::array<float*, kUnisonCopiesMax> copy_dst{};
  for (std::size_t c = 0; c < copies; ++c) {
    // Clamped again because the detune ratio can push a copy past the limits already applied to
    // the main pitch.
    for (std::size_t j = 0; j < n; ++j) copy_hz[c][j] = std::clamp(slot.detune_ratios[c] * hz[j], 8.0F, 20000.0F);
    copy_in[c] = copy_hz[c].data();
    copy_dst[c] = copy_out[c].data();
  }
  const bool laned = copies > 0 && render_unison_block(slot.oscillator, std::span(slot.unison.data(), copies),
                                                      hz.data(), copy_in.data(), n, v.sample_rate, L,
                                                      copy_dst.data());
  // When the joint renderer declines, or there are no copies, the main oscillator and each copy
  // are rendered one after another into the same buffers.
  if (!laned) {
    render_oscillator_block(slot.oscillator, hz.data(), n, v.sample_rate, L, slot.stereo_model != 0 ? R : nullptr);
    for (std::size_t c = 0; c < copies; ++c) {
      render_oscillator_block(slot.unison[c], copy_in[c], n, v.sample_rate, copy_dst[c], nullptr);
    }
  }
  // The joint path and the mono models write only L, so R is filled from it before the copies are
  // panned in.
  if (slot.stereo_model == 0 || laned) std::copy_n(L, n, R);
  if (unison) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t c = 0; c < copies; ++c) {
        const float xc = copy_out[c][j];
        const float u = slot.unison_pans[c];
        // A pan of 0 leaves a copy at full gain on both sides and only the far side is reduced:
        // 0.5 gives 0.5 left and 1 right, -1 silences the right.
        L[j] += xc * slot.unison_gain * (1.0F - std::max(u, 0.0F));
        R[j] += xc * slot.unison_gain * (1.0F + std::min(u, 0.0F));
      }
      L[j] *= slot.unison_norm;
      R[j] *= slot.unison_norm;
    }
  }
  scale_chunk(L, n, slot.level * slot.pan_left);
  scale_chunk(R, n, slot.level * slot.pan_right);
  // Starts from the stored peak so that it keeps growing over the chunks of a block.
  float peak = v.slot_peaks[s];
  F4 peak4 = splat4(peak);
  for_lanes(
      n, [&](std::size_t j) { peak4 = max4(peak4, (abs4(load4(L + j)) + abs4(load4(R + j))) / splat4(2.0F)); },
      [&](std::size_t j) { peak = std::max(peak, (std::fabs(L[j]) + std::fabs(R[j])) / 2.0F); });
  v.slot_peaks[s] = detail::max_lanes(peak4, peak);
}

// One filter bus over a chunk, each channel in a row: its two stereo inputs
// (the second used by the split routing) and half B's output when it runs
// on a copy. After the bus's halves ran, `in` holds half A's output and
// `b_l`, `b_r` point at half B's.
struct BusChunk {
  std::array<float, kChunk> in_l, in_r, in2_l, in2_r, copy_l, copy_r;
  // After place_half_b these point into this struct's own arrays, so a copied BusChunk would still
  // refer to the original's buffers.
  float* b_l = nullptr;
  float* b_r = nullptr;
};

// Half B of the parallel routing reads the bus input before half A runs on
// it in place.
void keep_bus_input(const HyperVoice& v, BusChunk& b, std::size_t n) noexcept {
  if (v.filter_routing != 1) return;
  std::copy_n(b.in_l.data(), n, b.copy_l.data());
  std::copy_n(b.in_r.data(), n, b.copy_r.data());
}

// Where bus k's half B runs, after half A ran in place on the first input:
// on A's output (serial; on a copy unless B is off, which passes A's output
// through unchanged), on the kept first input (parallel) or on the second
// input (split). Each half's samples in a row: neither reads the other's
// state.
void place_half_b(const HyperVoice& v, std::size_t k, BusChunk& b, std::size_t n) noexcept {
  const FilterStage& st = v.filter_stages[k];
  float* bl = b.copy_l.data();
  float* br = b.copy_r.data();
  if (v.filter_routing == 0 && st.b.mix <= 0.0F) {
    bl = b.in_l.data();
    br = b.in_r.data();
  } else if (v.filter_routing == 0) {
    // The copy keeps A's output intact for meter A while B filters in place.
    std::copy_n(b.in_l.data(), n, bl);
    std::copy_n(b.in_r.data(), n, br);
  } else if (v.filter_routing != 1) {
    bl = b.in2_l.data();
    br = b.in2_r.data();
  }
  b.b_l = bl;
  b.b_r = br;
}

// The enabled buses' halves over n frames. With all three buses on, each
// half's three filters (which share their settings) run side by side where
// the form allows.
void filter_buses_chunk(HyperVoice& v, std::array<BusChunk, 3>& bus, std::size_t n) noexcept {
  if (v.bus_enabled[0] == 0 || v.bus_enabled[1] == 0 || v.bus_enabled[2] == 0) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (v.bus_enabled[k] == 0) continue;
      BusChunk& b = bus[k];
      keep_bus_input(v, b, n);
      process_voice_filter_block(v.filter_stages[k].a, b.in_l.data(), b.in_r.data(), n);
      place_half_b(v, k, b, n);
      process_voice_filter_block(v.filter_stages[k].b, b.b_l, b.b_r, n);
    }
    return;
  }
  const auto run_half = [&](VoiceFilter FilterStage::*half, float* const (&left)[3], float* const (&right)[3]) {
    // A false result must mean that the buffers are still untouched, because the loop below then
    // filters the same data in place.
    if (process_voice_filter_trio(v.filter_stages[0].*half, v.filter_stages[1].*half, v.filter_stages[2].*half, left,
                                  right, n)) {
      return;
    }
    for (std::size_t k = 0; k < 3; ++k) process_voice_filter_block(v.filter_stages[k].*half, left[k], right[k], n);
  };
  for (BusChunk& b : bus) keep_bus_input(v, b, n);
  float* const a_left[3] = {bus[0].in_l.data(), bus[1].in_l.data(), bus[2].in_l.data()};
  float* const a_right[3] = {bus[0].in_r.data(), bus[1].in_r.data(), bus[2].in_r.data()};
  run_half(&FilterStage::a, a_left, a_right);
  // Needs half A finished on each bus, and must precede the arrays below, which collect the
  // pointers it sets.
  for (std::size_t k = 0; k < 3; ++k) place_half_b(v, k, bus[k], n);
  float* const b_left[3] = {bus[0].b_l, bus[1].b_l, bus[2].b_l};
  float* const b_right[3] = {bus[0].b_r, bus[1].b_r, bus[2].b_r};
  run_half(&FilterStage::b, b_left, b_right);
}

// Up to kChunk frames of six outputs each; returns the frames the voice
// sounded.
std::size_t render_voice_chunk(HyperVoice& v, float* out, std::size_t n) noexcept {
  // The per-sample clocks first: a voice renders up to and including the
  // sample at which its amplitude envelope ends, and nothing after it.
  std::array<float, kChunk> amp;
  std::size_t live = 0;
  if (v.active != 0) {
    while (live < n) {
      // The age stops at its maximum instead of wrapping back to zero.
      if (v.age < UINT64_MAX) ++v.age;
      for (std::size_t l = 0; l < 3; ++l) {
        if (v.lfo_in_use[l] != 0) (void)tick_voice_lfo(v.lfos[l], v.sample_rate);
      }
      amp[live++] = tick_voice_envelope(v.envelopes[0]);
      // Envelopes 1 to 7 are not ticked here; this count lets settle_voice_envelopes advance them
      // in one go.
      ++v.deferred_envelope_ticks;
      if (v.envelopes[0].stage == 0) break;
    }
    v.active = v.envelopes[0].stage != 0 ? 1 : 0;
  }
  // Silences the frames after the voice's end, six floats each: with n = 64 and live = 10, 324
  // floats from index 60. An inactive voice clears the whole chunk.
  std::fill_n(out + 6 * live, 6 * (n - live), 0.0F);
  if (live == 0) return 0;
  std::array<std::array<float, kChunk>, kOscSlots> slot_l;
  std::array<std::array<float, kChunk>, kOscSlots> slot_r;
  std::array<std::uint8_t, kOscSlots> sounding{};
  for (std::size_t s = 0; s < kOscSlots; ++s) {
    const OscillatorSlot& slot = v.slots[s];
    // Written as a negated comparison so that a NaN level also skips the slot. A skipped slot's
    // glide and oscillators stand still.
    if (slot.enabled == 0 || !(slot.level > 0.0001F)) continue;
    sounding[s] = 1;
    render_slot_chunk(v, s, live, slot_l[s].data(), slot_r[s].data());
  }
  // Each bus input is 0 plus the slots' weighted samples, in slot order.
  const bool split = v.filter_routing == 2;
  std::array<BusChunk, 3> bus;
  for (std::size_t k = 0; k < 3; ++k) {
    if (v.bus_enabled[k] == 0) continue;
    BusChunk& b = bus[k];
    std::fill_n(b.in_l.data(), live, 0.0F);
    std::fill_n(b.in_r.data(), live, 0.0F);
    if (split) {
      std::fill_n(b.in2_l.data(), live, 0.0F);
      std::fill_n(b.in2_r.data(), live, 0.0F);
    }
  }
  for (std::size_t s = 0; s < kOscSlots; ++s) {
    if (sounding[s] == 0) continue;
    const OscillatorSlot& slot = v.slots[s];
    // In the split routing slots 2 to 4 feed half B through the second input, and the other slots
    // feed half A.
    const bool second = split && s >= 2 && s <= 4;
    for (std::size_t k = 0; k < 3; ++k) {
      if (v.bus_enabled[k] == 0) continue;
      // Balance crossfades between buses 0 and 1: 0.25 sends 0.75 and 0.25. The third bus's send
      // comes on top and takes nothing from them.
      const float w = k == 0 ? 1.0F - slot.filter_balance : (k == 1 ? slot.filter_balance : slot.bus3_send);
      BusChunk& b = bus[k];
      add_scaled_chunk(second ? b.in2_l.data() : b.in_l.data(), slot_l[s].data(), w, live);
      add_scaled_chunk(second ? b.in2_r.data() : b.in_r.data(), slot_r[s].data(), w, live);
    }
  }
  filter_buses_chunk(v, bus, live);
  // The declick ramp, frame by frame.
  std::array<float, kChunk> ramp;
  float declick = v.declick_gain;
  for (std::size_t j = 0; j < live; ++j) {
    if (declick < 1.0F) declick = std::min(declick + v.declick_step, 1.0F);
    // The curve flattens as it reaches 1, so the fade ends without a corner; a declick of 0.5
    // gives 0.75.
    ramp[j] = (2.0F - declick) * declick;
  }
  v.declick_gain = declick;
  // Per frame: the halves' sums for the meters and each bus's output, added
  // bus by bus from 0, then the six outputs; `T` is one frame (float) or
  // four side by side (F4), with the same operations either way.
  const std::uint8_t routing = v.filter_routing;
  const float ga = v.filter_gain_a, gb = v.filter_gain_b;
  const float gain = v.output_gain_a * v.output_gain_b;
  const float main_l = 1.4142135F * v.pan_left, main_r = 1.4142135F * v.pan_right;
  const float send_b = v.send_b, send_c = v.send_c, keep = 1.0F - v.send_b;
  float meter_a = v.filter_meter_a, meter_b = v.filter_meter_b;
  F4 meter_a4 = splat4(meter_a), meter_b4 = splat4(meter_b);
  const auto frame = [&]<typename T>(std::size_t j, T& ma, T& mb, T (&o)[6]) {
    const auto at = [j](const float* p) {
      if constexpr (std::is_same_v<T, float>) return p[j];
      else return load4(p + j);
    };
    const auto magnitude = [](T x) {
      if constexpr (std::is_same_v<T, float>) return std::fabs(x);
      else return abs4(x);
    };
    T S[3][2] = {};
    T asum[2] = {}, bsum[2] = {};
    for (std::size_t k = 0; k < 3; ++k) {
      if (v.bus_enabled[k] == 0) continue;
      const BusChunk& b = bus[k];
      const T al = at(b.in_l.data()), ar = at(b.in_r.data()), bl = at(b.b_l), br = at(b.b_r);
      // In series only B's output goes on, and the mute and solo gains are not applied. A's output
      // serves the meter alone.
      if (routing == 0) {
        asum[0] += al;
        asum[1] += ar;
        bsum[0] += bl;
        bsum[1] += br;
        S[k][0] = bl;
        S[k][1] = br;
        continue;
      }
      S[k][0] = al * ga + bl * gb;
      S[k][1] = ar * ga + br * gb;
      if (routing == 1) {
        // Both parallel halves received the same input, so their sum is averaged. Split halves
        // carry different slots and are not halved.
        S[k][0] = S[k][0] / 2.0F;
        S[k][1] = S[k][1] / 2.0F;
      }
      asum[0] += al * ga;
      asum[1] += ar * ga;
      bsum[0] += bl * gb;
      bsum[1] += br * gb;
    }
    const T va = (magnitude(asum[0]) + magnitude(asum[1])) / 2.0F;
    const T vb = (magnitude(bsum[0]) + magnitude(bsum[1])) / 2.0F;
    // The comparison is false for a NaN level, so such a frame leaves the meter at its previous
    // value.
    ma = ma < va ? va : ma;
    mb = mb < vb ? vb : mb;
    const T r = at(ramp.data());
    const T G = gain * at(amp.data());
    // Panning applies to bus 0 alone; buses 1 and 2 reach their outputs without it.
    const T ml = main_l * S[0][0] * G * r;
    const T mr = main_r * S[0][1] * G * r;
    // The second send takes its share from the main pair while the third only adds a copy: send_b
    // = 0.3 leaves 0.7 on outputs 0 and 1.
    o[0] = keep * ml;
    o[1] = keep * mr;
    o[2] = send_b * ml + r * G * S[1][0];
    o[3] = send_b * mr + r * G * S[1][1];
    o[4] = send_c * ml + r * G * S[2][0];
    o[5] = send_c * mr + r * G * S[2][1];
  };
  for_lanes(
      live,
      [&](std::size_t j) {
        F4 o[6];
        frame(j, meter_a4, meter_b4, o);
        detail::store_frames6(out + 6 * j, o);
      },
      [&](std::size_t j) {
        float o[6];
        frame(j, meter_a, meter_b, o);
        std::copy_n(o, 6, out + 6 * j);
      });
  // Joins the peaks of the four-wide groups with that of the single frames.
  v.filter_meter_a = detail::max_lanes(meter_a4, meter_a);
  v.filter_meter_b = detail::max_lanes(meter_b4, meter_b);
  return live;
}

}  // namespace

// Writes 6 * frames floats to out and returns how many frames the voice sounded. Chunks after the
// voice's end still run, to fill their part with zeros, and add nothing to the count.
std::size_t render_hyper_voice_block(HyperVoice& v, float* out, std::size_t frames) noexcept {
  std::size_t sounded = 0;
  for (std::size_t start = 0; start < frames; start += kChunk) {
    sounded += render_voice_chunk(v, out + 6 * start, std::min(kChunk, frames - start));
  }
  return sounded;
}

// Renders a single frame through the same chunk code, so it advances the same voice state as the
// block form.
VoiceFrame render_hyper_voice(HyperVoice& v) noexcept {
  VoiceFrame out{};
  (void)render_voice_chunk(v, out.data(), 1);
  return out;
}

}  // namespace kv::synth
