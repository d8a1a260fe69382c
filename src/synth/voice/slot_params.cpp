// Once per block per slot: the slot's own settings (on, gain, pan, pitch
// offset, glide, unison) and the named settings of its oscillators.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "synth/voice/hyper_voice.hpp"

namespace kv::synth {

namespace {

constexpr std::array<float, 7> kKindGain = {0.4486F, 0.5144F, 1.0071F, 1.8086F, 1.7461F, 1.1174F, 0.5204F};
constexpr std::array<float, 29> kFmRatios = {0.5F, 1,  1.41F, 1.5F, 2,  2.5F, 2.83F, 3,     3.14F, 3.5F,
                                             4,    4.5F, 5,   5.66F, 6, 7,    7.07F, 8,     8.25F, 9,
                                             10,   11,  11.31F, 12,  14, 16,   20,    24,    32};

// std::clamp hands a NaN back unchanged, so it is caught first and reads as 0 instead of spreading
// into gains and pitch.
float slot_params_clamp01(float x) noexcept { return std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F); }

struct NamedValue {
  std::string_view name;
  float value;
};

// Up to 15 named settings of one kind, in push order.
struct NamedList {
  std::array<NamedValue, 16> items{};
  std::size_t count = 0;
  // A setting past the sixteenth is dropped without notice, so a kind that needs more must grow
  // the array or push directly, as push_physical_names does.
  void add(std::string_view n, float v) noexcept {
    if (count < items.size()) items[count++] = {n, v};
  }
};

// The physical block: offset 38 and 58..104, in the order the models list
// their settings.
constexpr std::array<std::pair<std::size_t, std::string_view>, 48> kPhysicalNames = {{
    {58, "exmode"}, {59, "exlen"},  {60, "exenv"},   {61, "excol"},   {62, "expos"},  {63, "exbow"},
    {64, "exjet"},  {65, "exsmp"},  {66, "delt"},    {67, "t60"},     {68, "bound"},  {69, "bidir"},
    {70, "slen"},   {71, "sinterp"}, {72, "spick"},  {73, "sphase"},  {74, "hfdamp"}, {75, "lfdamp"},
    {76, "stiff"},  {77, "disp"},   {38, "inharm"},  {78, "tens"},    {79, "pglide"}, {80, "apn"},
    {81, "modn"},   {82, "moddec"}, {83, "modspr"},  {84, "bdiff"},   {85, "micpos"}, {86, "bsize"},
    {87, "bmat"},   {88, "bmix"},   {89, "symp"},    {90, "cpl"},     {91, "accum"},  {92, "buzz"},
    {93, "brdg"},   {94, "xtalk"},  {95, "pedal"},   {96, "rel"},     {97, "pmute"},  {98, "pslide"},
    {99, "pbend"},  {100, "vbright"}, {101, "vtens"}, {102, "vdecay"}, {103, "aft"},  {104, "hum"},
}};

template <typename X>
void push_physical_names(Oscillator& osc, const HyperVoice& v, const X& x, std::uint32_t instrument_step) noexcept {
  set_oscillator_param(osc, "velocity", v.velocity);
  for (const auto& [offset, name] : kPhysicalNames) set_oscillator_param(osc, name, x(offset));
  // Step 0 sets no instrument; step 1 selects instrument 0.
  if (instrument_step >= 1) set_oscillator_param(osc, "instrument", static_cast<float>(instrument_step - 1));
  set_oscillator_param(osc, "pressure", v.expression[0]);
  set_oscillator_param(osc, "slide", v.expression[1]);
  set_oscillator_param(osc, "bend", v.expression[2]);
}

}  // namespace

void push_slot_params(HyperVoice& v, std::size_t n, const HyperParams& p, std::uint8_t quality_level) noexcept {
  OscillatorSlot& s = v.slots[n];
  const std::size_t b = kOscBlock * n;
  // x reads from this slot's block and xi from an absolute index, both adding the modulation
  // offset before the clamp to 0..1. q reads the stored value alone, so stepped settings do not
  // follow modulation.
  const auto x = [&](std::size_t o) { return slot_params_clamp01(p.values[b + o] + v.mod.offsets[b + o]); };
  const auto xi = [&](std::size_t i) { return slot_params_clamp01(p.values[i] + v.mod.offsets[i]); };
  const auto q = [&](std::size_t i, std::uint32_t steps) { return read_stepped(p.values[i], steps); };

  const bool on = q(b + 2, 2) != 0;
  bool audible = true;
  // Checked before solo, so a slot with this set stays silent even when it is also soloed.
  if (q(968 + 6 * n, 2) != 0) {
    audible = false;
  } else {
    // Solo is looked up in all six slots whether or not they are on, so a soloed slot that is
    // switched off still silences the others.
    bool any_solo = false;
    for (std::size_t k = 0; k < 6; ++k) any_solo = any_solo || q(969 + 6 * k, 2) != 0;
    if (any_solo) audible = q(969 + 6 * n, 2) != 0;
  }
  // A model this build cannot render stays switched off.
  const bool available = oscillator_available(s.oscillator);
  float gain = x(0) * x(6) * xi(964 + 6 * n) * kKindGain[std::min<std::size_t>(s.kind, 6)];
  if (s.kind == 6) {
    const float vel = x(115);
    const float e = v.envelopes[0].level;
    // vel blends from a fixed gain to the envelope's level: 0.5 with a level of 0.2 gives 0.5 +
    // 0.1 = 0.6. At offset 113, 0.3 is unity gain and 1 gives about 3.33.
    gain *= (1.0F - vel + vel * e) * std::min(x(113), 1.0F) / 0.3F;
  }
  const bool enabled = on && audible && available;
  s.level = enabled ? gain : 0.0F;
  s.enabled = enabled ? 1 : 0;

  if (quality_level != 0) {
    s.unison_count = 1;
  } else {
    // Rounds 1 + 15·value to a whole count: 0 gives 1, 0.2 gives 4, and the cap of 8 is reached
    // from about 0.434. NaN ends as 1, so the count is at least 1 for the subtraction further
    // down.
    const float c = std::trunc(15.0F * p.values[b + 9] + 1.5F);
    const float m = std::isnan(c) ? 0.0F : std::min(c, 8.0F);
    s.unison_count = m <= 0.0F ? 1 : static_cast<std::uint64_t>(m);
  }
  // A silent slot keeps its previous pan, pitch and oscillator settings; only level, enabled and
  // unison_count have been written by now.
  if (!enabled) return;

  s.filter_balance = xi(966 + 6 * n);
  s.bus3_send = xi(967 + 6 * n);
  // Two pan values, each centred on 0.5, add up to one position on a quarter circle. The squares
  // of cosine and sine sum to 1, so power stays constant: the centre gives 0.707 on both sides.
  const float a = std::clamp(x(7) + xi(965 + 6 * n) - 0.5F, 0.0F, 1.0F) * std::numbers::pi_v<float> / 2.0F;
  s.pan_left = std::cos(a);
  s.pan_right = std::sin(a);

  const float g = (x(8) + xi(1025)) * 0.4F;
  // g is a time constant in seconds, at most 0.8, turned into a one-pole coefficient per sample:
  // 0.1 s at 48 kHz gives about 0.00021. Times of 2 ms or less take 1, a full step, which also
  // avoids dividing by 0.
  s.glide_coeff = g > 0.002F ? 1.0F - std::exp(-1.0F / (g * v.sample_rate)) : 1.0F;

  const float ua = x(10);
  const float ub = x(14);
  const float N = std::round(3.0F + 4.0F * ub);
  for (std::size_t k = 0; k < kUnisonCopiesMax; ++k) {
    // Copies alternate below and above the centre, moving outwards in pairs: d runs −1, 1, −2, 2.
    // With ua at 0.5 and ub at 0 that is −14, 14, −28 and 28 cents.
    const float sk = k % 2 == 0 ? -1.0F : 1.0F;
    const auto rk = static_cast<float>((k + 2) / 2);
    const float d = sk * rk;
    float cents = 28.0F * ua * d;
    if (ub > 0.02F) cents += 100.0F * d * N * ub;
    s.detune_ratios[k] = fast_exp2(cents / 1200.0F);
    s.unison_pans[k] = sk * std::min(rk / 4.0F, 1.0F) * x(11);
  }
  s.unison_gain = x(12);
  // unison_count includes the main oscillator, hence the − 1. Three copies at full unison gain
  // give 1 / (1 + 2.1), about 0.32.
  const auto held = static_cast<float>(std::min<std::uint64_t>(s.unison_count - 1, s.unison.size()));
  s.unison_norm = 1.0F / (1.0F + 0.7F * x(12) * held);

  const float bend = v.expression[2];
  // The two block settings span ±24 and ±1. random_state is only read here, so its term, at most
  // ±0.03, holds still until the state changes elsewhere.
  s.pitch_offset = (x(3) - 0.5F) * 48.0F + (x(4) - 0.5F) * 2.0F + 24.0F * xi(1026) * bend +
                   (static_cast<float>(v.random_state) * 0x1p-32F - 0.5F) * xi(1030) * 0.06F + v.tuning_offset +
                   v.breath[0];

  NamedList names;
  switch (s.kind) {
    case 0: {
      float f = std::clamp(x(15) + v.expression_xy[1], 0.0F, 1.0F);
      // Snaps the frame position to S even steps: 0.1 at offset 18 gives S = 5, and a position of
      // 0.33 becomes 2/5 = 0.4.
      if (x(18) > 0.02F) {
        const float S = std::round(2.0F + 30.0F * x(18));
        f = std::round(f * S) / S;
      }
      names.add("frame_position", f);
      names.add("morph_smooth", x(17));
      if (q(1369 + n, 2) == 0) names.add("preset", static_cast<float>(q(1343 + n, 5)));
      names.add("warp", x(16));
      names.add("scan_mode", static_cast<float>(q(b + 19, 4)));
      names.add("scan_time", 0.1F * std::pow(100.0F, xi(1393 + n)));
      names.add("asym", 2.0F * x(20) - 1.0F);
      names.add("bend", 2.0F * x(21) - 1.0F);
      break;
    }
    case 1:
      names.add("waveform", std::round(3.0F * x(25)));
      names.add("pulse_width", 0.1F + 0.8F * x(22));
      names.add("pwm_amount", 0.45F * x(23));
      names.add("drift", x(28) + 0.3F * xi(1032));
      names.add("vintage", x(29));
      names.add("brightness", 1.0F - 0.4F * x(30));
      names.add("sync", x(24) > 0.0F ? 1.0F : 0.0F);
      names.add("sync_ratio", 1.0F + 3.0F * x(24));
      names.add("sub_mode", static_cast<float>(q(b + 27, 3) + 1));
      names.add("sub_level", x(26));
      break;
    case 2: {
      constexpr std::array<float, 5> maximum = {16, 32, 64, 96, 128};
      names.add("harmonics", std::min(1.0F + 127.0F * x(31), maximum[q(1351 + 2 * n, 5)]));
      names.add("morph", x(33));
      names.add("tilt", x(32));
      names.add("odd", x(35));
      names.add("spec_filter", x(36));
      names.add("smear", x(34));
      names.add("draw", x(39));
      names.add("stretch", x(37));
      names.add("inharmonic", x(38));
      names.add("phase_spread", xi(1401 + 2 * n));
      names.add("hf_decay", xi(1402 + 2 * n));
      names.add("edit", xi(1413 + n));
      break;
    }
    case 3:
      names.add("algorithm", std::round(5.0F * x(43)));
      names.add("mod_index", 4.0F * x(41));
      names.add("master_feedback", x(42));
      names.add("velocity", v.velocity);
      names.add("op1_ratio", 1.0F);
      names.add("op2_ratio", kFmRatios[q(b + 40, 29)]);
      names.add("op3_ratio", kFmRatios[q(1375 + 2 * n, 29)]);
      names.add("op4_ratio", kFmRatios[q(1376 + 2 * n, 29)]);
      names.add("op1_level", x(44));
      names.add("op2_level", x(45));
      names.add("op3_level", x(47));
      names.add("op4_level", x(46));
      break;
    case 4: {
      constexpr std::array<float, 5> limits = {8, 16, 32, 48, 64};
      names.add("position", x(48));
      names.add("spray", x(49));
      names.add("grain_size", 10.0F + 490.0F * x(50));
      names.add("density", 1.0F + 99.0F * x(51));
      names.add("pitch_random", x(52));
      names.add("window", std::round(4.0F * x(55)));
      // Folded around the middle: 0.5 is no spread and both ends are full spread.
      names.add("pan_spread", std::fabs(2.0F * x(53) - 1.0F));
      names.add("reverse", x(54));
      names.add("jitter", xi(1387 + n));
      names.add("scan", (2.0F * x(56) - 1.0F) * 4.0F);
      names.add("level_random", x(57));
      names.add("grain_limit", limits[q(1352 + 2 * n, 5)]);
      // Reaches two octaves either way of middle C, about 65.4 to 1046.5 Hz.
      names.add("root_hz", 261.6256F * std::exp2((2.0F * xi(1419 + n) - 1.0F) * 2.0F));
      break;
    }
    case 6:
      // Index 1339 has no slot term, so all slots of this kind share it.
      names.add("color", static_cast<float>(q(1339, 5)));
      names.add("hp", x(105));
      names.add("lp", x(106));
      names.add("tilt", x(107));
      names.add("gate", x(108));
      names.add("density", x(109));
      names.add("crackle", x(110));
      names.add("decorr", x(111));
      names.add("rate", x(119));
      names.add("drift", x(120));
      names.add("burst", x(116));
      names.add("loop", x(117));
      names.add("keytrack", x(114));
      names.add("seed", x(112));
      names.add("smp", x(118));
      break;
    // Pushes straight into the oscillator and leaves names empty, because these settings outnumber
    // the list.
    case 5: push_physical_names(s.oscillator, v, x, q(1425 + n, 15));
      break;
    default: break;  // kinds this build does not render take no names
  }
  for (std::size_t i = 0; i < names.count; ++i) set_oscillator_param(s.oscillator, names.items[i].name, names.items[i].value);
  // Copies of kinds 4 and up receive the velocity only. The loop covers the whole array, including
  // copies beyond unison_count.
  for (Oscillator& copy : s.unison) {
    if (s.kind < 4) {
      for (std::size_t i = 0; i < names.count; ++i) set_oscillator_param(copy, names.items[i].name, names.items[i].value);
    }
    set_oscillator_param(copy, "velocity", v.velocity);
  }
}

}  // namespace kv::synth
