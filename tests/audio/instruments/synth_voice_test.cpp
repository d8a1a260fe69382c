/*
 * Exercises the synth's voice pool and its frame renderer: which voice a new note takes, how notes
 * of different tracks stay apart, how long attack and release last, and the level, pitch and
 * finiteness of the output. A typical test starts a note, opens a block with begin_synth_block and
 * then renders frame by frame, reading the voice's fields in between. Envelope stages appear as
 * plain numbers: 0 for a note just started, 2 for one that is held, 3 for one released.
 */
#include "audio/instruments/synth_voice.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/instruments/synth_render.hpp"
#include "audio/instruments/synth_tables.hpp"
#include "audio/instruments/synth_voices.hpp"

namespace kv::audio {
namespace {

// Releasing voices count as well, since a voice stays active until its release has run out.
std::size_t active_count(const SynthInstrument& s) {
  std::size_t n = 0;
  for (const SynthVoice& v : s.voices) n += v.active ? 1 : 0;
  return n;
}

// A plain sine voice: one oscillator at full sustain through an open filter.
SynthPatch sine_patch() {
  // Attack and decay of 1 ms take 48 frames each at 48 kHz, so the level is steady after about 100
  // frames. The second oscillator is muted by its level of 0.
  SynthPatch p = synth_patch_with_params("synth", {{"osc1_wave", 0},   {"osc2_level", 0}, {"cutoff", 20000},
                                                   {"resonance", 0.7071}, {"attack", 0.001}, {"decay", 0.001},
                                                   {"sustain", 1},     {"release", 0.05}});
  return p;
}

struct Allocation {
  const char* name;
  // Prepares the full pool; returns the voice the next note must take.
  std::size_t (*prepare)(SynthInstrument& s);
};

// In an empty pool voice n receives note 40 + n, which the cases rely on: note 43 sits in voice 3,
// note 45 in voice 5 and note 50 in voice 10.
std::size_t fill_pool(SynthInstrument& s) {
  for (std::uint8_t n = 0; n < kSynthVoices; ++n) (void)synth_allocate_voice(s, 40 + n, 100, SynthOwner{}, 0.0);
  return kSynthVoices;
}

TEST(SynthVoice, AllocationRules) {
  const Allocation cases[] = {
      // None releasing: the note started most recently (here a retrigger
      // made voice 5 the newest).
      {"newest of all", [](SynthInstrument& s) -> std::size_t {
         fill_pool(s);
         // The same note from the same owner takes its own voice again, here 45 - 40 = 5, and
         // counts as newly started.
         EXPECT_EQ(synth_allocate_voice(s, 45, 90, SynthOwner{}, 0.0), 5U);
         return 5;
       }},
      // Two releasing: the later-started of the two, not the oldest.
      {"newest releasing", [](SynthInstrument& s) -> std::size_t {
         fill_pool(s);
         (void)synth_allocate_voice(s, 43, 90, SynthOwner{}, 0.0);  // voice 3 restarted after voice 10
         // The empty id matches the SynthOwner{} that fill_pool used; a release under another id
         // would leave these voices held.
         synth_release_note(s, 50, InlineStr64{});
         synth_release_note(s, 43, InlineStr64{});
         return 3;
       }},
      {"free voice first", [](SynthInstrument& s) -> std::size_t {
         fill_pool(s);
         // Cleared by hand, so the voice is free at once without passing through a release.
         s.voices[17].active = false;
         return 17;
       }},
  };
  for (const Allocation& c : cases) {
    SynthInstrument s = new_synth_instrument(48000.0F);
    const std::size_t expected = c.prepare(s);
    // Note 100 has to stay outside the notes fill_pool hands out, otherwise the retrigger rule
    // would choose the voice and not the rule under test.
    EXPECT_EQ(synth_allocate_voice(s, 100, 100, SynthOwner{}, 0.0), expected) << c.name;
    EXPECT_EQ(s.voices[expected].note, 100) << c.name;
    EXPECT_EQ(s.voices[expected].envelope_stage, 0) << c.name;
    // Taking over a voice replaces its note, so the number of active voices stays at the size of
    // the pool.
    EXPECT_EQ(active_count(s), kSynthVoices) << c.name;
  }
}

TEST(SynthVoice, TracksKeepTheirNotesApartWhateverTheirRows) {
  SynthInstrument s = new_synth_instrument(48000.0F);
  const SynthOwner a_on_2{inline_str64("a"), 2};
  const std::size_t a = synth_note_on(s, 60, 100, sine_patch(), a_on_2, 0.0);
  // Same note, same track (its row moved meanwhile): the voice is reused.
  EXPECT_EQ(synth_note_on(s, 60, 80, sine_patch(), SynthOwner{inline_str64("a"), 1}, 0.0), a);
  EXPECT_EQ(active_count(s), 1U);
  EXPECT_EQ(s.voices[a].velocity, 80);
  // The id decides whose note it is, while the row is only carried along: the retrigger overwrote
  // row 2 with 1.
  EXPECT_EQ(s.voices[a].owner.row, 1);
  // Same note, another track, even on the row the first one had: a voice of
  // its own.
  const std::size_t b = synth_note_on(s, 60, 100, sine_patch(), SynthOwner{inline_str64("b"), 2}, 0.0);
  EXPECT_NE(a, b);
  EXPECT_EQ(active_count(s), 2U);
  // A voice of no track is a third owner.
  const std::size_t c = synth_note_on(s, 60, 100, sine_patch(), SynthOwner{}, 0.0);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);

  // A voice of a track that has no row (an id no strip has) plays on the bus.
  const std::size_t d = synth_note_on(s, 61, 100, sine_patch(), SynthOwner{inline_str64("ghost"), -1}, 0.0);

  // Rows move: each voice finds its track again; a track no strip has gives
  // -1, and a voice of no track stays on the bus. A voice whose track had a
  // row and has none now (the track was removed) stops: it is not moved to
  // the bus.
  struct Rows {
    // Gives 7 for "a", -1 for "b" and "ghost", and 3 for any other id. The 3 is a marker: it would
    // show up in voice c if the relink looked up the empty id instead of leaving that voice alone.
    static std::int32_t of(void*, std::string_view id) noexcept {
      return id == "a" ? 7 : id == "b" || id == "ghost" ? -1 : 3;
    }
  };
  // The row held before the relink decides between stopping and playing on. Both b and d end with
  // row -1, but b came from row 2 and stops, while d was at -1 already and continues.
  synth_relink_voices(s, nullptr, &Rows::of);
  EXPECT_EQ(s.voices[a].owner.row, 7);
  EXPECT_EQ(s.voices[b].owner.row, -1);
  EXPECT_FALSE(s.voices[b].active) << "the removed track's voice plays on";
  EXPECT_EQ(s.voices[c].owner.row, -1);
  EXPECT_TRUE(s.voices[c].active);
  EXPECT_EQ(s.voices[d].owner.row, -1);
  EXPECT_TRUE(s.voices[d].active) << "a voice of a track without a row left the bus";
  // The removed track's note-off finds nothing.
  synth_release_note(s, 60, inline_str64("b"));
  EXPECT_FALSE(s.voices[b].active);
  synth_release_note(s, 61, inline_str64("ghost"));

  // Releasing one track's note leaves the others sounding.
  synth_release_note(s, 60, inline_str64("a"));
  EXPECT_EQ(s.voices[a].envelope_stage, 3);
  // Voice b is no longer active, so its stage must not be touched by a release of the same note.
  EXPECT_NE(s.voices[b].envelope_stage, 3);
  EXPECT_NE(s.voices[c].envelope_stage, 3);
  synth_release_note(s, 60, InlineStr64{});
  EXPECT_EQ(s.voices[c].envelope_stage, 3);
  EXPECT_NE(s.voices[b].envelope_stage, 3);
}

TEST(SynthVoice, PluckLinesAndBands) {
  // At 44100 Hz the 2207 samples last about 50 ms, one period of 20 Hz. At 6000 Hz that span would
  // be only 300 samples, yet 402 are expected, so the length does not simply shrink with the rate.
  EXPECT_EQ(pluck_line_length(44100.0F), 2207U);
  EXPECT_EQ(pluck_line_length(6000.0F), 402U);
  struct Case {
    std::uint8_t note;
    double offset;
    std::uint8_t band;
  };
  // Frequencies around the band edges by their offsets from notes 69 and 123.
  const double to_10240 = 12.0 * std::log2(10240.0 / 440.0) - 54.0;
  // 40 Hz lies 41.51 semitones below note 69, within the 48 that offsets are limited to. 10240 Hz
  // lies 54.49 above it, beyond that limit, which is why the other offset counts from note 123 and
  // comes to only 0.49.
  const double to_40 = 12.0 * std::log2(40.0 / 440.0);
  // Each edge is tried 0.01 semitone to either side. Notes 127 (about 12544 Hz) and 0 (about 8 Hz)
  // lie well outside both edges and get the last and the first band.
  for (const Case& c : {Case{69, to_40 - 0.01, 0}, Case{69, to_40 + 0.01, 1}, Case{123, to_10240 - 0.01, 8},
                        Case{123, to_10240 + 0.01, 9}, Case{127, 0.0, 9}, Case{0, 0.0, 0}}) {
    SynthInstrument s = new_synth_instrument(48000.0F);
    const std::size_t i = synth_allocate_voice(s, c.note, 100, SynthOwner{}, c.offset);
    EXPECT_EQ(s.voices[i].band1, c.band) << int(c.note) << " " << c.offset;
  }
}

// Renders frames until `done` holds; the number of frames rendered.
template <class Done>
std::size_t frames_until(SynthInstrument& s, Done done, std::size_t limit = 1000000) {
  // One block of length 1 is opened however many frames follow, so whatever begin_synth_block
  // works out stays fixed for the whole run.
  const SynthBlockState block = begin_synth_block(s, s.patch, 1);
  std::size_t n = 0;
  // The condition is tested before each frame, so the result is 0 if it holds at the start. The
  // limit ends a run whose condition never comes true, and callers also use it to render an exact
  // number of frames.
  while (!done() && n < limit) {
    (void)render_synth_frame(s, s.patch, block);
    ++n;
  }
  return n;
}

TEST(SynthVoice, AttackReachesFullLevelOnTime) {
  SynthInstrument s = new_synth_instrument(48000.0F);
  SynthPatch p = sine_patch();
  p.attack = 0.01F;
  const std::size_t i = synth_note_on(s, 69, 127, p, SynthOwner{}, 0.0);
  const std::size_t n = frames_until(s, [&] { return s.voices[i].envelope_stage != 0; });
  // 0.01 s at 48000 Hz is 480 frames, with one frame allowed for rounding.
  EXPECT_NEAR(static_cast<double>(n), 480.0, 1.0);
  // An exact compare: the frame that ends the attack leaves the level at 1.0 itself, with no
  // overshoot and no step of the decay yet.
  EXPECT_EQ(s.voices[i].level, 1.0);
}

TEST(SynthVoice, ReleaseTakesItsTimeFromAnyLevel) {
  struct Case {
    std::size_t frames_before_release;  // into the attack, or held
    float sustain;
  };
  // Attack and decay take 480 + 960 = 1440 frames, so 100 and 3 release during the attack, while
  // 2000 and 5000 release from the held levels 0.5 and 0.02. All four must take 0.05 s, or 2400
  // frames, which a fixed rate of fall could not give from such different levels.
  for (const Case& c : {Case{100, 1.0F}, Case{2000, 0.5F}, Case{3, 1.0F}, Case{5000, 0.02F}}) {
    SynthInstrument s = new_synth_instrument(48000.0F);
    SynthPatch p = sine_patch();
    p.attack = 0.01F;
    p.decay = 0.02F;
    p.sustain = c.sustain;
    p.release = 0.05F;
    const std::size_t i = synth_note_on(s, 69, 127, p, SynthOwner{}, 0.0);
    (void)frames_until(s, [] { return false; }, c.frames_before_release);
    synth_release_note(s, 69, InlineStr64{});
    double last_level = 1.0;
    const std::size_t n = frames_until(s, [&] {
      // Recorded only while the voice is active, because the level is set to 0 when it stops and
      // would hide the last value rendered.
      if (s.voices[i].active) last_level = s.voices[i].level;
      return !s.voices[i].active;
    });
    EXPECT_NEAR(static_cast<double>(n), 2400.0, 1.0) << c.frames_before_release;
    // The release runs down to a floor of 0.0001 before the voice is cut to 0; the factor 0.99
    // leaves room for rounding.
    EXPECT_GT(last_level, 0.0001 * 0.99) << c.frames_before_release;
    EXPECT_EQ(s.voices[i].level, 0.0);
  }
}

TEST(SynthVoice, SustainZeroEndsAtTheFirstReleaseSample) {
  SynthInstrument s = new_synth_instrument(48000.0F);
  SynthPatch p = sine_patch();
  p.sustain = 0.0F;
  const std::size_t i = synth_note_on(s, 69, 127, p, SynthOwner{}, 0.0);
  (void)frames_until(s, [&] { return s.voices[i].envelope_stage == 2; });
  EXPECT_TRUE(s.voices[i].active);  // held at the floor until the note-off
  synth_release_note(s, 69, InlineStr64{});
  // The level already rests at the floor, so the release has no distance left to cover and ends
  // with its first frame.
  EXPECT_EQ(frames_until(s, [&] { return !s.voices[i].active; }), 1U);
}

TEST(SynthVoice, SoftClip) {
  // The values fit a knee at 0.7: with u = (|x| - 0.7) / 0.3 the result is 0.7 + 0.3 * u / (1 +
  // u), with the sign of x. For 1.0, u is 1 and gives 0.85; for -2.0, u is 4.333 and gives
  // -0.94375.
  EXPECT_FLOAT_EQ(synth_soft_clip(1.0F), 0.85F);
  EXPECT_FLOAT_EQ(synth_soft_clip(-2.0F), -0.94375F);
  // Exact compares, since values up to the knee pass through unchanged.
  EXPECT_EQ(synth_soft_clip(0.7F), 0.7F);
  EXPECT_EQ(synth_soft_clip(-0.3F), -0.3F);
}

TEST(SynthVoice, KickTimbreRendersAsSubtractive) {
  SynthInstrument a = new_synth_instrument(48000.0F);
  SynthInstrument b = new_synth_instrument(48000.0F);
  SynthPatch p = synth_patch_for_voice("synth-kick");
  SynthPatch q = p;
  q.timbre = 0;
  (void)synth_note_on(a, 40, 120, p, SynthOwner{inline_str64("k"), 1}, 0.0);
  (void)synth_note_on(b, 40, 120, q, SynthOwner{inline_str64("k"), 1}, 0.0);
  const SynthBlockState ba = begin_synth_block(a, a.patch, 256);
  const SynthBlockState bb = begin_synth_block(b, b.patch, 256);
  float peak = 0.0F;
  for (int f = 0; f < 4800; ++f) {
    (void)render_synth_frame(a, a.patch, ba);
    (void)render_synth_frame(b, b.patch, bb);
    // Compares the outputs voice by voice and without tolerance, so the timbre number alone may
    // not alter a single sample.
    ASSERT_EQ(a.voice_outputs, b.voice_outputs) << f;
    peak = std::max(peak, std::abs(a.voice_outputs[0]));
  }
  // Two silent instruments would also agree, so the peak proves that there was something to
  // compare.
  EXPECT_GT(peak, 0.01F);
}

TEST(SynthVoice, SineVoiceLevelAndPitch) {
  SynthInstrument s = new_synth_instrument(48000.0F);
  (void)synth_note_on(s, 69, 127, sine_patch(), SynthOwner{}, 0.0);
  const SynthBlockState block = begin_synth_block(s, s.patch, 128);
  std::vector<float> out;
  for (int f = 0; f < 48000; ++f) out.push_back(render_synth_frame(s, s.patch, block).bus);
  float peak = 0.0F;
  int crossings = 0;
  // Skips the first 0.1 s, in which attack and decay still shape the level. The remaining 43200
  // frames are 0.9 s, and 440 * 0.9 gives 396 rising zero crossings.
  for (std::size_t f = 4800; f < out.size(); ++f) {
    peak = std::max(peak, std::abs(out[f]));
    crossings += (out[f - 1] < 0.0F && out[f] >= 0.0F) ? 1 : 0;
  }
  EXPECT_NEAR(peak, 0.175F, 0.002F);
  EXPECT_NEAR(crossings, 396, 1);  // 440 Hz over 0.9 s
}

TEST(SynthVoice, LfoCycleDoesNotDependOnTheBlockSize) {
  for (std::uint32_t block : {37U, 128U, 512U, 4096U}) {
    SynthInstrument s = new_synth_instrument(48000.0F);
    s.patch.lfo_rate = 1.0F;
    std::uint32_t done = 0;
    while (done < 48000) {
      // Cuts the last block short so that the lengths add up to exactly 48000 frames, one cycle at
      // 1 Hz. Blocks of 37 reach 47989 after 1297 turns and leave one of 11.
      const std::uint32_t n = std::min(block, 48000 - done);
      (void)begin_synth_block(s, s.patch, n);
      done += n;
    }
    // Distance to the nearest whole cycle: a phase of 0.9999 is as close to the start as 0.0001,
    // because rounding may stop just before the wrap.
    const float off = std::min(s.lfo_phase, 1.0F - s.lfo_phase);
    EXPECT_LT(off, 1e-3F) << block;
  }
}

TEST(SynthVoice, ExtremeInputsStayFinite) {
  SynthInstrument s = new_synth_instrument(48000.0F);
  // Written straight into the instrument's patch, these octaves bypass the limits of -4 to 4 that
  // synth_patch_with_params applies.
  s.patch.osc1_octave = std::numeric_limits<std::int32_t>::max();
  s.patch.osc2_octave = std::numeric_limits<std::int32_t>::min();
  s.patch.osc2_level = 1.0F;
  s.patch.lfo_dest = 1;
  s.patch.lfo_depth = 1.0F;
  (void)synth_allocate_voice(s, 127, 127, SynthOwner{}, std::numeric_limits<double>::infinity());
  (void)synth_allocate_voice(s, 0, 127, SynthOwner{}, -1e300);
  (void)synth_allocate_voice(s, 100, 127, SynthOwner{}, std::numeric_limits<double>::quiet_NaN());
  // The size of the pool, one past the last voice index, is the answer for "no voice"; a caller
  // must not index voices with it.
  EXPECT_EQ(synth_note_on(s, 200, 127, sine_patch(), SynthOwner{}, 0.0), kSynthVoices);  // not a note
  for (std::uint8_t timbre = 0; timbre < 6; ++timbre) {
    SynthPatch p = synth_patch_with_params("synth", {{"timbre", timbre},       {"osc1_octave", 4},
                                                     {"osc2_octave", 4},       {"resonance", 20},
                                                     {"fm_index", 24},         {"fm_feedback", 0.95},
                                                     {"fm_ratio", 64},         {"drive", 1},
                                                     {"drive_in", 20},         {"grain_pitch", 48},
                                                     {"grain_spread", 24},     {"grain_density", 120},
                                                     {"grain_ms", 500},        {"sub_level", 1},
                                                     {"filter_env_peak", 50},  {"unison_detune", 100}});
    (void)synth_note_on(s, 127, 127, p, SynthOwner{inline_str64("x"), 0}, 48.0);
    (void)synth_note_on(s, 1, 127, p, SynthOwner{inline_str64("y"), 1}, -48.0);
  }
  const SynthBlockState block = begin_synth_block(s, s.patch, 64);
  for (int f = 0; f < 24000; ++f) {
    const SynthFrameSums sums = render_synth_frame(s, s.patch, block);
    ASSERT_TRUE(std::isfinite(sums.bus) && std::isfinite(sums.pre_filter) && std::isfinite(sums.post_filter)) << f;
    for (float v : s.voice_outputs) ASSERT_TRUE(std::isfinite(v)) << f;
    for (const SynthVoice& v : s.voices) ASSERT_LE(v.grain_count, kSynthGrains);
  }
}

TEST(SynthVoice, PitchOffsetsAreBounded) {
  EXPECT_FLOAT_EQ(synth_note_frequency(69, 0.0), 440.0F);
  EXPECT_FLOAT_EQ(synth_note_frequency(69, 12.0), 880.0F);
  // Finite offsets are limited to 48 semitones either way, so 1e300 gives the same pitch as 48.
  EXPECT_FLOAT_EQ(synth_note_frequency(69, 1e300), synth_note_frequency(69, 48.0));
  EXPECT_FLOAT_EQ(synth_note_frequency(69, -1e300), synth_note_frequency(69, -48.0));
  // An infinite offset counts as 0 and is not limited to 48, which would give 440 * 16 = 7040 Hz.
  EXPECT_FLOAT_EQ(synth_note_frequency(69, std::numeric_limits<double>::infinity()), 440.0F);
}

}  // namespace
}  // namespace kv::audio
