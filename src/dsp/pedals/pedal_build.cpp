// A pedal and a board as built, the circuit tables solved ahead for new
// values, and the rest that brings a board that ran back to its built state.
#include "dsp/pedals/pedalboard.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/util/convert.hpp"

namespace kv::dsp {

namespace {

using K = PedalKind;

// Settings shared by the noise gate pedal and the board's own gate. They start switched on, which
// suits the pedal; build_pedalboard turns the board's copy off afterwards.
GateParams starting_gate() noexcept {
  return GateParams{.threshold = -45.0F, .attack = 0.001F, .hold = 0.05F, .release = 0.1F, .range = -60.0F,
                    .mix = 1.0F, .on = 1};
}

// The levels are the linear forms of the decibel values in starting_gate, so the two must change
// together: -60 dB gives 10^(-60/20) = 0.001 for the range, -45 dB gives 0.00562 for opening.
// Closing sits 6 dB lower, at -51 dB or 0.00282, so a signal hovering at the threshold does not
// make the gate chatter.
GateState starting_gate_state(float sr) noexcept {
  GateState g;
  g.gain = 0.001F;
  g.open_level = 0.0056234132F;
  g.close_level = 0.0028183833F;
  g.range_gain = 0.001F;
  // A 5 ms time constant: at 48000 Hz that is 240 samples and a coefficient of exp(-1/240), about
  // 0.9958. The lower limit of one sample keeps the divisor from reaching zero at very low rates.
  g.env_coef = std::exp(-1.0F / std::max(0.005F * sr, 1.0F));
  return g;
}

// Delay, spring and reverb ring for three seconds after switching off.
std::uint32_t tail_of(K kind, float sr) noexcept {
  if (kind != K::delay && kind != K::spring && kind != K::reverb) return 0;
  const float t = 3.0F * sr;
  // 144000 samples at 48000 Hz. A zero, negative or NaN rate fails the comparison and gives no
  // tail.
  return t > 0.0F ? core::saturate_cast<std::uint32_t>(t) : 0U;
}

// Doubles as the test for a circuit pedal: prebuild_circuit_tables skips a kind that gives
// nullopt, while build_pedal dereferences the result unchecked because its case labels are the
// same five kinds. A new circuit kind has to be added in both switches.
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

}  // namespace

// Chooses the state for the kind first, then fills in the default parameters, the rate-dependent
// values and the kind, and applies the parameters last, once the pedal is complete. Several kinds
// allocate and the circuit kinds solve a table, so this is not work for the audio thread.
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
      // Copying the finished stage gives the second one the same table and coefficients without
      // solving the table again; from here on their filter memories are separate.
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
  // One-pole smoothing with a 10 ms time constant: at 48000 Hz, 1 - exp(-1/480), about 0.0021.
  p.level_coef = 1.0F - std::exp(-1000.0F / (10.0F * sr));
  p.tail_length = tail_of(kind, sr);
  // The step that covers 0 to 1 in 30 ms, which is 1/1440 at 48000 Hz.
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
    // Only the stage at index 2 asks for the second circuit stage; elsewhere a circuit pedal holds
    // just one.
    for (std::size_t j = 0; j < n; ++j) b.stages[s].push_back(build_pedal(layout.kinds[s][j], sr, s == 2));
  }
  b.gate_settings = starting_gate();
  b.gate_settings.on = 0;
  b.gate_state = starting_gate_state(sr);
  b.sample_rate = sr;
  return b;
}

// Allocates and solves, so that the knob change itself need do neither. Each entry carries its
// stage, position and the resistance it was solved for, which lets it be matched to its pedal and
// checked against the wanted resistance.
std::vector<PrebuiltCircuitTable> prebuild_circuit_tables(const BoardLayout& layout, const BoardParams& params) {
  std::vector<PrebuiltCircuitTable> out;
  for (std::size_t s = 0; s < kBoardStages; ++s) {
    // The smallest of the three counts keeps the index inside both the layout and the parameters
    // when they disagree, and within the slots a stage can have.
    for (std::size_t j = 0; j < std::min<std::size_t>({layout.counts[s], params.counts[s], kPedalsPerStage}); ++j) {
      const auto variant = circuit_variant(layout.kinds[s][j]);
      if (!variant) continue;
      const double r = circuit_table_resistance(*variant, params.slots[s][j].values,
                                                pedal_kind_info(layout.kinds[s][j]).count);
      // The bigmuff and rat report -1 because their tables are fixed, so there is nothing to solve
      // ahead.
      if (r <= 0.0) continue;
      // The entry is solved in place, which avoids copying an 8 KB table. The reference holds only
      // until the next emplace_back, which may move the entries.
      PrebuiltCircuitTable& t = out.emplace_back();
      t.stage = static_cast<std::uint8_t>(s);
      t.position = static_cast<std::uint8_t>(j);
      t.resistance = r;
      solve_circuit_table(*variant, r, t.table);
    }
  }
  return out;
}

// Resets running state while the knob values in each pedal's params stay. Pedals whose whole state
// is replaced get those values applied again afterwards.
void rest_pedalboard_rt(Pedalboard& board) noexcept {
  const float sr = board.sample_rate;
  const double rate = sr;
  for (std::vector<Pedal>& stage : board.stages) {
    for (Pedal& p : stage) {
      bool reapply = false;
      std::visit(
          [&](auto& st) {
            using T = std::remove_cvref_t<decltype(st)>;
            // The chain has no final else, so a new pedal type without a branch here would compile
            // and silently keep its old state.
            if constexpr (std::is_same_v<T, BoostPedal>) {
              clear_biquad64(st.left);
              clear_biquad64(st.right);
            } else if constexpr (std::is_same_v<T, EqPedal>) {
              for (Biquad64& f : st.left) clear_biquad64(f);
              for (Biquad64& f : st.right) clear_biquad64(f);
            } else if constexpr (std::is_same_v<T, WahPedal>) {
              st.ch = {};
            } else if constexpr (std::is_same_v<T, std::unique_ptr<CircuitPedal>>) {
              // This leaves only the visitor; the level and tail of the pedal are still reset
              // below.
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
              // Replacing the whole object also drops the values set from the knobs, hence the
              // reapply.
              st = new_phaser(rate);
              reapply = true;
            } else if constexpr (std::is_same_v<T, TremoloState>) {
              reset_lfo_phase(st);
            } else if constexpr (std::is_same_v<T, AutowahPedal>) {
              st = new_autowah_pedal(rate);
              reapply = true;
            } else if constexpr (std::is_same_v<T, std::unique_ptr<ProComp>>) {
              if (!st) return;
              // Zeroed in place, so the buffers keep their size and nothing is allocated.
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
      // Runs after the visit has ended, since it works on the whole pedal, including the state the
      // visitor held by reference.
      if (reapply) apply_pedal_params(p, sr);
      // Jumps straight to the end value, so a rested pedal starts fully on or fully off with no
      // fade left over.
      p.level = p.on != 0 ? 1.0F : 0.0F;
      p.tail_counter = 0;
    }
  }
  board.gate_state = starting_gate_state(sr);
}

// Spreads the clearing of long delay and reverb lines over several calls. The budget is passed by
// reference and shared by all pedals in the walk; false means work remains and the caller should
// come back with a new budget. No position is kept here: each call walks from the first pedal
// again. A board without delay or reverb returns true at once.
bool clear_pedalboard_lines_part(Pedalboard& board, std::size_t& budget) noexcept {
  for (std::vector<Pedal>& stage : board.stages) {
    for (Pedal& p : stage) {
      if (auto* d = std::get_if<std::unique_ptr<ProDelay>>(&p.state); d != nullptr && *d) {
        if (!clear_delay_lines_part(**d, budget)) return false;
      } else if (auto* r = std::get_if<std::unique_ptr<ProReverb>>(&p.state); r != nullptr && *r) {
        if (!clear_reverb_lines_part(**r, budget)) return false;
      }
    }
  }
  return true;
}

}  // namespace kv::dsp
