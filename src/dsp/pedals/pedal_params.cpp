// A pedal's values to its state's settings and coefficients, and a board's
// parameter block applied: the input section, oversampling, the on/off
// switches with their levels and tails, and the pedals whose values changed.
#include "dsp/pedals/pedalboard.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace kv::dsp {

namespace {

// Turns plain parameter values into running pedal state in two layers. set_pedal_params walks the
// board on a new parameter block, settles the level and tail of each pedal, and stores changed
// values in the pedal. It then calls apply_pedal_params, which reads those stored values and
// writes the settings of whichever state the variant holds. Values must be stored before that
// call, and the fresh flag makes a pedal's first block take effect at once instead of gliding.
constexpr double kPedalboardPi = std::numbers::pi;

using K = PedalKind;

// Gains without a range of their own are held where the processing stays
// finite: a parameter of 1e30 dB would otherwise turn every sample into inf.
constexpr double kGainDbLimit = 48.0;
// A linear factor, not decibels: 16 is about +24 dB.
constexpr double kLevelLimit = 16.0;

// Both ends are bounded, so 1e30 becomes 48 and -1e30 becomes -48.
double db_limited(float v) noexcept { return std::clamp(static_cast<double>(v), -kGainDbLimit, kGainDbLimit); }

// Mode knobs arrive as floats; 1.5 becomes 2 and -0.5 becomes -1, which matches no listed mode and
// so takes the default branch.
double round_half_away(float v) noexcept { return std::round(static_cast<double>(v)); }

}  // namespace

// The branch is picked at compile time from the state's type, so a new alternative in PedalState
// needs its own branch here or it lands in the final else. Kinds that share a type, such as the
// three drives, are told apart by pedal.kind.
void apply_pedal_params(Pedal& pedal, float sample_rate, const PrebuiltCircuitTable* table, bool solve) noexcept {
  const double sr = sample_rate;
  const auto& v = pedal.params;
  const auto d = [&](std::size_t i) { return static_cast<double>(v[i]); };
  // Reset first because only the drive branch sets another level; the stage loops multiply every
  // pedal's output by it.
  pedal.output_level = 1.0;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BoostPedal>) {
          set_boost_params(s, db_limited(v[0]), std::clamp(d(1), -kGainDbLimit, kGainDbLimit), sr);
        } else if constexpr (std::is_same_v<T, DrivePedal>) {
          s.settings.drive = v[0];
          // An exponential knob: 0 gives 400, 0.5 about 1789 and 1 gives 8000, so equal turns
          // change the value by equal ratios.
          s.settings.tone = 400.0F * std::pow(20.0F, std::clamp(v[1], 0.0F, 1.0F));
          // The fuzz row has three parameters, so its fourth value is zero and would mean a fully
          // dry mix; it is forced to fully wet instead.
          const bool fuzz = pedal.kind == K::fuzz;
          s.settings.mix = fuzz ? 1.0F : v[3];
          s.settings.character = pedal.kind == K::overdrive ? 0 : pedal.kind == K::distortion ? 3 : 2;
          s.settings.on = 1;
          // The level is applied outside the saturator, by the stage loops, and scales only the
          // pedal's own output. A negative value down to -16 is let through and inverts the
          // polarity.
          pedal.output_level = std::clamp(d(2), -kLevelLimit, kLevelLimit);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<CircuitPedal>>) {
          const std::size_t count = pedal_kind_info(pedal.kind).count;
          // A null table means none was prepared for this pedal; `solve` then tells the circuit
          // code whether it may solve one in place, which the audio thread must not do.
          const CircuitTable* t = table != nullptr ? &table->table : nullptr;
          (void)set_circuit_knobs(s->first, v, count, t, solve);
          // The right channel's stage gets the same knobs and table as the left, so the two
          // channels stay matched.
          if (s->second) (void)set_circuit_knobs(*s->second, v, count, t, solve);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProComp>>) {
          // The knobs are in milliseconds and the compressor takes seconds: the default attack of
          // 8 becomes 0.008. Settings without a knob are fixed here.
          ProCompParams c{.threshold = d(0), .ratio = d(1), .attack = d(2) / 1000.0, .release = d(3) / 1000.0,
                          .knee = 6.0, .makeup = std::clamp(d(4), -kGainDbLimit, kGainDbLimit), .mix = 1.0,
                          .lookahead = 0.0, .sidechain_hz = 20.0, .detector = 0.0, .adaptive = 0.0,
                          .character = d(5)};
          set_comp_params(*s, c);
        } else if constexpr (std::is_same_v<T, GatePedal>) {
          // Times are converted from milliseconds to seconds here too, so the default hold of 40
          // becomes 0.04. Only the settings are replaced; the gate's running state is kept.
          s.settings = GateParams{.threshold = v[0], .attack = v[1] / 1000.0F, .hold = v[2] / 1000.0F,
                                  .release = v[3] / 1000.0F, .range = -60.0F, .mix = 1.0F, .on = 1};
        } else if constexpr (std::is_same_v<T, EqPedal>) {
          set_eq_pedal_params(s, {db_limited(v[0]), db_limited(v[1]), db_limited(v[2]), db_limited(v[3]),
                                  db_limited(v[4])},
                              sr);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ChorusState>>) {
          ChorusState& c = *s;
          c.rate = d(0);
          c.depth = d(1);
          c.delay_ms = 12.0;
          c.width = d(2);
          c.mix = std::clamp(d(3), 0.0, 1.0);
          c.voices = 3.0;
          c.feedback_param = 0.0;
          c.bbd_mode = v[6] >= 0.5F ? 1 : 0;
          // The phase step is in radians per sample: 0.8 Hz at 48 kHz gives about 0.000105. The
          // clamp applies to the step, while `rate` above keeps the raw value.
          c.increment = 2.0 * kPedalboardPi * std::clamp(d(0), 0.05, 8.0) / sr;
          c.centre = 12.0 * sr / 1000.0;
          // The sweep reaches at most 7.2 ms around a 12 ms centre, so centre minus sweep never
          // falls below 4.8 ms, or 230.4 samples at 48 kHz.
          c.sweep = 7.2 * std::clamp(d(1), 0.0, 1.0) * sr / 1000.0;
          c.offset = std::clamp(d(2), 0.0, 1.0) * kPedalboardPi;
          c.voice_count = 3;
          c.feedback = 0.0;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<FlangerState>>) {
          FlangerState& f = *s;
          f.increment = 2.0 * kPedalboardPi * std::min(std::max(d(0), 0.02), 8.0) / sr;
          f.centre = 2.4 * sr / 1000.0;
          // Capped at 85 percent of the centre so that centre minus sweep stays positive: at 48
          // kHz the centre is 115.2 samples and the widest sweep 97.92, leaving 17.28.
          f.sweep = f.centre * std::clamp(d(1), 0.0, 1.0) * 0.85;
          // Held below one in magnitude so that what recirculates dies away instead of building
          // up; negative feedback is allowed.
          f.feedback = std::clamp(d(2), -0.95, 0.95);
          f.offset = kPedalboardPi / 2.0;
          f.mix = std::clamp(d(3), 0.0, 1.0);
          f.bbd_mode = v[6] >= 0.5F ? 1 : 0;
          // Both channels get the same stage count, bounded so that a wild value cannot reach the
          // delay model.
          f.left_bbd.stages = f.right_bbd.stages = std::clamp(v[7], 512.0F, 4096.0F);
          f.left_bbd.noise = f.right_bbd.noise = 0.000251F;
        } else if constexpr (std::is_same_v<T, PhaserState>) {
          set_phaser_params(s, PhaserParams{.rate = d(0), .depth = d(1), .centre = 800.0, .feedback = d(7),
                                            .stages = d(2), .width = 0.5, .mix = d(3), .character = d(6)});
        } else if constexpr (std::is_same_v<T, TremoloState>) {
          // Cycles per sample here, not radians as in the chorus and flanger, and taken from the
          // rate stored in the state rather than the `sample_rate` argument.
          s.increment = std::clamp(d(0), 0.1, 20.0) / s.sample_rate;
          s.depth = std::clamp(d(1), 0.0, 1.0);
          // The clamp comes before the cast because converting a negative float to an unsigned
          // integer is undefined. 2.9 selects shape 2, and -1 selects shape 0.
          s.shape = static_cast<std::uint32_t>(std::clamp(std::trunc(d(2)), 0.0, 3.0));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<VibratoState>>) {
          s->shape = 0;
          s->depth = std::clamp(d(1), 0.0, 1.0);
          s->mix = std::clamp(d(2), 0.0, 1.0);
          s->increment = std::clamp(d(0), 0.1, 14.0) / s->sample_rate;
        } else if constexpr (std::is_same_v<T, AutowahPedal>) {
          set_autowah_params(s, d(0), d(1), d(2), d(3));
        } else if constexpr (std::is_same_v<T, WahPedal>) {
          set_wah_params(s, d(0), d(1), d(2), d(3), sr);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProDelay>>) {
          const double m = round_half_away(v[4]);
          // Tape is both mode 2, the table's default, and the fallback for unlisted numbers such
          // as 7. Only ping-pong gets a stereo width.
          ProDelayMode mode = ProDelayMode::Tape;
          double width = 0.0;
          if (m == 0.0) {
            mode = ProDelayMode::Clean;
          } else if (m == 1.0) {
            mode = ProDelayMode::LoFi;
          } else if (m == 3.0) {
            mode = ProDelayMode::PingPong;
            width = 0.85;
          }
          // The time goes from milliseconds to seconds, so 380 becomes 0.38, and the tone follows
          // the same 400 to 8000 curve as the drives.
          set_pro_delay_params(*s, ProDelayParams{.time = d(0) / 1000.0, .feedback = d(1),
                                                  .tone = 400.0 * std::pow(20.0, std::clamp(d(2), 0.0, 1.0)),
                                                  .width = width, .mix = d(3), .wow = 0.0, .flutter = 0.0,
                                                  .saturation = 0.0, .spread = 0.0, .taps = 3.0, .duck = 0.0,
                                                  .pitch = 12.0, .mode = static_cast<std::uint8_t>(mode),
                                                  .hold = false});
        } else if constexpr (std::is_same_v<T, std::unique_ptr<SpringPedal>>) {
          s->mix = d(0);
          s->decay = d(1);
          s->tension = d(2);
          s->tone = d(3);
          s->drip = d(4);
          // The call receives nothing but the state, so the five fields above have to be written
          // before it.
          set_spring_params(*s);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Harmonizer>>) {
          namespace hs = harm_setting;
          // "mode" picks the voices' kind and where the key comes from.
          const double m = round_half_away(v[6]);
          // The starting pair serves mode 1 and any unlisted number. As (voice kind, key source),
          // mode 0 gives (0, 0), mode 1 (1, 0), mode 2 (1, 1) and mode 3 (2, 2).
          float voice_mode = 1.0F;
          float source = 0.0F;
          if (m == 0.0) {
            voice_mode = 0.0F;
          } else if (m == 2.0) {
            source = 1.0F;
          } else if (m == 3.0) {
            voice_mode = 2.0F;
            source = 2.0F;
          }
          HarmonizerSettings& h = s->settings;
          h[hs::enabled] = 1.0F;
          h[hs::mix] = v[7];
          h[hs::dry] = 1.0F;
          h[hs::key_source] = source;
          h[hs::root] = v[4];
          h[hs::scale_mask] = v[5];
          h[hs::range] = 2.0F;
          for (std::size_t k = 0; k < kHarmVoices; ++k) {
            // Settings are one flat array, with each voice a run of kHarmVoiceSettings floats, so
            // voice k starts k runs after the first.
            float* voice = &h[hs::voices + k * kHarmVoiceSettings];
            if (k < 2) {
              voice[hs::kind] = voice_mode;
              voice[hs::amount] = v[k];
              // Maps 0..1 onto -60..+6 dB: the default 0.8 gives -7.2, and 0 gives the same -60
              // that silences the unused voices.
              voice[hs::level] = std::clamp(v[2 + k], 0.0F, 1.0F) * 66.0F - 60.0F;
              voice[hs::pan] = 0.0F;
              voice[hs::detune] = 0.0F;
              voice[hs::delay] = 0.0F;
            } else {
              // The pedal offers two voices; the others are only turned down, and their remaining
              // settings keep what they held.
              voice[hs::level] = -60.0F;
            }
          }
        } else {
          // The only alternative left at this point is the reverb.
          set_pro_reverb_params(*s, ProReverbParams{.decay = d(1), .damp = d(2), .size = d(0), .predelay = 0.0,
                                                    .width = 1.0, .mix = d(3), .diffusion = 0.7, .mod_rate = 0.8,
                                                    .mod_depth = 0.35, .shimmer = 0.0, .shimmer_semitones = 12.0,
                                                    .low_cut = 0.1, .gate_time = 0.25, .bass_mult = 1.0,
                                                    .early = 0.35, .duck = 0.0, .freeze = 0.0, .bloom = 0.0,
                                                    .type = 0});
        }
      },
      pedal.state);
}

// Pedals are matched to slots by stage and position alone, so the block must describe the same
// layout the board was built from.
void set_pedal_params(Pedalboard& board, const BoardParams& params, std::span<const PrebuiltCircuitTable> tables,
                      bool solve) noexcept {
  board.trim = params.trim;
  board.gate_threshold = params.gate_threshold;
  board.gate_release = params.gate_release;
  board.gate_on = params.gate_on;
  // A trim that is not a number, or one far past any use, would leave no
  // finite sample after it.
  const float trim = std::isnan(params.trim) ? 0.0F : std::clamp(params.trim, -96.0F, 48.0F);
  // Decibels to a linear factor: +6 gives about 1.995 and 0 gives exactly 1.
  board.trim_gain = std::pow(10.0F, trim / 20.0F);
  // Rebuilt on every call, with the release turned from milliseconds to seconds. The gate's
  // envelope lives in gate_state and carries on undisturbed.
  board.gate_settings = GateParams{.threshold = params.gate_threshold, .attack = 0.002F, .hold = 0.08F,
                                   .release = params.gate_release / 1000.0F, .range = -60.0F, .mix = 1.0F,
                                   .on = static_cast<std::uint8_t>(params.gate_on != 0 ? 1 : 0)};
  // The circuit pedals are the only users of the factor.
  if (params.oversample != board.oversample) {
    // Stored so that the next block with the same factor skips this walk. It runs before the slot
    // loop, so knobs applied below meet the new factor.
    board.oversample = params.oversample;
    for (auto& stage : board.stages) {
      for (Pedal& p : stage) {
        auto* c = std::get_if<std::unique_ptr<CircuitPedal>>(&p.state);
        if (c == nullptr) continue;
        set_circuit_oversampling((*c)->first, params.oversample);
        if ((*c)->second) set_circuit_oversampling(*(*c)->second, params.oversample);
      }
    }
  }
  for (std::size_t s = 0; s < kBoardStages; ++s) {
    // Taking the smallest of the three counts keeps the indices inside both the board and the
    // block when they disagree; surplus pedals or slots are left alone.
    const std::size_t n = std::min<std::size_t>({params.counts[s], board.stages[s].size(), kPedalsPerStage});
    for (std::size_t j = 0; j < n; ++j) {
      Pedal& p = board.stages[s][j];
      const PedalSlot& slot = params.slots[s][j];
      bool changed = false;
      for (std::size_t i = 0; i < kPedalParams; ++i) {
        // A NaN on either side counts as a difference.
        if (!(slot.values[i] == p.params[i])) changed = true;
      }
      // Any non-zero flag becomes 1, so that a 2 on the wire does not look like a switch when
      // compared with the stored 0 or 1.
      const std::uint8_t on = slot.on != 0 ? 1 : 0;
      // A plain on/off switch leaves this false for a pedal already in use, so its coefficients
      // are not recomputed while it crossfades.
      bool apply = changed;
      if (on == p.on) {
        if (p.fresh != 0) {
          // A fresh pedal has no earlier sound to fade from, so its level starts at the end value.
          p.level = on != 0 ? 1.0F : 0.0F;
          p.tail_counter = 0;
          apply = true;
        }
      } else if (on != 0) {
        // Switching back on cancels the rest of the tail fade. The level is not reset: it climbs
        // from wherever the fade had brought it.
        p.tail_counter = 0;
        p.on = 1;
        if (p.fresh != 0) {
          p.level = 1.0F;
          apply = true;
        }
      } else {
        // Loads the full tail, which advance_level then counts down sample by sample. A fresh
        // pedal has nothing to ring out, so its counter is cleared again below.
        p.tail_counter = p.tail_length;
        p.on = 0;
        if (p.fresh != 0) {
          p.level = 0.0F;
          p.tail_counter = 0;
          apply = true;
        }
      }
      if (apply) {
        // Remembered before the flag is cleared, since the delay's jump to its target time below
        // must happen only on the first application.
        const bool first = p.fresh != 0;
        p.params = slot.values;
        p.fresh = 0;
        const PrebuiltCircuitTable* table = nullptr;
        // The last table that matches this stage and position is used, and the pointer stays null
        // when none does. Pedals other than the circuit kinds ignore it.
        for (const PrebuiltCircuitTable& t : tables)
          if (t.stage == s && t.position == j) table = &t;
        apply_pedal_params(p, board.sample_rate, table, solve);
        // A pedal's first values are where it starts, not where it glides
        // to from its kind's defaults.
        if (auto* delay = std::get_if<std::unique_ptr<ProDelay>>(&p.state); first && delay != nullptr && *delay) {
          (*delay)->current_left = (*delay)->target_left;
          (*delay)->current_right = (*delay)->target_right;
        }
      }
    }
  }
}

}  // namespace kv::dsp
