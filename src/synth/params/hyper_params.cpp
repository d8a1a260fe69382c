/*
 * Builds one table of step counts, smoothing flags and defaults, and applies reads, loads and live
 * writes to a HyperParams with it. A live write stores the new target, then either sets the value
 * at once or lists the index as pending; the per-block smoothing moves listed values toward their
 * targets and drops those that arrive. These functions keep one rule: where value and target
 * differ, the index is on the pending list, and it is there once. Loading a document touches just
 * the entries it accepts, so a reset has to come first if the rest should be at their defaults.
 */
#include "synth/params/hyper_params.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace kv::synth {

namespace {

// Three parallel arrays under one index. An index is either continuous (steps 0, smoothed or not)
// or stepped, and stepped ones are left unsmoothed.
struct ParamTables {
  std::array<std::uint16_t, kHyperParamCount> steps{};
  std::array<std::uint8_t, kHyperParamCount> smoothed{};
  std::array<float, kHyperParamCount> defaults{};
};

// Defaults of one oscillator block by offset (offsets 0, 1 and 2 differ per
// slot and are set apart).
constexpr std::array<float, kOscBlock> kBlockDefaults = {
    0.6F, 0.0F, 0.0F, 0.5F, 0.5F, 0.0F, 0.7F, 0.5F, 0.0F, 0.0F,                 // 0..9
    0.3F, 0.55F, 0.5F, 0.4F, 0.0F,                                              // 10..14 unison
    0.38F, 0.3F, 0.2F, 0.15F, 0.0F, 0.5F, 0.5F,                                 // 15..21 wavetable
    0.5F, 0.25F, 0.0F, 0.4F, 0.2F, 0.0F, 0.18F, 0.7F, 0.1F,                     // 22..30 analog
    0.18F, 0.45F, 0.45F, 0.3F, 0.5F, 0.35F, 0.5F, 0.12F, 0.25F,                 // 31..39 spectral
    1.0F / 28.0F, 0.4F, 0.2F, 0.3F, 0.5F, 0.6F, 0.25F, 0.3F,                    // 40..47 FM
    0.34F, 0.3F, 0.45F, 0.5F, 0.2F, 0.5F, 0.0F, 0.4F, 0.75F, 0.0F,              // 48..57 granular
    0.2F, 0.3F, 0.45F, 0.5F, 0.28F, 0.35F, 0.2F, 0.15F, 0.5F, 0.62F,            // 58..67 physical
    0.3F, 0.5F, 0.45F, 0.7F, 0.4F, 0.5F, 0.4F, 0.2F, 0.2559F, 0.25F,            // 68..77
    0.3F, 0.2F, 0.5F, 0.6F, 0.5F, 0.45F, 0.3F, 0.5F, 0.55F, 0.35F,              // 78..87
    0.575F, 0.35F, 0.3F, 0.4F, 0.15F, 0.2F, 0.12F, 0.0F, 0.4F, 0.5F,            // 88..97
    0.45F, 0.3F, 0.6F, 0.45F, 0.4F, 0.35F, 0.18F,                               // 98..104
    0.15F, 0.8F, 0.5F, 0.0F, 0.5F, 0.2F, 0.4F, 0.5F, 0.3F, 0.0F, 0.5F, 0.3F,    // 105..116 noise
    1.0F, 0.0F, 0.5F, 0.1F};                                                    // 117..120

// Factory rows of the step sequencer, steps 0..15.
constexpr std::array<float, 16> kStepProbability = {
    0.44F, 0.796999F, 0.531995F, 0.773293F, 0.617881F, 0.727455F, 0.691955F, 0.662529F,
    0.749298F, 0.582827F, 0.786103F, 0.49364F, 0.799925F, 0.479109F, 0.789847F, 0.569261F};
// The four rows are copied to consecutive runs of 16 from index 1172, in the order they are
// declared here.
constexpr std::array<float, 16> kStepRatchet = {
    0.232166F, 0.18558F, 0.244555F, 0.157993F, 0.249836F, 0.145955F, 0.247657F, 0.174341F,
    0.238164F, 0.200281F, 0.221986F, 0.222052F, 0.200198F, 0.238209F, 0.174247F, 0.247678F};
constexpr std::array<float, 16> kStepValueA = {
    0.479592F, 0.394213F, 0.448872F, 0.439018F, 0.406606F, 0.472932F, 0.355602F, 0.493702F,
    0.299245F, 0.499949F, 0.308722F, 0.491259F, 0.36445F, 0.468209F, 0.414238F, 0.432329F};
constexpr std::array<float, 16> kStepValueB = {
    0.276077F, 0.449984F, 0.271101F, 0.443903F, 0.321712F, 0.424779F, 0.367395F, 0.393883F,
    0.405116F, 0.353267F, 0.432371F, 0.305628F, 0.44735F, 0.254129F, 0.449059F, 0.29281F};

// Envelope settings by k: the generator's own defaults in normalized time
// (x = ln(T/0.0005)/ln(20000) for the four times).
float envelope_default(std::size_t k) noexcept {
  // The inverse of T = 0.0005 * 20000^x, so 0 means 0.5 ms and 1 means 10 s. For 20 ms, ln(40) /
  // ln(20000) gives about 0.372.
  const auto norm = [](double secs) { return static_cast<float>(std::log(secs / 0.0005) / std::log(20000.0)); };
  switch (k) {
    case 0: return norm(0.02);
    case 1: return 0.0F;
    case 2: return norm(0.25);
    case 3: return 0.5F;
    case 4: return 0.0F;
    case 5: return norm(0.15);
    case 6: return 0.5F;
    case 7: return 0.4F;
    case 8: return 0.45F;
    case 9: return 0.0F;
    case 10: return 0.6F;
    case 11: return 0.35F;
    case 12: return 0.15F;
    default: return 0.5F;  // 13: time stretch
  }
}

// Writes all three entries, so a later call for the same index fully replaces an earlier one.
// build_tables relies on this to fill a block first and then set its exceptions.
void cont(ParamTables& t, std::size_t i, float def, bool smooth = true) {
  t.steps[i] = 0;
  t.smoothed[i] = smooth ? 1 : 0;
  t.defaults[i] = def;
}
// def is a normalized value, not a choice number: with n = 4, a default of 1/3 reads back as
// choice 1. Stepped entries are not smoothed, so a write jumps straight to the new choice instead
// of gliding through those between.
void stepped(ParamTables& t, std::size_t i, std::uint16_t n, float def) {
  t.steps[i] = n;
  t.smoothed[i] = 0;
  t.defaults[i] = def;
}

// The sections below lie end to end and together set each index from 0 to 1430. Their bases are
// literal numbers, so changing the size of one section means moving all that follow it, along with
// the indices in is_structural_hyper_param.
ParamTables build_tables() {
  ParamTables t;
  for (std::size_t n = 0; n < kOscSlots; ++n) {
    const std::size_t b = n * kOscBlock;
    for (std::size_t o = 0; o < kOscBlock; ++o) cont(t, b + o, kBlockDefaults[o]);
    // Changes the default alone; offset 0 stays continuous and smoothed from the fill above.
    t.defaults[b] = n == 5 ? 0.25F : 0.6F;
    // Slots 0 to 4 default to the choice of their own number: slot 3 has 3/6 = 0.5, read as
    // round(0.5 * 6) = 3. The last slot takes choice 6 instead.
    stepped(t, b + 1, 7, n == 5 ? 1.0F : static_cast<float>(n) / 6.0F);
    stepped(t, b + 2, 2, n == 0 ? 1.0F : 0.0F);
    cont(t, b + 9, 0.0F, false);
    stepped(t, b + 19, 4, 0.0F);
    stepped(t, b + 27, 3, 0.0F);
    stepped(t, b + 40, 29, 1.0F / 28.0F);
  }
  constexpr std::array<float, 12> half_a = {0.45F, 0.3F, 0.25F, 0.5F, 0.5F, 0.3F, 1.0F, 0.45F, 1, 0, 0, 0};
  constexpr std::array<float, 12> half_b = {0.62F, 0.3F, 0.25F, 0.5F, 0.5F, 0.3F, 0.4F, 0.45F, 0, 0.6F, 0.5F, 0.333F};
  for (std::size_t h = 0; h < 2; ++h) {
    // 726 is 6 * 121, the first index after the oscillator slots. The two halves take 12 indices
    // each, up to 749.
    const std::size_t b = 726 + 12 * h;
    const auto& d = h == 0 ? half_a : half_b;
    for (std::size_t k = 0; k < 8; ++k) cont(t, b + k, d[k]);
    stepped(t, b + 8, 2, d[8]);
    // For the second half the defaults 0.6, 0.5 and 0.333 of the last three entries read as
    // choices 3 of 6, 2 of 5 and 1 of 4. The slightly short 0.333 still rounds to the right
    // choice.
    stepped(t, b + 9, 6, d[9]);
    stepped(t, b + 10, 5, d[10]);
    stepped(t, b + 11, 4, d[11]);
  }
  stepped(t, 750, 3, 0.0F);
  stepped(t, 751, 3, 0.0F);
  stepped(t, 752, 2, 1.0F);
  cont(t, 753, 0.0F);
  for (std::size_t e = 0; e < 8; ++e) {
    for (std::size_t k = 0; k < 14; ++k) cont(t, 754 + 14 * e + k, envelope_default(k));
  }
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t b = 866 + 6 * k;
    cont(t, b, 0.639F);
    cont(t, b + 1, 0.0F);
    cont(t, b + 2, 0.3F);
    cont(t, b + 3, 0.6F);
    stepped(t, b + 4, 2, 0.0F);
    // The three groups default to choices 0, 3 and 5 of six.
    stepped(t, b + 5, 6, k == 0 ? 0.0F : (k == 1 ? 0.6F : 1.0F));
  }
  constexpr std::array<float, 8> controls = {0.5F, 0.5F, 0.5F, 0.4F, 0.5F, 0.5F, 0.0F, 0.5F};
  for (std::size_t k = 0; k < 8; ++k) {
    const std::size_t b = 884 + 10 * k;
    for (std::size_t c = 0; c < 8; ++c) cont(t, b + c, controls[c]);
    stepped(t, b + 8, 2, 0.0F);
    // k/7 with eight choices reads back as k, so each group defaults to a different choice.
    stepped(t, b + 9, 8, static_cast<float>(k) / 7.0F);
  }
  for (std::size_t s = 0; s < 10; ++s) {
    const std::size_t b = 964 + 6 * s;
    cont(t, b, s == 9 ? 0.8F : 0.7F);
    cont(t, b + 1, 0.5F);
    cont(t, b + 2, 0.3F);
    cont(t, b + 3, 0.2F);
    stepped(t, b + 4, 2, 0.0F);
    stepped(t, b + 5, 2, 0.0F);
  }
  cont(t, 1024, 0.5F, false);
  cont(t, 1025, 0.0F);
  cont(t, 1026, 0.1F);
  cont(t, 1027, 0.5F);
  stepped(t, 1028, 4, 1.0F / 3.0F);
  cont(t, 1029, 0.0F, false);
  cont(t, 1030, 0.18F);
  cont(t, 1031, 0.12F);
  cont(t, 1032, 0.22F);
  cont(t, 1033, 0.5F);
  stepped(t, 1034, 2, 1.0F);
  stepped(t, 1035, 5, 0.0F);
  for (std::size_t m = 0; m < 8; ++m) cont(t, 1036 + m, m == 0 ? 0.4F : 0.2F);
  // Arpeggiator and step sequencer: the factory pattern (lanes 3 to 6 set,
  // 16 steps of a quarter beat) and its rows of step values.
  for (std::size_t i = 1044; i <= 1171; ++i) stepped(t, i, 2, 0.0F);
  constexpr std::pair<std::size_t, std::size_t> kFactoryGates[] = {
      {3, 0}, {3, 8}, {4, 3}, {4, 11}, {5, 3}, {5, 6}, {5, 8}, {5, 14}, {6, 0}, {6, 6}, {6, 11}};
  // Lane 3, step 8 lands on 1044 + 48 + 8 = 1100. Only the default changes; the step count of 2
  // comes from the loop above.
  for (auto [lane, step] : kFactoryGates) t.defaults[1044 + 16 * lane + step] = 1.0F;
  for (std::size_t k = 0; k < 16; ++k) {
    // Unsmoothed, so a live write to a step value takes effect at once and uses no place in the
    // pending list.
    cont(t, 1172 + k, kStepProbability[k], false);
    cont(t, 1188 + k, kStepRatchet[k], false);
    cont(t, 1204 + k, kStepValueA[k], false);
    cont(t, 1220 + k, kStepValueB[k], false);
  }
  stepped(t, 1236, 6, 0.0F);
  stepped(t, 1237, 2, 0.0F);
  cont(t, 1238, 0.5F, false);
  stepped(t, 1239, 4, 1.0F / 3.0F);
  cont(t, 1240, 0.72F, false);
  stepped(t, 1241, 4, 1.0F / 3.0F);
  stepped(t, 1242, 16, 1.0F);
  // 32 triples from 1243 to 1338: two stepped entries, then a continuous one resting at its
  // midpoint.
  for (std::size_t k = 0; k < 32; ++k) {
    stepped(t, 1243 + 3 * k, 26, 0.0F);
    stepped(t, 1244 + 3 * k, 4096, 0.0F);
    cont(t, 1245 + 3 * k, 0.5F);
  }
  stepped(t, 1339, 5, 0.25F);
  stepped(t, 1340, 7, 1.0F / 6.0F);
  stepped(t, 1341, 3, 0.5F);
  stepped(t, 1342, 16, 0.0F);
  for (std::size_t n = 0; n < 6; ++n) stepped(t, 1343 + n, 5, 0.0F);
  stepped(t, 1349, 2, 1.0F);
  cont(t, 1350, 0.958F);
  for (std::size_t i = 1351; i <= 1362; ++i) stepped(t, i, 5, 0.5F);
  // Most of these are runs of six, one index per n, but 1375 to 1386 and 1401 to 1412 interleave
  // two entries per n. The default 1/7 with 29 choices reads as choice 4, since 28 / 7 = 4.
  for (std::size_t n = 0; n < 6; ++n) {
    stepped(t, 1363 + n, 2, 0.0F);
    stepped(t, 1369 + n, 2, 0.0F);
    stepped(t, 1375 + 2 * n, 29, 1.0F / 7.0F);
    stepped(t, 1376 + 2 * n, 29, 0.0F);
    cont(t, 1387 + n, 0.0F);
    cont(t, 1393 + n, 0.65F);
    cont(t, 1401 + 2 * n, 0.0F);
    cont(t, 1402 + 2 * n, 0.0F);
    cont(t, 1413 + n, 0.0F);
    cont(t, 1419 + n, 0.5F);
    stepped(t, 1425 + n, 15, 0.0F);
  }
  stepped(t, 1399, 2, 0.0F);
  stepped(t, 1400, 2, 0.0F);
  return t;
}

// The function-local static is built on the first call and is read-only afterwards, so later calls
// share it without locking of their own.
const ParamTables& tables() {
  static const ParamTables t = build_tables();
  return t;
}

// Built before main so the audio thread never runs the static's first use.
[[maybe_unused]] const ParamTables& kTablesAtStart = tables();

}  // namespace

// An index past the space reads as 0, the same answer as for a continuous parameter.
std::uint16_t hyper_param_steps(std::size_t index) noexcept {
  return index < kHyperParamCount ? tables().steps[index] : 0;
}
bool hyper_param_smoothed(std::size_t index) noexcept {
  return index < kHyperParamCount && tables().smoothed[index] != 0;
}
float hyper_param_default(std::size_t index) noexcept {
  return index < kHyperParamCount ? tables().defaults[index] : 0.0F;
}

// These indices are refused by the live write and change only through a load or a reset. Within a
// slot they are offsets 1, 2 and 9; 952 is the two-way entry of the seventh group of ten from 884,
// and the two later ranges hold six indices each.
bool is_structural_hyper_param(std::uint64_t index) noexcept {
  if (index < kOscSlots * kOscBlock) {
    const std::uint64_t o = index % kOscBlock;
    return o == 1 || o == 2 || o == 9;
  }
  return index == 952 || (index >= 1363 && index <= 1368) || (index >= 1425 && index <= 1430);
}

std::uint32_t read_stepped(float x, std::uint32_t n) noexcept {
  if (n < 2) return 0;
  // clamp lets NaN through, and converting NaN to an integer is undefined, so it is turned into 0
  // first.
  const float c = std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F);
  const auto r = static_cast<std::uint32_t>(std::round(c * static_cast<float>(n - 1)));
  // Halves round away from zero: x = 0.5 with n = 4 gives 1.5 and so choice 2. The bound matters
  // for n beyond 2^24, where n - 1 as a float can round up.
  return std::min(r, n - 1);
}

// index is not checked here and must be below kHyperParamCount.
std::uint32_t stepped_param(const HyperParams& p, std::size_t index) noexcept {
  return read_stepped(p.values[index], hyper_param_steps(index));
}

void reset_hyper_params(HyperParams& p) noexcept {
  p.values = tables().defaults;
  p.targets = tables().defaults;
  p.pending_count = 0;
}

void load_hyper_document(HyperParams& p, std::span<const float> document) noexcept {
  const std::size_t n = std::min(document.size(), kHyperParamCount);
  for (std::size_t i = 0; i < n; ++i) {
    // A skipped entry keeps what it held before, as do the indices past a short document.
    if (!std::isfinite(document[i])) continue;
    const float v = std::clamp(document[i], 0.0F, 1.0F);
    p.values[i] = v;
    p.targets[i] = v;
  }
}

// The range test comes first because the later lines index the arrays. The target is stored before
// the list is consulted, so a second write during a glide just redirects it.
void write_hyper_param_rt(HyperParams& p, std::size_t index, float value) noexcept {
  if (index >= kHyperParamCount || is_structural_hyper_param(index) || !std::isfinite(value)) return;
  const float v = std::clamp(value, 0.0F, 1.0F);
  p.targets[index] = v;
  if (hyper_param_smoothed(index) && v != p.values[index]) {
    // An index listed twice would move twice per block, so one already present is left alone. The
    // search covers at most 64 entries.
    for (std::uint64_t i = 0; i < p.pending_count; ++i) {
      if (p.pending[i] == index) return;
    }
    if (p.pending_count < kHyperPendingMax) {
      p.pending[p.pending_count++] = static_cast<std::uint16_t>(index);
      return;
    }
  }
  // Reached by unsmoothed indices, by a value already in place and by a smoothed one that finds
  // the list full; the last of these jumps instead of being lost.
  p.values[index] = v;
}

void smooth_hyper_params_rt(HyperParams& p, std::uint64_t frames, float sample_rate) noexcept {
  // 256 frames at 48000 give 256 / 576 = 0.444, so a move from 0 to 1 passes 0.444 and then 0.691.
  // From 576 frames on, the factor is 1 and the target is reached in one block. The floor on the
  // rate prevents a division by zero.
  const float k = std::min(static_cast<float>(frames) / (std::max(sample_rate, 1.0F) * 0.012F), 1.0F);
  std::uint64_t kept = 0;
  for (std::uint64_t i = 0; i < p.pending_count; ++i) {
    const std::uint16_t idx = p.pending[i];
    const float target = p.targets[idx];
    const float v = p.values[idx] + (target - p.values[idx]) * k;
    // Each block covers a share of what is left, so the distance shrinks without quite ending; the
    // threshold snaps it to the exact target and frees the place.
    if (std::fabs(target - v) <= 1e-4F) {
      p.values[idx] = target;
    } else {
      p.values[idx] = v;
      // The list is compacted in place: kept does not pass i, so no unread entry is overwritten.
      p.pending[kept++] = idx;
    }
  }
  p.pending_count = kept;
}

void settle_hyper_params_rt(HyperParams& p) noexcept {
  for (std::uint64_t i = 0; i < p.pending_count; ++i) p.values[p.pending[i]] = p.targets[p.pending[i]];
  p.pending_count = 0;
}

}  // namespace kv::synth
