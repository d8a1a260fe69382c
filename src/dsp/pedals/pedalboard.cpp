#include "dsp/pedals/pedalboard.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

#include "core/util/convert.hpp"

namespace kv::dsp {

namespace {

constexpr double kPedalboardPi = std::numbers::pi;

using K = PedalKind;

constexpr std::array<PedalKindInfo, kPedalKinds> kKinds{{
    {"boost", 2, {"gain", "tone"}, {6.0F, 0.6F}},
    {"overdrive", 4, {"drive", "tone", "level", "mix"}, {0.5F, 0.6F, 0.7F, 1.0F}},
    {"distortion", 4, {"drive", "tone", "level", "mix"}, {0.7F, 0.5F, 0.7F, 1.0F}},
    {"fuzz", 3, {"drive", "tone", "level"}, {0.8F, 0.4F, 0.6F}},
    {"ts9", 3, {"drive", "tone", "level"}, {0.5F, 0.5F, 0.6F}},
    {"klon", 3, {"gain", "treble", "level"}, {0.4F, 0.5F, 0.6F}},
    {"bigmuff", 3, {"sustain", "tone", "volume"}, {0.7F, 0.5F, 0.5F}},
    {"fuzzface", 4, {"fuzz", "volume", "bias", "gtrVol"}, {0.8F, 0.6F, 0.5F, 1.0F}},
    {"rat", 3, {"distortion", "filter", "volume"}, {0.5F, 0.35F, 0.5F}},
    {"compressor", 6, {"threshold", "ratio", "attack", "release", "makeup", "character"},
     {-18.0F, 4.0F, 8.0F, 180.0F, 4.0F, 0.0F}},
    {"noiseGate", 4, {"threshold", "attack", "hold", "release"}, {-55.0F, 2.0F, 40.0F, 120.0F}},
    {"eq", 5, {"low", "lowMid", "mid", "hiMid", "high"}, {0.0F, 0.0F, 0.0F, 0.0F, 0.0F}},
    {"chorus", 7, {"rate", "depth", "width", "mix", "sync", "div", "mode"}, {0.8F, 0.4F, 0.7F, 0.5F, 0.0F, 2.0F, 0.0F}},
    {"flanger", 8, {"rate", "depth", "feedback", "mix", "sync", "div", "mode", "buckets"},
     {0.5F, 0.6F, 0.4F, 0.5F, 0.0F, 0.0F, 0.0F, 1024.0F}},
    {"phaser", 8, {"rate", "depth", "stages", "mix", "sync", "div", "character", "feedback"},
     {0.5F, 0.7F, 4.0F, 0.5F, 0.0F, 0.0F, 0.0F, 0.3F}},
    {"tremolo", 5, {"rate", "depth", "shape", "sync", "div"}, {5.0F, 0.6F, 0.0F, 0.0F, 8.0F}},
    {"vibrato", 5, {"rate", "depth", "mix", "sync", "div"}, {5.0F, 0.4F, 1.0F, 0.0F, 8.0F}},
    {"autowah", 6, {"freq", "rate", "depth", "res", "sync", "div"}, {600.0F, 2.5F, 0.7F, 0.6F, 0.0F, 5.0F}},
    {"wah", 4, {"pos", "range", "peak", "mix"}, {0.35F, 0.5F, 0.6F, 1.0F}},
    {"delay", 7, {"time", "feedback", "tone", "mix", "mode", "sync", "div"},
     {380.0F, 0.35F, 0.5F, 0.35F, 2.0F, 0.0F, 6.0F}},
    {"spring", 5, {"mix", "decay", "tension", "tone", "drip"}, {0.3F, 0.55F, 0.5F, 0.35F, 2.0F}},
    {"reverb", 4, {"size", "decay", "damp", "mix"}, {0.6F, 0.5F, 0.5F, 0.25F}},
    {"harmonizer", 8, {"v1", "v2", "v1Level", "v2Level", "root", "scale", "mode", "mix"},
     {4.0F, -3.0F, 0.8F, 0.0F, 0.0F, 2741.0F, 1.0F, 0.5F}},
}};

// Gains without a range of their own are held where the processing stays
// finite: a parameter of 1e30 dB would otherwise turn every sample into inf.
constexpr double kGainDbLimit = 48.0;
constexpr double kLevelLimit = 16.0;

double db_limited(float v) noexcept { return std::clamp(static_cast<double>(v), -kGainDbLimit, kGainDbLimit); }

GateParams starting_gate() noexcept {
  return GateParams{.threshold = -45.0F, .attack = 0.001F, .hold = 0.05F, .release = 0.1F, .range = -60.0F,
                    .mix = 1.0F, .on = 1};
}

GateState starting_gate_state(float sr) noexcept {
  GateState g;
  g.gain = 0.001F;
  g.open_level = 0.0056234132F;
  g.close_level = 0.0028183833F;
  g.range_gain = 0.001F;
  g.env_coef = std::exp(-1.0F / std::max(0.005F * sr, 1.0F));
  return g;
}

// Delay, spring and reverb ring for three seconds after switching off.
std::uint32_t tail_of(K kind, float sr) noexcept {
  if (kind != K::delay && kind != K::spring && kind != K::reverb) return 0;
  const float t = 3.0F * sr;
  return t > 0.0F ? core::saturate_cast<std::uint32_t>(t) : 0U;
}

double round_half_away(float v) noexcept { return std::round(static_cast<double>(v)); }

StereoSample run_stereo(Pedal& p, float sr, float l, float r) noexcept {
  return std::visit(
      [&](auto& s) -> StereoSample {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BoostPedal>) {
          return {static_cast<float>(s.gain * process_biquad64(s.left, l, 1e-18)),
                  static_cast<float>(s.gain * process_biquad64(s.right, r, 1e-18))};
        } else if constexpr (std::is_same_v<T, DrivePedal>) {
          return process_saturator_sample(s.sat, l, r, s.settings, sr);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<CircuitPedal>>) {
          if (s->second) {
            const auto o = process_circuit_pedal_pair(s->first, *s->second, l, r);
            return {static_cast<float>(o[0]), static_cast<float>(o[1])};
          }
          const auto a = static_cast<float>(process_circuit_pedal_sample(s->first, l));
          return {a, a};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProComp>>) {
          const StereoPair64 o = process_comp_sample(*s, l, r, l, r);
          return {static_cast<float>(o.left), static_cast<float>(o.right)};
        } else if constexpr (std::is_same_v<T, GatePedal>) {
          return process_gate_sample(s.state, l, r, l, r, s.settings, sr);
        } else if constexpr (std::is_same_v<T, EqPedal>) {
          double a = l;
          double b = r;
          for (std::size_t i = 0; i < 5; ++i) {
            a = process_biquad64(s.left[i], a, 1e-18);
            b = process_biquad64(s.right[i], b, 1e-18);
          }
          return {static_cast<float>(a), static_cast<float>(b)};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ChorusState>>) {
          return process_chorus_sample(*s, l, r);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<FlangerState>>) {
          return process_flanger_sample(*s, l, r);
        } else if constexpr (std::is_same_v<T, PhaserState>) {
          return process_phaser_sample(s, l, r);
        } else if constexpr (std::is_same_v<T, TremoloState>) {
          return process_tremolo_sample(s, l, r);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<VibratoState>>) {
          return process_vibrato_sample(*s, l, r);
        } else if constexpr (std::is_same_v<T, AutowahPedal>) {
          const auto o = process_autowah_sample(s, l, r);
          return {static_cast<float>(o[0]), static_cast<float>(o[1])};
        } else if constexpr (std::is_same_v<T, WahPedal>) {
          return {static_cast<float>(process_wah_sample(s, 0, l)), static_cast<float>(process_wah_sample(s, 1, r))};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProDelay>>) {
          const DelayStereo o = process_delay_sample(*s, l, r);
          return {static_cast<float>(o.left), static_cast<float>(o.right)};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<SpringPedal>>) {
          const auto o = process_spring_sample(*s, l, r);
          return {static_cast<float>(o[0]), static_cast<float>(o[1])};
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProReverb>>) {
          const ReverbStereo o = process_reverb_sample(*s, l, r);
          return {static_cast<float>(o.left), static_cast<float>(o.right)};
        } else {
          return process_harm_sample(*s, l, r, p.harmony_map);
        }
      },
      p.state);
}

// The mono stages feed a pedal its sample on both channels and keep the
// left output; boost, eq and wah run only their left filters there.
float run_mono(Pedal& p, float sr, float x) noexcept {
  if (auto* b = std::get_if<BoostPedal>(&p.state)) return static_cast<float>(b->gain * process_biquad64(b->left, x, 1e-18));
  if (auto* e = std::get_if<EqPedal>(&p.state)) {
    double a = x;
    for (Biquad64& f : e->left) a = process_biquad64(f, a, 1e-18);
    return static_cast<float>(a);
  }
  if (auto* w = std::get_if<WahPedal>(&p.state)) return static_cast<float>(process_wah_sample(*w, 0, x));
  if (auto* c = std::get_if<std::unique_ptr<CircuitPedal>>(&p.state))
    return static_cast<float>(process_circuit_pedal_sample((*c)->first, x));
  if (auto* h = std::get_if<std::unique_ptr<Harmonizer>>(&p.state)) {
    const StereoSample y = process_harm_sample(**h, x, x, p.harmony_map);
    return (y.left + y.right) / 2.0F;
  }
  return run_stereo(p, sr, x, x).left;
}

std::optional<CircuitVariant> circuit_variant(PedalKind kind) noexcept {
  switch (kind) {
    case K::ts9: return CircuitVariant::ts9;
    case K::klon: return CircuitVariant::klon;
    case K::bigmuff: return CircuitVariant::bigmuff;
    case K::fuzzface: return CircuitVariant::fuzzface;
    case K::rat: return CircuitVariant::rat;
    default: return std::nullopt;
  }
}

// The level ramp and tail bookkeeping of one pedal for one sample: false
// when the pedal is skipped; else `f` is the wet factor.
bool advance_level(Pedal& p, float& f) noexcept {
  f = 1.0F;
  if (p.on != 0) {
    p.level += (1.0F - p.level) * p.level_coef;
    return true;
  }
  if (p.level <= 1e-4F && p.tail_counter == 0) return false;
  p.level -= p.level * p.level_coef;
  if (p.tail_counter > 0) {
    --p.tail_counter;
    f = std::min(1.0F, static_cast<float>(p.tail_counter) * p.ramp_step);
  } else {
    f = 0.0F;
  }
  return true;
}

}  // namespace

const PedalKindInfo& pedal_kind_info(PedalKind kind) noexcept {
  return kKinds[std::min<std::size_t>(static_cast<std::size_t>(kind), kPedalKinds - 1)];
}

std::optional<PedalKind> pedal_kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kPedalKinds; ++i)
    if (kKinds[i].name == name) return static_cast<PedalKind>(i);
  return std::nullopt;
}

Pedal build_pedal(PedalKind kind, float sr, bool second) {
  const double rate = sr;
  Pedal p{.state = BoostPedal{}};
  switch (kind) {
    case K::boost: p.state = BoostPedal{}; break;
    case K::overdrive:
    case K::distortion:
    case K::fuzz: p.state = DrivePedal{.sat = new_saturator(sr), .settings = {}}; break;
    case K::ts9:
    case K::klon:
    case K::bigmuff:
    case K::fuzzface:
    case K::rat: {
      auto c = std::make_unique<CircuitPedal>(CircuitPedal{new_circuit_stage(*circuit_variant(kind), rate), std::nullopt});
      if (second) c->second = c->first;
      p.state = std::move(c);
      break;
    }
    case K::compressor: p.state = std::make_unique<ProComp>(new_pro_comp(rate)); break;
    case K::noiseGate: p.state = GatePedal{.state = starting_gate_state(sr), .settings = starting_gate()}; break;
    case K::eq: p.state = EqPedal{}; break;
    case K::chorus: p.state = std::make_unique<ChorusState>(new_bbd_pair(rate)); break;
    case K::flanger: p.state = std::make_unique<FlangerState>(new_short_mod_delay(rate)); break;
    case K::phaser: p.state = new_phaser(rate); break;
    case K::tremolo: p.state = new_tremolo(std::max(rate, 1.0)); break;
    case K::vibrato: p.state = std::make_unique<VibratoState>(new_vibrato(std::max(rate, 1.0))); break;
    case K::autowah: p.state = new_autowah_pedal(rate); break;
    case K::wah: p.state = WahPedal{}; break;
    case K::delay: p.state = std::make_unique<ProDelay>(new_pro_delay(rate)); break;
    case K::spring: p.state = std::make_unique<SpringPedal>(new_spring_pedal(rate)); break;
    case K::reverb: p.state = std::make_unique<ProReverb>(new_pro_reverb(rate)); break;
    case K::harmonizer: p.state = std::make_unique<Harmonizer>(new_harmonizer(sr)); break;
  }
  p.params = pedal_kind_info(kind).defaults;
  p.level_coef = 1.0F - std::exp(-1000.0F / (10.0F * sr));
  p.tail_length = tail_of(kind, sr);
  p.ramp_step = 1000.0F / (30.0F * sr);
  p.kind = kind;
  apply_pedal_params(p, sr);
  return p;
}

Pedalboard build_pedalboard(const BoardLayout& layout, float sr) {
  Pedalboard b;
  for (std::size_t s = 0; s < kBoardStages; ++s) {
    const std::size_t n = std::min<std::size_t>(layout.counts[s], kPedalsPerStage);
    b.stages[s].reserve(n);
    for (std::size_t j = 0; j < n; ++j) b.stages[s].push_back(build_pedal(layout.kinds[s][j], sr, s == 2));
  }
  b.gate_settings = starting_gate();
  b.gate_settings.on = 0;
  b.gate_state = starting_gate_state(sr);
  b.sample_rate = sr;
  return b;
}

std::vector<PrebuiltCircuitTable> prebuild_circuit_tables(const BoardLayout& layout, const BoardParams& params) {
  std::vector<PrebuiltCircuitTable> out;
  for (std::size_t s = 0; s < kBoardStages; ++s) {
    for (std::size_t j = 0; j < std::min<std::size_t>({layout.counts[s], params.counts[s], kPedalsPerStage}); ++j) {
      const auto variant = circuit_variant(layout.kinds[s][j]);
      if (!variant) continue;
      const double r = circuit_table_resistance(*variant, params.slots[s][j].values,
                                                pedal_kind_info(layout.kinds[s][j]).count);
      if (r <= 0.0) continue;
      PrebuiltCircuitTable& t = out.emplace_back();
      t.stage = static_cast<std::uint8_t>(s);
      t.position = static_cast<std::uint8_t>(j);
      t.resistance = r;
      solve_circuit_table(*variant, r, t.table);
    }
  }
  return out;
}

void rest_pedalboard_rt(Pedalboard& board) noexcept {
  const float sr = board.sample_rate;
  const double rate = sr;
  for (std::vector<Pedal>& stage : board.stages) {
    for (Pedal& p : stage) {
      bool reapply = false;
      std::visit(
          [&](auto& st) {
            using T = std::remove_cvref_t<decltype(st)>;
            if constexpr (std::is_same_v<T, BoostPedal>) {
              clear_biquad64(st.left);
              clear_biquad64(st.right);
            } else if constexpr (std::is_same_v<T, EqPedal>) {
              for (Biquad64& f : st.left) clear_biquad64(f);
              for (Biquad64& f : st.right) clear_biquad64(f);
            } else if constexpr (std::is_same_v<T, WahPedal>) {
              st.ch = {};
            } else if constexpr (std::is_same_v<T, std::unique_ptr<CircuitPedal>>) {
              if (!st) return;
              rest_circuit_stage(st->first);
              if (st->second) rest_circuit_stage(*st->second);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<SpringPedal>>) {
              if (st) rest_spring_pedal(*st);
            } else if constexpr (std::is_same_v<T, DrivePedal>) {
              st.sat = new_saturator(sr);
            } else if constexpr (std::is_same_v<T, GatePedal>) {
              st.state = starting_gate_state(sr);
            } else if constexpr (std::is_same_v<T, PhaserState>) {
              st = new_phaser(rate);
              reapply = true;
            } else if constexpr (std::is_same_v<T, TremoloState>) {
              reset_lfo_phase(st);
            } else if constexpr (std::is_same_v<T, AutowahPedal>) {
              st = new_autowah_pedal(rate);
              reapply = true;
            } else if constexpr (std::is_same_v<T, std::unique_ptr<ProComp>>) {
              if (!st) return;
              std::fill(st->line_l.slots.begin(), st->line_l.slots.end(), 0.0F);
              std::fill(st->line_r.slots.begin(), st->line_r.slots.end(), 0.0F);
              st->line_l.write = st->line_r.write = 0;
              st->gain_reduction = 0.0;
              st->ms = 0.0;
              st->hp_in_l = st->hp_out_l = st->hp_in_r = st->hp_out_r = 0.0;
            } else if constexpr (std::is_same_v<T, std::unique_ptr<ChorusState>>) {
              if (st) reset_chorus(*st);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<FlangerState>>) {
              if (st) reset_flanger(*st);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<VibratoState>>) {
              if (st) reset_vibrato(*st);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<ProDelay>>) {
              if (st) reset_delay(*st);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<ProReverb>>) {
              if (st) reset_pro_reverb(*st);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<Harmonizer>>) {
              if (!st) return;
              // As built: its control update from the built settings, then
              // the pedal's own settings again.
              rest_harmonizer(*st);
              reapply = true;
            }
          },
          p.state);
      if (reapply) apply_pedal_params(p, sr);
      p.level = p.on != 0 ? 1.0F : 0.0F;
      p.tail_counter = 0;
    }
  }
  board.gate_state = starting_gate_state(sr);
}

void apply_pedal_params(Pedal& pedal, float sample_rate, const PrebuiltCircuitTable* table, bool solve) noexcept {
  const double sr = sample_rate;
  const auto& v = pedal.params;
  const auto d = [&](std::size_t i) { return static_cast<double>(v[i]); };
  pedal.output_level = 1.0;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, BoostPedal>) {
          set_boost_params(s, db_limited(v[0]), std::clamp(d(1), -kGainDbLimit, kGainDbLimit), sr);
        } else if constexpr (std::is_same_v<T, DrivePedal>) {
          s.settings.drive = v[0];
          s.settings.tone = 400.0F * std::pow(20.0F, std::clamp(v[1], 0.0F, 1.0F));
          const bool fuzz = pedal.kind == K::fuzz;
          s.settings.mix = fuzz ? 1.0F : v[3];
          s.settings.character = pedal.kind == K::overdrive ? 0 : pedal.kind == K::distortion ? 3 : 2;
          s.settings.on = 1;
          pedal.output_level = std::clamp(d(2), -kLevelLimit, kLevelLimit);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<CircuitPedal>>) {
          const std::size_t count = pedal_kind_info(pedal.kind).count;
          const CircuitTable* t = table != nullptr ? &table->table : nullptr;
          (void)set_circuit_knobs(s->first, v, count, t, solve);
          if (s->second) (void)set_circuit_knobs(*s->second, v, count, t, solve);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ProComp>>) {
          ProCompParams c{.threshold = d(0), .ratio = d(1), .attack = d(2) / 1000.0, .release = d(3) / 1000.0,
                          .knee = 6.0, .makeup = std::clamp(d(4), -kGainDbLimit, kGainDbLimit), .mix = 1.0,
                          .lookahead = 0.0, .sidechain_hz = 20.0, .detector = 0.0, .adaptive = 0.0,
                          .character = d(5)};
          set_comp_params(*s, c);
        } else if constexpr (std::is_same_v<T, GatePedal>) {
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
          c.increment = 2.0 * kPedalboardPi * std::clamp(d(0), 0.05, 8.0) / sr;
          c.centre = 12.0 * sr / 1000.0;
          c.sweep = 7.2 * std::clamp(d(1), 0.0, 1.0) * sr / 1000.0;
          c.offset = std::clamp(d(2), 0.0, 1.0) * kPedalboardPi;
          c.voice_count = 3;
          c.feedback = 0.0;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<FlangerState>>) {
          FlangerState& f = *s;
          f.increment = 2.0 * kPedalboardPi * std::min(std::max(d(0), 0.02), 8.0) / sr;
          f.centre = 2.4 * sr / 1000.0;
          f.sweep = f.centre * std::clamp(d(1), 0.0, 1.0) * 0.85;
          f.feedback = std::clamp(d(2), -0.95, 0.95);
          f.offset = kPedalboardPi / 2.0;
          f.mix = std::clamp(d(3), 0.0, 1.0);
          f.bbd_mode = v[6] >= 0.5F ? 1 : 0;
          f.left_bbd.stages = f.right_bbd.stages = std::clamp(v[7], 512.0F, 4096.0F);
          f.left_bbd.noise = f.right_bbd.noise = 0.000251F;
        } else if constexpr (std::is_same_v<T, PhaserState>) {
          set_phaser_params(s, PhaserParams{.rate = d(0), .depth = d(1), .centre = 800.0, .feedback = d(7),
                                            .stages = d(2), .width = 0.5, .mix = d(3), .character = d(6)});
        } else if constexpr (std::is_same_v<T, TremoloState>) {
          s.increment = std::clamp(d(0), 0.1, 20.0) / s.sample_rate;
          s.depth = std::clamp(d(1), 0.0, 1.0);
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
          set_spring_params(*s);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Harmonizer>>) {
          namespace hs = harm_setting;
          // "mode" picks the voices' kind and where the key comes from.
          const double m = round_half_away(v[6]);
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
            float* voice = &h[hs::voices + k * kHarmVoiceSettings];
            if (k < 2) {
              voice[hs::kind] = voice_mode;
              voice[hs::amount] = v[k];
              voice[hs::level] = std::clamp(v[2 + k], 0.0F, 1.0F) * 66.0F - 60.0F;
              voice[hs::pan] = 0.0F;
              voice[hs::detune] = 0.0F;
              voice[hs::delay] = 0.0F;
            } else {
              voice[hs::level] = -60.0F;
            }
          }
        } else {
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

void set_pedal_params(Pedalboard& board, const BoardParams& params, std::span<const PrebuiltCircuitTable> tables,
                      bool solve) noexcept {
  board.trim = params.trim;
  board.gate_threshold = params.gate_threshold;
  board.gate_release = params.gate_release;
  board.gate_on = params.gate_on;
  // A trim that is not a number, or one far past any use, would leave no
  // finite sample after it.
  const float trim = std::isnan(params.trim) ? 0.0F : std::clamp(params.trim, -96.0F, 48.0F);
  board.trim_gain = std::pow(10.0F, trim / 20.0F);
  board.gate_settings = GateParams{.threshold = params.gate_threshold, .attack = 0.002F, .hold = 0.08F,
                                   .release = params.gate_release / 1000.0F, .range = -60.0F, .mix = 1.0F,
                                   .on = static_cast<std::uint8_t>(params.gate_on != 0 ? 1 : 0)};
  // The circuit pedals are the only users of the factor.
  if (params.oversample != board.oversample) {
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
    const std::size_t n = std::min<std::size_t>({params.counts[s], board.stages[s].size(), kPedalsPerStage});
    for (std::size_t j = 0; j < n; ++j) {
      Pedal& p = board.stages[s][j];
      const PedalSlot& slot = params.slots[s][j];
      bool changed = false;
      for (std::size_t i = 0; i < kPedalParams; ++i) {
        // A NaN on either side counts as a difference.
        if (!(slot.values[i] == p.params[i])) changed = true;
      }
      const std::uint8_t on = slot.on != 0 ? 1 : 0;
      bool apply = changed;
      if (on == p.on) {
        if (p.fresh != 0) {
          p.level = on != 0 ? 1.0F : 0.0F;
          p.tail_counter = 0;
          apply = true;
        }
      } else if (on != 0) {
        p.tail_counter = 0;
        p.on = 1;
        if (p.fresh != 0) {
          p.level = 1.0F;
          apply = true;
        }
      } else {
        p.tail_counter = p.tail_length;
        p.on = 0;
        if (p.fresh != 0) {
          p.level = 0.0F;
          p.tail_counter = 0;
          apply = true;
        }
      }
      if (apply) {
        const bool first = p.fresh != 0;
        p.params = slot.values;
        p.fresh = 0;
        const PrebuiltCircuitTable* table = nullptr;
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

float process_pedal_stage_rt(Pedalboard& board, std::size_t stage, float x) noexcept {
  for (Pedal& p : board.stages[stage]) {
    float f = 1.0F;
    if (!advance_level(p, f)) continue;
    const float y = run_mono(p, board.sample_rate, x * p.level);
    x = x * (1.0F - p.level) + static_cast<float>(static_cast<double>(y) * p.output_level) * f;
  }
  return x;
}

StereoSample process_post_stage_rt(Pedalboard& board, float left, float right) noexcept {
  for (Pedal& p : board.stages[2]) {
    float f = 1.0F;
    if (!advance_level(p, f)) continue;
    const StereoSample y = run_stereo(p, board.sample_rate, left * p.level, right * p.level);
    left = left * (1.0F - p.level) + static_cast<float>(static_cast<double>(y.left) * p.output_level) * f;
    right = right * (1.0F - p.level) + static_cast<float>(static_cast<double>(y.right) * p.output_level) * f;
  }
  return {left, right};
}

void link_board_harmony_rt(Pedalboard& board, const HarmonyMap* map, double beat) noexcept {
  const double b = std::isfinite(beat) ? beat : 0.0;
  for (auto& stage : board.stages) {
    for (Pedal& p : stage) {
      auto* h = std::get_if<std::unique_ptr<Harmonizer>>(&p.state);
      if (h == nullptr) continue;
      p.harmony_map = map;
      (*h)->beat = b;
    }
  }
}

float process_board_input_rt(Pedalboard& board, float x) noexcept {
  x *= board.trim_gain;
  if (board.gate_settings.on != 0) x = process_gate_sample(board.gate_state, x, x, x, x, board.gate_settings, board.sample_rate).left;
  return process_pedal_stage_rt(board, 0, x);
}

}  // namespace kv::dsp
