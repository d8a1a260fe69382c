// The plucked or struck string: two delay lines in series with loss, DC and
// dispersion filters, a coupled string, a modal body with diffusion and a
// note-start excitation.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "synth/physical/physical_shared.hpp"

namespace kv::synth {

struct StringLine {
  std::array<float, 2048> samples{};
  std::uint64_t write = 0;
  float allpass = 0.0F;
};

struct DispersionChain {
  std::array<float, 8> states{};
  std::uint64_t stages = 0;
  float coeff = 0.0F;
};

struct DcBlocker {
  float last_in = 0.0F;
  float last_out = 0.0F;
};

// The 48 settings of the slot's physical block, stored as given (0..1).
struct StringParams {
  float exmode = 0.2F, exlen = 0.3F, exenv = 0.45F, excol = 0.5F, expos = 0.28F, exbow = 0.35F, exjet = 0.2F,
        exsmp = 0.15F, delt = 0.5F, t60 = 0.62F, bound = 0.3F, bidir = 0.5F, slen = 0.45F, sinterp = 0.7F,
        spick = 0.4F, sphase = 0.5F, hfdamp = 0.4F, lfdamp = 0.2F, stiff = 0.2559F, disp = 0.25F, inharm = 0.15F,
        tens = 0.3F, pglide = 0.2F, apn = 0.5F, modn = 0.6F, moddec = 0.5F, modspr = 0.45F, bdiff = 0.3F,
        micpos = 0.5F, bsize = 0.55F, bmat = 0.35F, bmix = 0.575F, symp = 0.35F, cpl = 0.3F, accum = 0.4F,
        buzz = 0.15F, brdg = 0.2F, xtalk = 0.12F, pedal = 0.0F, rel = 0.4F, pmute = 0.5F, pslide = 0.45F,
        pbend = 0.3F, vbright = 0.6F, vtens = 0.45F, vdecay = 0.4F, aft = 0.35F, hum = 0.18F;
};

inline constexpr std::array<std::size_t, 4> kDiffusionLengths = {43, 71, 113, 179};

struct StringModel {
  StringLine line1;
  StringLine line2;
  std::array<float, 2048> coupled_line{};
  std::uint64_t coupled_write = 0;
  DispersionChain dispersion1;
  DispersionChain dispersion2;
  std::array<ModeResonator, 8> body_modes{};
  std::array<std::uint64_t, 4> diffusion_index{};
  std::array<std::array<float, 179>, 4> diffusion{};
  DcBlocker dc1;
  DcBlocker dc2;
  DcBlocker dc_out;
  std::array<float, 6> body_inputs{-1.0F, -1.0F, -1.0F, -1.0F, -1.0F, -1.0F};
  std::array<float, 24> loop_inputs{};  // NaN at construction
  float loss1 = 0.0F;
  float loss2 = 0.0F;
  std::uint32_t rng = 0x12345678u;
  float pitch = 220.0F;
  float velocity = 1.0F;
  float excite_left = 0.0F;
  float excite_length = 1.0F;
  float gate = 0.0F;
  float line_length = 0.0F;
  float loop_gain = 0.0F;
  float loss_coeff = 0.0F;
  float excite_coeff = 0.0F;
  float dc_coeff = 0.0F;
  float last_out1 = 0.0F;
  float glide = 0.0F;
  StringParams p;
  float pressure = 0.0F;
  float slide = 0.0F;
  float bend = 0.0F;
  float note_random = 0.0F;
  float excite_lp = 0.0F;
  std::uint8_t released = 0;
  // The shared 2048-sample noise loop, read by the sampled excitation.
  const float* noise_loop = nullptr;
};

// Construction values; reads the shared noise loop (off the audio thread).
void init_string_model(StringModel& m) noexcept;
// Stores one setting; unknown names do nothing. Computes nothing derived.
void set_string_param(StringModel& m, std::string_view name, float value) noexcept;
void set_string_pitch(StringModel& m, float hz) noexcept;
void string_note_start(StringModel& m) noexcept;
[[nodiscard]] float render_string_sample(StringModel& m, float sample_rate) noexcept;

}  // namespace kv::synth
