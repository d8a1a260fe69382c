// The four-operator FM oscillator: six algorithms, feedback and velocity
// sensitivity, rendered 2x oversampled with the operators in vector lanes;
// sample by sample, in blocks, and as unison lanes.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string_view>

#include "synth/detail/lanes.hpp"
#include "synth/detail/oscillator_families.hpp"
#include "synth/detail/oscillator_kernels.hpp"
#include "synth/osc/oscillator.hpp"
#include "synth/osc/param_values.hpp"

namespace kv::synth {

namespace {

using detail::F4;
using detail::I4;
using detail::splat4;
#if defined(__SSE2__)
using detail::abs4;
using detail::floor_small4;
using detail::fracf4;
using detail::trunc4;
#endif
using detail::os_push;
using detail::os_decimate;
using detail::kOsRunMax;
using detail::os_push_decimate_block;
using detail::same_bits;

// ---- FM ------------------------------------------------------------------

// Operator n modulates operator m for each (n, m) of an algorithm (0: none),
// and the carriers that sound, one bit per operator.
struct FmRoute {
  std::uint8_t from, to;
};
constexpr std::array<std::array<FmRoute, 3>, 6> kFmRoutes = {{
    {{{4, 3}, {3, 2}, {2, 1}}}, {{{3, 2}, {4, 2}, {2, 1}}}, {{{4, 3}, {2, 1}, {0, 0}}},
    {{{4, 3}, {3, 1}, {2, 1}}}, {{{4, 1}, {4, 2}, {4, 3}}}, {{{0, 0}, {0, 0}, {0, 0}}},
}};
constexpr std::array<std::uint8_t, 6> kFmCarriers = {0b0001, 0b0001, 0b0101, 0b0001, 0b0111, 0b1111};

#if defined(__SSE2__)
// ---- lanes ---------------------------------------------------------------
//
// The FM operators run in the lanes of a vector. Every lane performs the
// scalar path's operations in the scalar path's order (no fused or
// reordered arithmetic), so each lane's results are the scalar results to
// the bit.

// poly_sine lane by lane; always inline, so that a loop keeps its constants
// in registers.
[[gnu::always_inline]] inline F4 oscillator_poly_sine4(F4 p) noexcept {
  const F4 zero = splat4(0.0F);
  p = p == p ? p : zero;
  const F4 sign = p > zero ? splat4(1.0F) : (p < zero ? splat4(-1.0F) : zero);
  F4 s = p - trunc4(p + splat4(0.5F) * sign);
  s = s > splat4(0.25F) ? splat4(0.5F) - s : s;
  s = s < splat4(-0.25F) ? splat4(-0.5F) - s : s;
  const F4 s2 = s * s;
  return s * (splat4(6.2831855F) +
              s2 * (splat4(-41.3417F) + s2 * (splat4(81.60525F) + s2 * (splat4(-76.70586F) + s2 * splat4(42.058693F)))));
}

// An FM oscillator's four operators, one to a lane.
struct FmOperatorLanes {
  F4 phase, out, prev, ratio, detune, feedback;
};

FmOperatorLanes load_fm_lanes(const FmOsc& s) noexcept {
  FmOperatorLanes l;
  for (std::size_t i = 0; i < 4; ++i) {
    const FmOperator& op = s.ops[i];
    l.phase[i] = op.phase;
    l.out[i] = op.out;
    l.prev[i] = op.prev_out;
    l.ratio[i] = op.ratio;
    l.detune[i] = op.detune;
    l.feedback[i] = op.feedback;
  }
  return l;
}

#endif

float fm_sample(FmOsc& s, float dt) noexcept {
  using Route = FmRoute;
  constexpr const auto& routes = kFmRoutes;
  constexpr const auto& carriers = kFmCarriers;
  const std::size_t alg = std::min<std::size_t>(s.algorithm, 5);
  std::array<float, 4> eff{};
  for (std::size_t i = 0; i < 4; ++i) eff[i] = s.ops[i].level * (1.0F - s.ops[i].vel_sens * (1.0F - s.velocity));
  std::array<float, 4> input{};
  for (const Route& r : routes[alg]) {
    if (r.from == 0) continue;
    input[r.to - 1] += s.mod_index * eff[r.from - 1] * s.ops[r.from - 1].out;
  }
#if defined(__SSE2__)
  // The four operators side by side, one to a lane.
  auto [phase, out, prev, ratio, detune, feedback] = load_fm_lanes(s);
  const F4 zero = splat4(0.0F);
  phase = fracf4(phase + (ratio * splat4(s.base_hz) + detune) * splat4(dt));
  const F4 fb = feedback > zero ? feedback * (out + prev) / splat4(2.0F) : zero;
  const F4 next = oscillator_poly_sine4(phase + F4{input[0], input[1], input[2], input[3]} + fb);
  for (std::size_t i = 0; i < 4; ++i) {
    FmOperator& op = s.ops[i];
    op.phase = phase[i];
    op.prev_out = op.out;
    op.out = next[i];
  }
#else
  for (std::size_t i = 0; i < 4; ++i) {
    FmOperator& op = s.ops[i];
    op.phase = fracf(op.phase + (op.ratio * s.base_hz + op.detune) * dt);
    const float fb = op.feedback > 0.0F ? op.feedback * (op.out + op.prev_out) / 2.0F : 0.0F;
    op.prev_out = op.out;
    op.out = poly_sine(op.phase + input[i] + fb);
  }
#endif
  float y = 0.0F;
  int count = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if ((carriers[alg] >> i) & 1u) {
      y += s.ops[i].out * eff[i];
      ++count;
    }
  }
  return count > 1 ? y / static_cast<float>(count) : y;
}

}  // namespace

namespace detail {

float render_fm(FmOsc& s, float sr) noexcept {
  const float dt = 1.0F / (2.0F * sr);
  os_push(s.os, fm_sample(s, dt));
  os_push(s.os, fm_sample(s, dt));
  return os_decimate(s.os);
}

}  // namespace detail

namespace {

#if defined(__SSE2__)
// ---- FM block -------------------------------------------------------------
//
// One FM oscillator over a block: its operators' states and settings stay in
// registers, each oversampled sample does fm_sample's arithmetic in its
// order, and the decimator takes a run at once.

// The routes of an algorithm as at most three passes of vector lanes: pass p
// brings, into lane `to` − 1, the operator of the p-th route into that lane
// (`source`), with `route` naming the route (or −1 for a lane left out), so
// each lane adds its modulators in the routes' order.
struct FmPasses {
  int count = 0;
  std::array<std::array<int, 4>, 3> source{};
  std::array<std::array<int, 4>, 3> route{};
};

constexpr FmPasses fm_passes(std::size_t alg) {
  FmPasses p;
  for (auto& r : p.route) r = {-1, -1, -1, -1};
  std::array<int, 4> taken{};
  for (std::size_t k = 0; k < 3; ++k) {
    const FmRoute r = kFmRoutes[alg][k];
    if (r.from == 0) continue;
    const int lane = r.to - 1;
    const int pass = taken[static_cast<std::size_t>(lane)]++;
    p.source[static_cast<std::size_t>(pass)][static_cast<std::size_t>(lane)] = r.from - 1;
    p.route[static_cast<std::size_t>(pass)][static_cast<std::size_t>(lane)] = static_cast<int>(k);
    p.count = std::max(p.count, pass + 1);
  }
  return p;
}

// fracf4 for phases that stepped by less than a cycle from [0, 1): inside
// (0, 2) the fraction is x or x − 1, both exact.
[[gnu::always_inline]] inline F4 step_fraction4(F4 x) noexcept {
  const I4 inside = (x > splat4(0.0F)) & (x < splat4(2.0F));
  if (detail::all4(inside)) return x >= splat4(1.0F) ? x - splat4(1.0F) : x;
  return fracf4(x);
}

template <std::size_t Alg>
void run_fm_block(FmOsc& s, const float* hz, std::size_t count, float sr, float* out) noexcept {
  static constexpr FmPasses P = fm_passes(Alg);
  constexpr std::uint8_t carriers = kFmCarriers[Alg];
  std::array<float, 4> eff{};
  for (std::size_t i = 0; i < 4; ++i) eff[i] = s.ops[i].level * (1.0F - s.ops[i].vel_sens * (1.0F - s.velocity));
  // Route k's factor, s.mod_index · eff[from − 1], in its lane of each pass;
  // lanes left out of a pass add +0 (a masked product), as the scalar sum
  // leaves them at 0.
  std::array<F4, 3> factor{};
  std::array<I4, 3> keep{};
  for (int q = 0; q < P.count; ++q) {
    for (std::size_t l = 0; l < 4; ++l) {
      const int k = P.route[static_cast<std::size_t>(q)][l];
      const bool on = k >= 0;
      factor[static_cast<std::size_t>(q)][l] =
          on ? s.mod_index * eff[kFmRoutes[Alg][static_cast<std::size_t>(k)].from - 1u] : 0.0F;
      keep[static_cast<std::size_t>(q)][l] = on ? -1 : 0;
    }
  }
  int carrier_count = 0;
  for (std::size_t i = 0; i < 4; ++i) carrier_count += (carriers >> i) & 1u;
  auto [phase, o, prev, ratio, detune, feedback] = load_fm_lanes(s);
  const F4 zero = splat4(0.0F);
  const I4 fed = feedback > zero;
  const float dt = 1.0F / (2.0F * sr);
  const F4 dt4 = splat4(dt);
  const auto pass = [&]<int Q>(F4 in) {
    if constexpr (Q < P.count) {
      constexpr auto& src = P.source[Q];
      const F4 from = __builtin_shufflevector(o, o, src[0], src[1], src[2], src[3]);
      in += detail::float4(detail::bits4(factor[Q] * from) & keep[Q]);
    }
    return in;
  };
  const auto step = [&](F4 inc) __attribute__((always_inline)) {
    F4 input = zero;
    input = pass.template operator()<0>(input);
    input = pass.template operator()<1>(input);
    input = pass.template operator()<2>(input);
    phase = step_fraction4(phase + inc);
    const F4 fb = detail::float4(detail::bits4(feedback * (o + prev) / splat4(2.0F)) & fed);
    const F4 next = oscillator_poly_sine4(phase + input + fb);
    prev = o;
    o = next;
    float y = 0.0F;
    for (std::size_t i = 0; i < 4; ++i) {
      if ((carriers >> i) & 1u) y += o[i] * eff[i];
    }
    return carrier_count > 1 ? y / static_cast<float>(carrier_count) : y;
  };
  std::array<float, 2 * kOsRunMax> x;
  for (std::size_t start = 0; start < count; start += kOsRunMax) {
    const std::size_t m = std::min(kOsRunMax, count - start);
    for (std::size_t j = 0; j < m; ++j) {
      const F4 inc = (ratio * splat4(hz[start + j]) + detune) * dt4;
      x[2 * j] = step(inc);
      x[2 * j + 1] = step(inc);
    }
    os_push_decimate_block(s.os, x.data(), m, out + start);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    FmOperator& op = s.ops[i];
    op.phase = phase[i];
    op.out = o[i];
    op.prev_out = prev[i];
  }
  if (count > 0) s.base_hz = hz[count - 1];
}

#endif

}  // namespace

namespace detail {

#if defined(__SSE2__)
// The block form of render_fm after each sample's frequency hz[j].
void render_fm_block(FmOsc& s, const float* hz, std::size_t count, float sr, float* out) noexcept {
  switch (std::min<std::size_t>(s.algorithm, 5)) {
    case 0: run_fm_block<0>(s, hz, count, sr, out); return;
    case 1: run_fm_block<1>(s, hz, count, sr, out); return;
    case 2: run_fm_block<2>(s, hz, count, sr, out); return;
    case 3: run_fm_block<3>(s, hz, count, sr, out); return;
    case 4: run_fm_block<4>(s, hz, count, sr, out); return;
    default: run_fm_block<5>(s, hz, count, sr, out); return;
  }
}
#endif

}  // namespace detail

namespace {

#if defined(__SSE2__)
// ---- FM unison side by side ---------------------------------------------
//
// Up to four oscillators of one FM setting run in the lanes of a vector.

struct FmLanes {
  std::array<F4, 4> phase{};
  std::array<F4, 4> out{};
  std::array<F4, 4> prev{};
  // The oversampling ring turned so that every lane's write position is
  // `index`.
  std::array<F4, 32> ring{};
  std::size_t index = 0;
};

bool same_fm_setting(const FmOsc& a, const FmOsc& b) noexcept {
  if (a.algorithm != b.algorithm || !same_bits(a.mod_index, b.mod_index) || !same_bits(a.velocity, b.velocity)) {
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    const FmOperator& x = a.ops[i];
    const FmOperator& y = b.ops[i];
    if (!same_bits(x.ratio, y.ratio) || !same_bits(x.level, y.level) || !same_bits(x.detune, y.detune) ||
        !same_bits(x.feedback, y.feedback) || !same_bits(x.vel_sens, y.vel_sens)) {
      return false;
    }
  }
  return true;
}

// One group of lanes over n samples; lanes past `count` repeat lane 0 and
// are not written back.
void run_fm_lanes(std::span<FmOsc* const> osc, std::span<const float* const> hz, std::size_t n, float sr,
                  std::span<float* const> out) noexcept {
  const std::size_t count = osc.size();
  const auto lane = [&](std::size_t l) { return l < count ? l : 0; };
  FmLanes L;
  for (std::size_t l = 0; l < 4; ++l) {
    const FmOsc& f = *osc[lane(l)];
    for (std::size_t i = 0; i < 4; ++i) {
      L.phase[i][l] = f.ops[i].phase;
      L.out[i][l] = f.ops[i].out;
      L.prev[i][l] = f.ops[i].prev_out;
    }
    for (std::size_t k = 0; k < 32; ++k) L.ring[k][l] = f.os.ring[(f.os.index + k) & 31u];
  }
  const FmOsc& s = *osc[0];
  const std::size_t alg = std::min<std::size_t>(s.algorithm, 5);
  std::array<float, 4> eff{};
  for (std::size_t i = 0; i < 4; ++i) eff[i] = s.ops[i].level * (1.0F - s.ops[i].vel_sens * (1.0F - s.velocity));
  int carrier_count = 0;
  for (std::size_t i = 0; i < 4; ++i) carrier_count += (kFmCarriers[alg] >> i) & 1u;
  const float dt = 1.0F / (2.0F * sr);
  const F4 zero = splat4(0.0F);
  const auto step = [&](F4 base) {
    std::array<F4, 4> input{zero, zero, zero, zero};
    for (const FmRoute& r : kFmRoutes[alg]) {
      if (r.from == 0) continue;
      input[r.to - 1u] += splat4(s.mod_index * eff[r.from - 1u]) * L.out[r.from - 1u];
    }
    for (std::size_t i = 0; i < 4; ++i) {
      const FmOperator& op = s.ops[i];
      L.phase[i] = fracf4(L.phase[i] + (splat4(op.ratio) * base + splat4(op.detune)) * splat4(dt));
      const F4 fb = op.feedback > 0.0F ? splat4(op.feedback) * (L.out[i] + L.prev[i]) / splat4(2.0F) : zero;
      L.prev[i] = L.out[i];
      L.out[i] = oscillator_poly_sine4(L.phase[i] + input[i] + fb);
    }
    F4 y = zero;
    for (std::size_t i = 0; i < 4; ++i) {
      if ((kFmCarriers[alg] >> i) & 1u) y += L.out[i] * splat4(eff[i]);
    }
    if (carrier_count > 1) y = y / splat4(static_cast<float>(carrier_count));
    L.index = (L.index + 1) % 32;
    L.ring[L.index] = y;
  };
  for (std::size_t j = 0; j < n; ++j) {
    F4 base;
    for (std::size_t l = 0; l < 4; ++l) base[l] = hz[lane(l)][j];
    step(base);
    step(base);
    const auto at = [&](std::int64_t off) {
      return L.ring[static_cast<std::size_t>(static_cast<std::int64_t>(L.index) + off + 64) & 31u];
    };
    F4 y = splat4(0.5F) * at(-15);
    for (std::size_t i = 0; i < 7; ++i) {
      const auto k = static_cast<std::int64_t>(2 * i + 1);
      y += splat4(kHalfBandTaps[i]) * (at(-15 - k) + at(-15 + k));
    }
    for (std::size_t l = 0; l < count; ++l) out[l][j] = y[l];
  }
  for (std::size_t l = 0; l < count; ++l) {
    FmOsc& f = *osc[l];
    for (std::size_t i = 0; i < 4; ++i) {
      f.ops[i].phase = L.phase[i][l];
      f.ops[i].out = L.out[i][l];
      f.ops[i].prev_out = L.prev[i][l];
    }
    for (std::size_t k = 0; k < 32; ++k) f.os.ring[k] = L.ring[k][l];
    f.os.index = L.index;
    if (n > 0) f.base_hz = hz[l][n - 1];
  }
}
#endif

}  // namespace

namespace detail {

void set_fm(FmOsc& s, std::string_view n, float x) noexcept {
  if (n == "velocity") s.velocity = c01(x);
  else if (n == "algorithm") s.algorithm = static_cast<std::uint8_t>(std::min<std::uint32_t>(byte_of(x), 5));
  else if (n == "mod_index") s.mod_index = std::isnan(x) ? 0.0F : std::min(std::max(x, 0.0F), 4.0F);
  else if (n == "master_feedback") {
    s.master_feedback = c01(x);
    for (FmOperator& op : s.ops) op.feedback = s.master_feedback;
  } else if (n == "start_phase") s.start_phase = fracf(x);
  else if (n.size() > 4 && n.substr(0, 2) == "op" && n[2] >= '1' && n[2] <= '4' && n[3] == '_') {
    FmOperator& op = s.ops[static_cast<std::size_t>(n[2] - '1')];
    const std::string_view field = n.substr(4);
    if (field == "ratio") op.ratio = std::isnan(x) ? 0.5F : std::clamp(x, 0.5F, 32.0F);
    else if (field == "level") op.level = c01(x);
    else if (field == "detune") op.detune = std::isnan(x) ? 0.0F : std::clamp(x, -10.0F, 10.0F);
    else if (field == "feedback") op.feedback = c01(x);
    else if (field == "vel_sens") op.vel_sens = c01(x);
  }
}

}  // namespace detail

bool render_fm_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                            const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                            float* const* copy_out) noexcept {
#if defined(__SSE2__)
  return detail::run_unison_lanes<FmOsc>(main, copies, hz, copy_hz, n, sample_rate, out, copy_out, same_fm_setting,
                                 run_fm_lanes);
#else
  (void)main, (void)copies, (void)hz, (void)copy_hz, (void)n, (void)sample_rate, (void)out, (void)copy_out;
  return false;
#endif
}

}  // namespace kv::synth
