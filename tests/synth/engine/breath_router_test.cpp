// Breath play: the router's gate, routes, parameter ids and controller
// inputs, its note manager, and the engine played through it (legato glide
// to the new note, the gate starting and ending the sound, hostile values).
#include "synth/engine/breath_router.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "../spectrum_probe.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {
namespace {

// The sample counts below assume this rate: 48 samples are one millisecond, so 3840 are 80 ms.
constexpr float kBreathSr = 48000.0F;
constexpr float kBreathNaN = std::numeric_limits<float>::quiet_NaN();

// Settles the breath input at `x` (well past the 5 ms smoothing).
BreathOutputs breathe(BreathRouter& r, float x, int samples = 4800) {
  // The default 4800 ticks are 100 ms, twenty times the smoothing time. The router keeps its state
  // between calls, so a test can step the breath up and down, and only the last tick's outputs are
  // returned.
  r.inputs[kBreathInput].target = x;
  BreathOutputs out;
  for (int i = 0; i < samples; ++i) tick_breath_router_rt(out, r);
  return out;
}

BreathRouter wind_router() {
  BreathRouter r = new_breath_router(kBreathSr);
  // Parameter 500 switches breath play on; without it the router drops controller, bend and
  // aftertouch input. The other parameters keep their initial values.
  set_hyper_wind_param_rt(r, 500, 1.0F);
  return r;
}

TEST(BreathRouter, GateFollowsTheBreathWithHysteresis) {
  struct Step { float breath_127; std::uint8_t gate; };
  // One router serves all the steps, because the result depends on the gate's previous state: 5.5
  // lies between the two limits and stays closed on the way up, while 4.5 and 5.0 stay open after
  // 7.0.
  BreathRouter r = wind_router();
  // Threshold 5/127, hysteresis 1/127: opens above 6/127, closes below 4/127.
  for (const Step s : {Step{4.0F, 0}, Step{5.5F, 0}, Step{7.0F, 1}, Step{4.5F, 1}, Step{5.0F, 1}, Step{3.5F, 0},
                       Step{5.9F, 0}, Step{127.0F, 1}, Step{0.0F, 0}}) {
    const BreathOutputs out = breathe(r, s.breath_127 / 127.0F);
    EXPECT_EQ(out.gate, s.gate) << s.breath_127;
    // A closed gate must give exact zeros, not merely small values, even though breath such as
    // 5.9/127 is still present.
    if (s.gate == 0) {
      EXPECT_EQ(out.gain, 0.0F) << s.breath_127;
      EXPECT_EQ(out.brightness, 0.0F) << s.breath_127;
    }
  }
}

TEST(BreathRouter, RoutesShapeTheBreathThroughTheirCurves) {
  struct Case { float curve; float breath; float gain; };
  // The constant is e^4 − 1, so curve 1 is (e^(4x) − 1) / (e^4 − 1), about 0.119 at half breath.
  // Curve 2 is its inverse, ln(1 + 53.598152x) / 4, about 0.831 there. Curve 4 reads the custom
  // table, which yields 0 until it is filled.
  const float e2 = (std::exp(2.0F) - 1.0F) / 53.598152F;
  for (const Case c : {Case{1.0F, 1.0F, 1.0F}, Case{1.0F, 0.5F, e2}, Case{0.0F, 0.5F, 0.5F},
                       Case{2.0F, 0.5F, std::log(1.0F + 53.598152F * 0.5F) / 4.0F}, Case{3.0F, 0.5F, 0.5F},
                       Case{3.0F, 1.0F, 1.0F}, Case{4.0F, 1.0F, 0.0F}}) {
    BreathRouter r = wind_router();
    set_hyper_wind_param_rt(r, 521, c.curve);
    const BreathOutputs out = breathe(r, c.breath);
    // Every breath in the table is far above the gate's opening point; with the gate closed, the
    // gains would be 0 and say nothing about the curves.
    ASSERT_EQ(out.gate, 1);
    EXPECT_NEAR(out.gain, c.gain, 1e-4F) << c.curve << " " << c.breath;
    // The brightness route (0.6) shares the curve; the drive route is off.
    EXPECT_NEAR(out.brightness, 0.6F * c.gain, 1e-4F) << c.curve << " " << c.breath;
    EXPECT_EQ(out.drive, 0.0F);
  }
  // A custom table that is not zero is read with interpolation.
  BreathRouter r = wind_router();
  set_hyper_wind_param_rt(r, 521, 4.0F);
  // The table is a straight line, so half breath falls at position 63.5 and must give the mean of
  // entries 63 and 64. Taking either entry alone would be off by about 0.004, well outside the
  // tolerance.
  for (std::size_t i = 0; i < 128; ++i) r.curve_table[i] = static_cast<float>(i) / 127.0F;
  EXPECT_NEAR(breathe(r, 0.5F).gain, 0.5F, 1e-4F);
}

// Each case sets one id on a new router and reads back one field. The reader converts to float, so
// integer and float fields fit the same table.
TEST(BreathRouter, ParameterIdsClampAndReachTheirFields) {
  struct Case {
    std::uint16_t id;
    float x;
    std::function<float(const BreathRouter&)> read;
    float want;
  };
  const float sr = kBreathSr;
  // Values sit at or beyond the limits. For 501, in milliseconds, the expected range depends on
  // the input: 0 gives input 3 a time of 1 ms, while 1000 gives input 0 200 ms and input 4 only 5
  // ms. Choices are truncated, so 1.9 selects 1, and clamped, so 300 selects mode 2. Id 512 is
  // remapped, with 0, 2 and 7 stored as 2, 0 and 1. For 544, no fade time means a step of 1, the
  // whole fade in one sample, and 100 ms means 1/4800.
  const std::vector<Case> cases = {
      {500, 0.49F, [](const BreathRouter& r) { return float(r.wind_mode); }, 0.0F},
      {500, 0.5F, [](const BreathRouter& r) { return float(r.wind_mode); }, 1.0F},
      {501, 0.0F, [](const BreathRouter& r) { return r.inputs[3].coefficient; }, 1.0F - std::exp(-1.0F / (0.001F * sr))},
      {501, 1000.0F, [](const BreathRouter& r) { return r.inputs[0].coefficient; }, 1.0F - std::exp(-1.0F / (0.2F * sr))},
      {501, 1000.0F, [](const BreathRouter& r) { return r.inputs[4].coefficient; }, 1.0F - std::exp(-1.0F / (0.005F * sr))},
      {510, 1.9F, [](const BreathRouter& r) { return float(r.legato_mode); }, 1.0F},
      {510, 300.0F, [](const BreathRouter& r) { return float(r.legato_mode); }, 2.0F},
      {511, 5000.0F, [](const BreathRouter& r) { return r.glide_ms; }, 2000.0F},
      {512, 0.0F, [](const BreathRouter& r) { return float(r.glide_mode); }, 2.0F},
      {512, 2.0F, [](const BreathRouter& r) { return float(r.glide_mode); }, 0.0F},
      {512, 7.0F, [](const BreathRouter& r) { return float(r.glide_mode); }, 1.0F},
      {520, 40.0F, [](const BreathRouter& r) { return r.gate_threshold; }, 30.0F / 127.0F},
      {521, 9.0F, [](const BreathRouter& r) { return float(r.routes[2].curve); }, 4.0F},
      {531, 0.5F, [](const BreathRouter& r) { return r.routes[1].amount; }, 0.5F},
      {530, -3.0F, [](const BreathRouter& r) { return r.routes[0].amount; }, -1.0F},
      {532, 0.7F, [](const BreathRouter& r) { return r.routes[2].amount; }, 0.7F},
      {540, 0.0F, [](const BreathRouter& r) { return r.bend_range; }, 1.0F},
      {541, 8.0F, [](const BreathRouter& r) { return float(r.vibrato_mode); }, 3.0F},
      {542, 20.0F, [](const BreathRouter& r) { return r.vibrato_rate; }, 12.0F},
      {543, 3.0F, [](const BreathRouter& r) { return r.depth_max; }, 2.0F},
      {544, 0.0F, [](const BreathRouter& r) { return r.fade_step; }, 1.0F},
      {544, 100.0F, [](const BreathRouter& r) { return r.fade_step; }, 1.0F / (sr * 100.0F * 0.001F)},
      {545, 5.0F, [](const BreathRouter& r) { return float(r.vibrato_shape); }, 2.0F},
      {546, 50.0F, [](const BreathRouter& r) { return r.range_low; }, 30.0F / 127.0F},
      {547, 10.0F, [](const BreathRouter& r) { return r.range_high; }, 70.0F / 127.0F},
      {550, 200.0F, [](const BreathRouter& r) { return float(r.cc_a); }, 127.0F},
      {551, 5.0F, [](const BreathRouter& r) { return r.growl.rate; }, 15.0F},
      {552, 2.0F, [](const BreathRouter& r) { return r.growl.mix; }, 1.0F},
      {553, 20.7F, [](const BreathRouter& r) { return float(r.cc_b); }, 20.0F},
      {554, 99.0F, [](const BreathRouter& r) { return r.flutter.rate; }, 35.0F},
  };
  for (const Case& c : cases) {
    // A new router for each case keeps one setting from hiding or causing another's result.
    BreathRouter r = new_breath_router(kBreathSr);
    set_hyper_wind_param_rt(r, c.id, c.x);
    EXPECT_FLOAT_EQ(c.read(r), c.want) << c.id << " " << c.x;
  }
  // Only the built routes exist: no route targets resonance (533..536 find
  // none), and unknown ids are ignored.
  const BreathRouter before = new_breath_router(kBreathSr);
  // 499 and 555 lie just outside the range and 502 in a gap within it. Comparing whole routers
  // catches a write to any field that the equality covers.
  for (std::uint16_t id : {533, 534, 535, 536, 499, 502, 555, 1024}) {
    BreathRouter r = before;
    set_hyper_wind_param_rt(r, id, 0.5F);
    EXPECT_TRUE(r == before) << id;
  }
  // Mode 0 forgets the breath notes.
  BreathRouter r = wind_router();
  // Two notes are held first, so that switching to mode 0 has something to clear.
  wind_note_on_rt(r, 60, 1.0F);
  wind_note_on_rt(r, 62, 1.0F);
  set_hyper_wind_param_rt(r, 510, 0.0F);
  EXPECT_EQ(r.held_count, 0U);
  EXPECT_EQ(r.note_active, 0);
}

// The bend is (msb × 128 + lsb − 8192) / 8192: 32/0 gives (4096 − 8192) / 8192 = −0.5. Bytes of
// 255 overshoot and must be clamped to 1; masking them to seven bits would give 8191/8192 instead.
TEST(BreathRouter, BendBytesGiveTheFourteenBitBend) {
  struct Case { std::uint8_t msb, lsb; float want; };
  for (const Case c : {Case{64, 0, 0.0F}, Case{127, 127, 8191.0F / 8192.0F}, Case{0, 0, -1.0F}, Case{32, 0, -0.5F},
                       Case{255, 255, 1.0F}}) {
    BreathRouter r = wind_router();
    hyper_wind_bend_rt(r, c.msb, c.lsb);
    // Exact comparison works because dividing by a power of two loses nothing here.
    EXPECT_EQ(r.inputs[kBendInput].target, c.want) << int(c.msb) << "/" << int(c.lsb);
  }
  // Confirms that float keeps 8191/8192 apart from 1, without which the full bend and the clamped
  // case could not be told apart.
  EXPECT_LT(8191.0F / 8192.0F, 1.0F);
}

TEST(BreathRouter, ControllersReachTheirInputsOnlyInBreathPlay) {
  struct Case { std::uint8_t cc; std::size_t input; };
  for (const Case c : {Case{1, kModulationInput}, Case{2, kBreathInput}, Case{11, kExpressionInput},
                       Case{80, kAssignAInput}, Case{81, kAssignBInput}}) {
    BreathRouter r = wind_router();
    hyper_wind_cc_rt(r, c.cc, 127);
    // Looks at all six inputs, so a controller that also reaches a second input fails the test.
    // The value 127 must map to exactly 1.
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(r.inputs[i].target, i == c.input ? 1.0F : 0.0F) << int(c.cc);
  }
  // The assignable numbers move; a controller nobody listens to changes
  // nothing; aftertouch writes the modulation input.
  BreathRouter r = wind_router();
  // Moves assignable input A from controller 80 to 20; the old number must then have no effect,
  // which the comparison below checks together with controller 7.
  set_hyper_wind_param_rt(r, 550, 20.0F);
  hyper_wind_cc_rt(r, 20, 127);
  EXPECT_EQ(r.inputs[kAssignAInput].target, 1.0F);
  const BreathRouter before = r;
  hyper_wind_cc_rt(r, 80, 64);
  hyper_wind_cc_rt(r, 7, 64);
  EXPECT_TRUE(r == before);
  hyper_wind_aftertouch_rt(r, 127);
  EXPECT_EQ(r.inputs[kModulationInput].target, 1.0F);
  // Breath play off: every controller input is dropped.
  BreathRouter off = new_breath_router(kBreathSr);
  // The copy is taken before any input, so equality afterwards shows that nothing was stored for
  // later, not just that nothing sounded.
  const BreathRouter off_before = off;
  hyper_wind_cc_rt(off, 2, 127);
  hyper_wind_bend_rt(off, 0, 0);
  hyper_wind_aftertouch_rt(off, 127);
  EXPECT_TRUE(off == off_before);
}

TEST(BreathRouter, NonFiniteParameterValuesChangeNothing) {
  BreathRouter r = wind_router();
  // A held note makes wrong handling visible: if id 510 took such a value as mode 0, the held
  // notes would be cleared and the comparison would fail.
  wind_note_on_rt(r, 60, 1.0F);
  const BreathRouter before = r;
  for (std::uint16_t id = 500; id <= 554; ++id) {
    // 1e39 is beyond the largest float, about 3.4e38, so the casts yield plus and minus infinity.
    for (float x : {static_cast<float>(1e39), static_cast<float>(-1e39), kBreathNaN}) {
      set_hyper_wind_param_rt(r, id, x);
      ASSERT_TRUE(r == before) << id << " " << x;
    }
  }
}

TEST(BreathNotes, LegatoModeTwoQueuesANoteOnThenALegatoChangeAndGlidesBackOnRelease) {
  BreathRouter r = wind_router();
  wind_note_on_rt(r, 60, 100.0F / 127.0F);
  wind_note_on_rt(r, 62, 1.0F);
  // Events wait in the queue until the next tick, so it is read before ticking. The note-on
  // carries its velocity as a byte, 100/127 becoming 100, and the legato change carries the old
  // note in `a` and the new one in `b`.
  ASSERT_EQ(r.pending_count, 2U);
  EXPECT_EQ(r.pending[0].kind, WindEventKind::NoteOn);
  EXPECT_EQ(r.pending[0].a, 60);
  EXPECT_EQ(r.pending[0].velocity, 100);
  EXPECT_EQ(r.pending[1].kind, WindEventKind::LegatoChange);
  EXPECT_EQ(r.pending[1].a, 60);
  EXPECT_EQ(r.pending[1].b, 62);
  EXPECT_EQ(r.note, 62);
  EXPECT_EQ(r.pitch, 60.0F);  // the first note jumps, the legato change glides
  EXPECT_EQ(r.pitch_target, 62.0F);
  // 80 ms over two semitones.
  EXPECT_FLOAT_EQ(r.glide_rate, 2.0F / (kBreathSr * 0.08F));
  BreathOutputs out;
  // One tick hands over both events and empties the queue.
  tick_breath_router_rt(out, r);
  EXPECT_EQ(out.event_count, 2U);
  EXPECT_EQ(r.pending_count, 0U);
  // With the tick above this makes 3841, one more than the 80 ms glide needs, which leaves room
  // for rounding in the summed steps. The pitch must then equal the target exactly, with no
  // overshoot left.
  for (int i = 0; i < 3840; ++i) tick_breath_router_rt(out, r);
  EXPECT_EQ(r.pitch, 62.0F);
  EXPECT_EQ(r.gliding, 0);
  // Note 60 is still held, so releasing 62 goes back to it as another legato change instead of
  // ending the breath note.
  wind_note_off_rt(r, 62);
  ASSERT_EQ(r.pending_count, 1U);
  EXPECT_EQ(r.pending[0].kind, WindEventKind::LegatoChange);
  EXPECT_EQ(r.pending[0].a, 62);
  EXPECT_EQ(r.pending[0].b, 60);
  EXPECT_EQ(r.note, 60);
  EXPECT_EQ(r.pitch_target, 60.0F);
  tick_breath_router_rt(out, r);
  // A single tick moves the pitch by about 2/3840 of a semitone, so it must have left 62 but still
  // be above 61; a jump to 60 fails here.
  EXPECT_LT(r.pitch, 62.0F);
  EXPECT_GT(r.pitch, 61.0F);
  for (int i = 0; i < 3840; ++i) tick_breath_router_rt(out, r);
  EXPECT_EQ(r.pitch, 60.0F);
  // The last note off ends the breath note.
  wind_note_off_rt(r, 60);
  EXPECT_EQ(r.note_active, 0);
  EXPECT_EQ(r.held_count, 0U);
  // The ticks above emptied the queue, so the first entry is the event of this release.
  EXPECT_EQ(r.pending[0].kind, WindEventKind::AllNotesOff);
}

TEST(BreathNotes, HeldListKeepsTheTenNewestAndAFifthEventIsDropped) {
  BreathRouter r = wind_router();
  // Twelve notes, 40 to 51, overfill both lists. The held list drops its oldest, 40 and 41, and so
  // starts at 42; the event queue stops at its limit.
  for (std::uint8_t n = 40; n < 52; ++n) wind_note_on_rt(r, n, 1.0F);
  ASSERT_EQ(r.held_count, kWindHeldMax);
  EXPECT_EQ(r.held[0], 42);
  EXPECT_EQ(r.held[9], 51);
  EXPECT_EQ(r.pending_count, kWindPendingMax);
  // Note 45 is at index 3, and removal closes the gap so that 46 moves there and the order is
  // kept. Removing it again finds nothing and must change nothing.
  remove_wind_note(r, 45);
  EXPECT_EQ(r.held_count, 9U);
  EXPECT_EQ(r.held[3], 46);
  remove_wind_note(r, 45);
  EXPECT_EQ(r.held_count, 9U);
}

// --- the engine played through the router ---

std::vector<float> neutral_doc(std::initializer_list<std::pair<std::size_t, float>> more = {}) {
  std::vector<float> doc(kHyperParamCount);
  // The defaults come first, then the fixed settings, then the caller's pairs, so a pair in `more`
  // overrides either. Its indices must be below kHyperParamCount.
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = hyper_param_default(i);
  doc[1030] = 0.0F;
  doc[765] = 0.5F;
  doc[766] = 0.0F;
  doc[759] = 0.605F;  // 0.2 s release
  for (auto [i, v] : more) doc[i] = v;
  return doc;
}

std::unique_ptr<HyperEngine> wind_engine(float legato_mode) {
  auto e = new_hyper_engine("w", kBreathSr, 512, neutral_doc()).engine;
  // Set directly on the engine's router before any block is rendered, so the first note already
  // meets breath play in the wanted mode.
  set_hyper_wind_param_rt(e->breath_router, 500, 1.0F);
  set_hyper_wind_param_rt(e->breath_router, 510, legato_mode);
  set_hyper_wind_param_rt(e->breath_router, 543, 0.0F);  // no vibrato: the pitch is read exactly
  return e;
}

// Left channel of `blocks` blocks of 256 frames, the events before the first.
std::vector<float> play_breath(HyperEngine& e, std::size_t blocks, std::vector<HyperNoteEvent> events = {}) {
  std::vector<float> left;
  std::vector<float> block(512);
  for (std::size_t b = 0; b < blocks; ++b) {
    // Events go in with the first block only; passing them again would start or release the note
    // once per block. The 512 floats are 256 interleaved stereo frames.
    render_hyper_engine_rt(e, block, block.size(), b == 0 ? events : std::vector<HyperNoteEvent>{}, nullptr);
    for (std::size_t i = 0; i < block.size(); i += 2) left.push_back(block[i]);
  }
  return left;
}

int sounding(const HyperEngine& e) {
  int n = 0;
  // Counts voices in use, not audible ones: a voice held behind a closed gate counts although its
  // output is zero.
  for (const HyperVoice& v : e.voices) n += v.active != 0 ? 1 : 0;
  return n;
}

double peak_of(const std::vector<float>& x) {
  double p = 0.0;
  for (float s : x) p = std::max(p, static_cast<double>(std::fabs(s)));
  return p;
}

// The strongest frequency near `around`, to 0.05 Hz.
double fine_peak_hz(const std::vector<float>& x, double lo, double hi) {
  // The coarse peak is refined by trying 1.5 Hz to each side in 0.05 Hz steps. At 261.63 Hz a step
  // is about a third of a cent, fine enough for the 10 cent tolerance, itself about 1.5 Hz.
  const double coarse = test::peak_hz(x, lo, hi, kBreathSr);
  double best = coarse, best_p = -1.0;
  for (double f = coarse - 1.5; f <= coarse + 1.5; f += 0.05) {
    const double p = test::power_at(x, f, kBreathSr);
    if (p > best_p) {
      best_p = p;
      best = f;
    }
  }
  return best;
}

// A semitone is 100 cents; the result is positive when `hz` is above `want`.
double breath_cents(double hz, double want) { return 1200.0 * std::log2(hz / want); }

TEST(BreathPlay, LegatoChangeGlidesTheSoundingVoiceToTheNewNoteAndStaysThere) {
  auto e = wind_engine(2.0F);
  // The breath comes before the note, so the gate can open while the note starts.
  hyper_wind_cc_rt(e->breath_router, 2, 127);
  play_breath(*e, 10, {{0, 60, 1.0F}});
  ASSERT_EQ(sounding(*e), 1);
  EXPECT_NEAR(breath_cents(fine_peak_hz(play_breath(*e, 32), 200.0, 400.0), 261.63), 0.0, 10.0);
  play_breath(*e, 1, {{0, 62, 1.0F}});
  // 20 blocks are 5120 frames, about 107 ms, so the measurement that follows sees the settled
  // pitch and none of the glide.
  play_breath(*e, 20);  // past the 80 ms glide
  // The voice started on 60 still plays; the breath note moved to 62.
  ASSERT_EQ(sounding(*e), 1);
  const HyperVoice* v = nullptr;
  // Keeps the last active voice. The assertion above guarantees that there is one, so the pointer
  // is not null below.
  for (const HyperVoice& x : e->voices) v = x.active != 0 ? &x : v;
  EXPECT_EQ(v->note, 60);
  // The voice keeps its own note and the breath adds an offset in semitones: 62 − 60 = 2.
  EXPECT_EQ(v->breath[0], 2.0F);
  const auto held = play_breath(*e, 64);
  EXPECT_NEAR(breath_cents(fine_peak_hz(held, 200.0, 400.0), 293.66), 0.0, 10.0);
  // Releasing 62 while 60 is held glides back to 60.
  play_breath(*e, 1, {{1, 62, 0.0F}});
  play_breath(*e, 20);
  EXPECT_NEAR(breath_cents(fine_peak_hz(play_breath(*e, 32), 200.0, 400.0), 261.63), 0.0, 10.0);
  EXPECT_EQ(sounding(*e), 1);
}

TEST(BreathPlay, TheGateStartsAndEndsTheSound) {
  // The gate must act alike in all three legato modes, although they treat note-offs differently.
  for (float mode : {0.0F, 1.0F, 2.0F}) {
    auto e = wind_engine(mode);
    // A note without breath sounds nothing.
    const auto before = play_breath(*e, 8, {{0, 60, 1.0F}});
    EXPECT_EQ(peak_of(before), 0.0) << mode;
    // The note does take a voice; it is only silent, so later breath can make it heard without a
    // new note-on.
    EXPECT_EQ(sounding(*e), 1) << mode;
    hyper_wind_cc_rt(e->breath_router, 2, 127);
    play_breath(*e, 8);
    EXPECT_EQ(e->wind_gate, 1) << mode;
    EXPECT_GT(peak_of(play_breath(*e, 8)), 0.05) << mode;
    hyper_wind_cc_rt(e->breath_router, 2, 0);
    play_breath(*e, 8);
    EXPECT_EQ(e->wind_gate, 0) << mode;
    for (const HyperVoice& v : e->voices) {
      if (v.active != 0) {
        // The same stage that a note-off produces in mode 1, tested below: losing the breath ends
        // the note although no note-off was sent.
        EXPECT_EQ(v.envelopes[0].stage, 5) << mode;
      }
    }
    // Silence is expected at once, while the envelopes may still be running down, because the
    // closed gate sets the gain to zero.
    EXPECT_EQ(peak_of(play_breath(*e, 8)), 0.0) << mode;
    // This makes 56 blocks since the breath stopped, about 299 ms, which outlasts the 0.2 s
    // release and lets the voices become free.
    play_breath(*e, 40);
    EXPECT_EQ(sounding(*e), 0) << mode;
  }
}

TEST(BreathPlay, ModeZeroNoteOffsChangeNothing) {
  // Two engines alike but for the note-off: they sound the same.
  auto e = wind_engine(0.0F);
  auto same = wind_engine(0.0F);
  for (HyperEngine* x : {e.get(), same.get()}) {
    hyper_wind_cc_rt(x->breath_router, 2, 127);
    play_breath(*x, 8, {{0, 60, 1.0F}});
  }
  const auto off = play_breath(*e, 16, {{1, 60, 0.0F}});
  const auto held = play_breath(*same, 16);
  // Mode 0 keeps no breath notes, so there is nothing for the note-off to release and the voice
  // goes on until the gate closes.
  EXPECT_EQ(e->breath_router.note_active, 0);
  EXPECT_EQ(e->breath_router.held_count, 0U);
  ASSERT_EQ(sounding(*e), 1);
  EXPECT_NE(e->voices[0].envelopes[0].stage, 5);
  EXPECT_GT(peak_of(off), 0.05);
  // Sample for sample equality, so even a slight change of level or phase caused by the note-off
  // would fail.
  EXPECT_EQ(off, held);
  // Retrigger mode with memory: the note-off of the only note ends it.
  auto m = wind_engine(1.0F);
  hyper_wind_cc_rt(m->breath_router, 2, 127);
  play_breath(*m, 8, {{0, 60, 1.0F}});
  play_breath(*m, 1, {{1, 60, 0.0F}});
  EXPECT_EQ(m->voices[0].envelopes[0].stage, 5);
}

TEST(BreathPlay, HostileWindValuesGiveFiniteOutputAndChangeNothing) {
  auto e = wind_engine(2.0F);
  hyper_wind_cc_rt(e->breath_router, 2, 127);
  play_breath(*e, 8, {{0, 60, 1.0F}});
  // Copied while a note is held and the breath is up, so the comparison covers a router in use
  // rather than one at rest.
  const BreathRouter before = e->breath_router;
  for (std::uint16_t id = 500; id <= 554; ++id) {
    for (float x : {static_cast<float>(1e39), static_cast<float>(-1e39), kBreathNaN}) set_hyper_wind_param_rt(e->breath_router, id, x);
  }
  EXPECT_TRUE(e->breath_router == before);
  // The extremes the byte controllers can carry.
  hyper_wind_bend_rt(e->breath_router, 255, 255);
  hyper_wind_cc_rt(e->breath_router, 1, 255);
  hyper_wind_cc_rt(e->breath_router, 80, 255);
  hyper_wind_cc_rt(e->breath_router, 81, 255);
  for (float s : play_breath(*e, 40)) {
    ASSERT_TRUE(std::isfinite(s));
    ASSERT_LE(std::fabs(s), 1.0F);
  }
}

TEST(BreathPlay, BreathPlayOffTakesNotesTheOrdinaryWay) {
  auto e = wind_engine(2.0F);
  hyper_wind_cc_rt(e->breath_router, 2, 127);
  // Switched off only after a full breath value and a legato mode were set, so the test also shows
  // that these leftovers do not affect the sound.
  set_hyper_wind_param_rt(e->breath_router, 500, 0.0F);
  auto plain = new_hyper_engine("p", kBreathSr, 512, neutral_doc()).engine;
  const auto out = play_breath(*e, 8, {{0, 60, 1.0F}});
  EXPECT_GT(peak_of(out), 0.01);
  // Must match an engine that never had breath play, sample for sample; the note may not pass
  // through the router's queue or pick up its offsets, as the checks below confirm.
  EXPECT_EQ(out, play_breath(*plain, 8, {{0, 60, 1.0F}}));
  EXPECT_EQ(e->breath_router.pending_count, 0U);
  EXPECT_EQ(e->breath_level, 0.0F);
  for (float b : e->voices[0].breath) EXPECT_EQ(b, 0.0F);
}

}  // namespace
}  // namespace kv::synth
