/*
 * Forwards the oscillator slot's calls to whichever physical model an oscillator holds. Each call
 * visits the variant and picks the model's function by type at compile time; the orchestral
 * composite picks by `board` at run time instead. Building allocates the variant, then rests it,
 * and the rest copies one shared set of built models over it, so a new oscillator and a rested one
 * start alike. An oscillator without a model ignores settings and note starts and renders silence.
 */
#include "synth/physical/physical_osc.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace kv::synth {

// PhysicalModel is complete here, so a holder of a PhysicalOsc can be destroyed without seeing the
// variant's definition.
void PhysicalModelDeleter::operator()(PhysicalModel* m) const noexcept { delete m; }

namespace {

// Seed and instrument reach their parts whatever the board, so they are already in place when the
// board changes. The other names go to the selected part alone, so a part switched in later holds
// its old settings until they are pushed again.
void set_orchestral(OrchestralModel& o, std::string_view name, float value) noexcept {
  if (name == "board") {
    const float v = clamp_nan(value, 0.0F, 255.0F);
    // Fractions drop and large values stop at the blown part: 1.9 gives 1, 7 gives 2 and NaN gives
    // 0.
    o.board = static_cast<std::uint8_t>(std::min(std::trunc(v), 2.0F));
    return;
  }
  if (name == "seed") {
    set_bowed_param(o.bowed, name, value);
    set_physical_model_param(o.blown, name, value);
    return;
  }
  if (name == "instrument") {
    set_physical_model_param(o.blown, name, value);
    return;
  }
  if (o.board == 1) set_bowed_param(o.bowed, name, value);
  else if (o.board == 2) set_physical_model_param(o.blown, name, value);
  else set_string_param(o.string, name, value);
}

// The three models as built, made once by the first physical oscillator's
// build (off the audio thread): a rest copies them over the running ones, so
// no model-sized temporary is built on the audio thread's stack.
struct BuiltPhysicalModels {
  StringModel string;
  BowedModel bowed;
  BlownModel blown;
};

const BuiltPhysicalModels& built_physical_models() noexcept {
  static BuiltPhysicalModels built;
  // The language runs this initializer once, even if two threads arrive together, and `built` is
  // filled in place in static storage.
  static const bool ready = [] {
    init_string_model(built.string);
    init_bowed_model(built.bowed);
    init_blown_model(built.blown);
    return true;
  }();
  (void)ready;
  return built;
}

}  // namespace

PhysicalOsc new_physical_osc(OscillatorModel tag) {
  auto m = std::make_unique<PhysicalModel>();
  switch (tag) {
    case OscillatorModel::String: m->model.emplace<StringModel>(); break;
    case OscillatorModel::Bowed: m->model.emplace<BowedModel>(); break;
    case OscillatorModel::Blown: m->model.emplace<BlownModel>(); break;
    case OscillatorModel::Orchestral: m->model.emplace<OrchestralModel>(); break;
    default: return PhysicalOsc{};
  }
  PhysicalOsc osc{std::unique_ptr<PhysicalModel, PhysicalModelDeleter>(m.release())};
  // The emplaced defaults are not enough to play: the string's noise pointer is null until the
  // rest copies in the built model. For the first oscillator this call also builds the shared
  // models.
  rest_physical_osc(osc);
  return osc;
}

void rest_physical_osc(PhysicalOsc& osc) noexcept {
  if (!osc.model) return;
  const BuiltPhysicalModels& built = built_physical_models();
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, StringModel>) {
          s = built.string;
        } else if constexpr (std::is_same_v<T, BowedModel>) {
          s = built.bowed;
        } else if constexpr (std::is_same_v<T, BlownModel>) {
          s = built.blown;
        } else {
          s.blown = built.blown;
          s.string = built.string;
          s.bowed = built.bowed;
          s.board = 0;  // the string, as built
        }
      },
      osc.model->model);
}

void set_physical_osc_param(PhysicalOsc& osc, std::string_view name, float value) noexcept {
  if (!osc.model) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, StringModel>) set_string_param(s, name, value);
        else if constexpr (std::is_same_v<T, BowedModel>) set_bowed_param(s, name, value);
        else if constexpr (std::is_same_v<T, BlownModel>) set_physical_model_param(s, name, value);
        else set_orchestral(s, name, value);
      },
      osc.model->model);
}

// The composite passes the pitch to the selected part alone, so a board change has to come before
// the pitch meant for it.
void set_physical_osc_frequency(PhysicalOsc& osc, float hz) noexcept {
  if (!osc.model) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, StringModel>) set_string_pitch(s, hz);
        else if constexpr (std::is_same_v<T, BowedModel>) set_bowed_pitch(s, hz);
        else if constexpr (std::is_same_v<T, BlownModel>) set_blown_pitch(s, hz);
        else if (s.board == 1) set_bowed_pitch(s.bowed, hz);
        else if (s.board == 2) set_blown_pitch(s.blown, hz);
        else set_string_pitch(s.string, hz);
      },
      osc.model->model);
}

float render_physical_osc_sample(PhysicalOsc& osc, float sample_rate) noexcept {
  if (!osc.model) return 0.0F;
  return std::visit(
      [&](auto& s) -> float {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, StringModel>) return render_string_sample(s, sample_rate);
        else if constexpr (std::is_same_v<T, BowedModel>) return render_bowed_sample(s, sample_rate);
        else if constexpr (std::is_same_v<T, BlownModel>) return render_blown_sample(s, sample_rate);
        else if (s.board == 1) return render_bowed_sample(s.bowed, sample_rate);
        else if (s.board == 2) return render_blown_sample(s.blown, sample_rate);
        else return render_string_sample(s.string, sample_rate);
      },
      osc.model->model);
}

// The board must be chosen first here too, or the note starts on the part that was selected
// before.
void reset_physical_osc_for_note(PhysicalOsc& osc) noexcept {
  if (!osc.model) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, StringModel>) string_note_start(s);
        else if constexpr (std::is_same_v<T, BowedModel>) bowed_note_start(s);
        else if constexpr (std::is_same_v<T, BlownModel>) blown_note_start(s);
        else if (s.board == 1) bowed_note_start(s.bowed);
        else if (s.board == 2) blown_note_start(s.blown);
        else string_note_start(s.string);
      },
      osc.model->model);
}

}  // namespace kv::synth
