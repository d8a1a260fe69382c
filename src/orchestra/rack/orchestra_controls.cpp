// The section controls the commands apply on the audio thread: whole
// parameter lists, single parameters, seats and expression.
#include <algorithm>
#include <cmath>

#include "orchestra/rack/orchestra_rack.hpp"

namespace kv::orchestra {

namespace {

constexpr std::size_t kSlotSwitchOffset = 2;  // the on switch within each oscillator block

// Slots whose switch a layer takes (bit n: slot n). The section and
// full-ensemble layers sound many voices at once, so they keep only the
// first slots and a large section stays within the block's budget; the
// lead voices play every slot the section switches on.
constexpr std::array<std::uint8_t, kOrchLayers> kLayerSlots{0b111111, 0b001111, 0b000011};

// The oscillator slot whose on switch `id` is, or 6 for any other id.
std::size_t slot_switch_of(std::uint64_t id) noexcept {
  if (id >= synth::kOscBlock * synth::kOscSlots || id % synth::kOscBlock != kSlotSwitchOffset) return synth::kOscSlots;
  return static_cast<std::size_t>(id / synth::kOscBlock);
}

// The value a layer takes for parameter `id`.
float layer_value(std::size_t layer, std::uint64_t id, float value) noexcept {
  const std::size_t slot = slot_switch_of(id);
  if (slot < synth::kOscSlots && !orchestra_layer_takes_slot(layer, slot)) return 0.0F;
  return value;
}

// The live write without the synth engine's structural exclusion: the
// voices' oscillators are fixed, and the slot switches they read each
// block are the layers' own.
void write_layer_param(synth::HyperParams& p, std::size_t id, float v) noexcept {
  p.targets[id] = v;
  if (synth::hyper_param_smoothed(id) && v != p.values[id]) {
    for (std::uint64_t i = 0; i < p.pending_count; ++i) {
      if (p.pending[i] == id) return;
    }
    if (p.pending_count < synth::kHyperPendingMax) {
      p.pending[p.pending_count++] = static_cast<std::uint16_t>(id);
      return;
    }
  }
  p.values[id] = v;
}

OrchSection* section_of(OrchestraRack& r, std::uint8_t s) noexcept {
  return s < r.sections.size() ? &r.sections[s] : nullptr;
}

}  // namespace

bool orchestra_layer_takes_slot(std::size_t layer, std::size_t slot) noexcept {
  return layer < kOrchLayers && slot < synth::kOscSlots && ((kLayerSlots[layer] >> slot) & 1U) != 0;
}

void set_orch_section_rt(OrchestraRack& r, std::uint8_t s, std::span<const float> values) noexcept {
  OrchSection* sec = section_of(r, s);
  if (sec == nullptr) return;
  const std::size_t n = std::min(values.size(), synth::kHyperParamCount);
  for (std::size_t l = 0; l < kOrchLayers; ++l) {
    synth::HyperParams& p = sec->layers[l];
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(values[i])) continue;  // a NaN would poison every voice of the section
      const float v = layer_value(l, i, std::clamp(values[i], 0.0F, 1.0F));
      p.values[i] = v;
      p.targets[i] = v;
    }
    p.pending_count = 0;
  }
}

void set_orch_param_rt(OrchestraRack& r, std::uint8_t s, std::uint64_t id, float value) noexcept {
  OrchSection* sec = section_of(r, s);
  if (sec == nullptr || id >= synth::kHyperParamCount || !std::isfinite(value)) return;
  const float v = std::clamp(value, 0.0F, 1.0F);
  for (std::size_t l = 0; l < kOrchLayers; ++l) {
    write_layer_param(sec->layers[l], static_cast<std::size_t>(id), layer_value(l, id, v));
  }
}

void set_orch_seat_rt(OrchestraRack& r, std::uint8_t s, const OrchSeat& seat) noexcept {
  OrchSection* sec = section_of(r, s);
  if (sec == nullptr) return;
  // A non-finite value keeps the previous one: a NaN pan gain would poison
  // the section's sum.
  if (std::isfinite(seat.azimuth)) sec->azimuth = seat.azimuth;
  if (std::isfinite(seat.distance)) sec->distance = seat.distance;
  if (std::isfinite(seat.gain)) sec->gain = seat.gain;
  sec->standing = seat.standing < 4 ? seat.standing : 1;
  sec->board = std::min<std::uint8_t>(seat.board, 2);
  sec->instrument = seat.instrument;
  if (seat.poly != 0) sec->poly = std::min<std::uint64_t>(seat.poly, r.voices.size());
  if (seat.lead_voices != 0) sec->lead_voices = std::min<std::uint64_t>(seat.lead_voices, std::max<std::uint64_t>(sec->poly, 1));
}

void set_orch_expression_rt(OrchestraRack& r, std::uint8_t s, float pressure, float slide, float bend) noexcept {
  OrchSection* sec = section_of(r, s);
  if (sec == nullptr) return;
  if (std::isfinite(pressure)) sec->pressure = std::clamp(pressure, 0.0F, 1.0F);
  if (std::isfinite(slide)) sec->slide = std::clamp(slide, 0.0F, 1.0F);
  if (std::isfinite(bend)) sec->bend = std::clamp(bend, -1.0F, 1.0F);
}

}  // namespace kv::orchestra
