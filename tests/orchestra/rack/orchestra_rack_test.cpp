// The orchestra rack on its own: construction limits, the seat's placement,
// layer choice, voice stealing and its protections, legato and declick on a
// retaken voice, note-off after a steal, the block limits, the section
// controls and hostile values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/util/rt_guard.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "synth/physical/physical_osc.hpp"

namespace kv::orchestra {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<OrchestraRack> rack_of(std::uint64_t sections, std::uint64_t voices) {
  return new_orchestra_rack("O", 48000.0F, sections, voices);
}

OrchSeat seat_with(float azimuth, float distance, float gain) {
  OrchSeat s;
  s.azimuth = azimuth;
  s.distance = distance;
  s.gain = gain;
  return s;
}

std::vector<std::uint8_t> layers_of(const OrchestraRack& r) {
  std::vector<std::uint8_t> out;
  for (const OrchVoice& v : r.voices) {
    if (v.voice.active != 0) out.push_back(v.layer);
  }
  return out;
}

TEST(OrchestraRack, ConstructionLimitsAndTheVoiceLayout) {
  struct Case {
    std::uint64_t sections, voices;
    std::size_t want_sections, want_voices;
  };
  for (const Case c : {Case{0, 0, 1, 1}, Case{30, 500, 24, 128}, Case{2, 16, 2, 16}, Case{24, 128, 24, 128}}) {
    const auto r = rack_of(c.sections, c.voices);
    EXPECT_EQ(r->sections.size(), c.want_sections);
    EXPECT_EQ(r->voices.size(), c.want_voices);
    EXPECT_EQ(r->pan_gains.size(), c.want_sections);
    EXPECT_EQ(r->buffer.size(), kOrchBufferValues);
    EXPECT_EQ(r->strip, -1);
    EXPECT_EQ(r->tempo, 120.0F);
    for (const OrchVoice& v : r->voices) {
      EXPECT_EQ(v.section, kNoSection);
      EXPECT_EQ(v.voice.slots[0].oscillator.tag, synth::OscillatorModel::Orchestral);
      EXPECT_EQ(v.voice.slots[1].oscillator.tag, synth::OscillatorModel::Noise);
      EXPECT_EQ(v.voice.slots[4].oscillator.tag, synth::OscillatorModel::Wavetable);
    }
  }
  EXPECT_EQ(new_orchestra_rack("O", 0.0F, 1, 1)->sample_rate, 48000.0F);
  EXPECT_EQ(new_orchestra_rack("O", 44100.0F, 1, 1)->sample_rate, 44100.0F);
}

TEST(OrchestraRack, PlacementOfTheSeat) {
  struct Case {
    float azimuth, distance, gain;
    float left, right;
  };
  const float h = std::cos(std::numbers::pi_v<float> / 4.0F);
  const Case cases[] = {
      {-1.0F, 0.0F, 1.0F, 1.0F, 0.0F},  {-5.0F, 0.0F, 1.0F, 1.0F, 0.0F},      {0.0F, 0.0F, 1.0F, h, h},
      {1.0F, 0.0F, 1.0F, 0.0F, 1.0F},   {3.0F, 0.0F, 2.0F, 0.0F, 2.0F},      {-1.0F, 1.0F, 1.0F, 0.5F, 0.0F},
      {-1.0F, -0.5F, 0.8F, 0.8F, 0.0F}, {-1.0F, 4.0F, 0.8F, 0.4F, 0.0F},      {0.0F, 0.5F, 1.0F, 0.75F * h, 0.75F * h},
  };
  for (const Case& c : cases) {
    const auto g = orchestra_pan_gains(c.azimuth, c.distance, c.gain);
    EXPECT_FLOAT_EQ(g[0], c.left) << c.azimuth << " " << c.distance;
    EXPECT_FLOAT_EQ(g[1], c.right) << c.azimuth << " " << c.distance;
  }
  EXPECT_EQ(orchestra_pan_gains(-1.0F, 0.0F, 1.0F)[1], 0.0F);  // exactly silent on the right
  EXPECT_EQ(orchestra_pan_gains(1.0F, 0.0F, 1.0F)[0], 0.0F);
}

// A sounding section at azimuth −1 renders nothing on the right; at 0 both
// channels alike; distance 1 halves the level.
TEST(OrchestraRack, RenderedSoundFollowsTheSeat) {
  struct Case {
    float azimuth, distance;
  };
  std::vector<std::array<double, 2>> energy;
  for (const Case c : {Case{-1.0F, 0.0F}, Case{0.0F, 0.0F}, Case{0.0F, 1.0F}}) {
    auto r = rack_of(1, 4);
    set_orch_seat_rt(*r, 0, seat_with(c.azimuth, c.distance, 1.0F));
    orchestra_note_on_rt(*r, 0, 57, 0.8F);
    std::array<double, 2> e{};
    for (int b = 0; b < 40; ++b) {
      render_orchestra_block_rt(*r, 256);
      for (std::size_t i = 0; i < 512; ++i) {
        ASSERT_TRUE(std::isfinite(r->buffer[i]));
        e[i % 2] += static_cast<double>(r->buffer[i]) * r->buffer[i];
      }
    }
    energy.push_back(e);
  }
  EXPECT_GT(energy[0][0], 1e-6);
  EXPECT_EQ(energy[0][1], 0.0);
  EXPECT_NEAR(energy[1][0] / energy[1][1], 1.0, 1e-4);
  EXPECT_NEAR(10.0 * std::log10(energy[1][0] / energy[2][0]), 6.0206, 0.01);
}

TEST(OrchestraRack, LeadVoicesTwoGiveLayersZeroZeroThenOneFourTimesThenTwo) {
  auto r = rack_of(2, 16);
  OrchSeat s;
  s.lead_voices = 2;
  set_orch_seat_rt(*r, 0, s);
  for (std::uint8_t k = 0; k < 7; ++k) orchestra_note_on_rt(*r, 0, static_cast<std::uint8_t>(60 + k), 0.8F);
  EXPECT_EQ(layers_of(*r), (std::vector<std::uint8_t>{0, 0, 1, 1, 1, 1, 2}));
  // The other section counts its own voices.
  orchestra_note_on_rt(*r, 1, 40, 0.8F);
  EXPECT_EQ(r->voices[7].layer, 0);
  EXPECT_EQ(r->voices[7].section, 1);
  EXPECT_EQ(orchestra_layer_for(0, 0), 0);
  EXPECT_EQ(orchestra_layer_for(1, 0), 1);
  EXPECT_EQ(orchestra_layer_for(3, 0), 2);
}

// A full pool: the retaken voice glides legato only when it already plays
// the section and the section's poly is 1; otherwise it fades in over 8 ms.
TEST(OrchestraRack, PolyOneRetakesLegatoOthersDeclick) {
  struct Case {
    const char* name;
    std::uint64_t sections, voices;
    std::uint8_t poly;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;  // section, note; the last is 67
    bool legato;
  };
  const Case cases[] = {
      {"poly 1, own voice", 1, 1, 1, {{0, 60}, {0, 67}}, true},
      {"poly 2, own voice", 1, 2, 2, {{0, 60}, {0, 64}, {0, 67}}, false},
      {"another section's voice", 2, 1, 1, {{1, 60}, {0, 67}}, false},
  };
  for (const Case& c : cases) {
    auto r = rack_of(c.sections, c.voices);
    OrchSeat s;
    s.poly = c.poly;
    set_orch_seat_rt(*r, 0, s);
    set_orch_seat_rt(*r, 1, s);
    for (std::size_t k = 0; k + 1 < c.notes.size(); ++k) orchestra_note_on_rt(*r, c.notes[k].first, c.notes[k].second, 0.8F);
    for (int b = 0; b < 4; ++b) render_orchestra_block_rt(*r, 128);
    std::vector<float> pitch_before;
    for (const OrchVoice& v : r->voices) pitch_before.push_back(v.voice.slots[0].pitch);
    orchestra_note_on_rt(*r, c.notes.back().first, 67, 0.8F);
    std::size_t i = 0;
    while (i < r->voices.size() && r->voices[i].voice.note != 67) ++i;
    ASSERT_LT(i, r->voices.size()) << c.name;
    const synth::HyperVoice& v = r->voices[i].voice;
    if (c.legato) {
      EXPECT_EQ(v.declick_gain, 1.0F) << c.name << ": a legato retake fades nothing";
      EXPECT_EQ(v.declick_step, 0.0F) << c.name;
      EXPECT_EQ(v.slots[0].pitch, pitch_before[i]) << c.name << ": legato keeps the sounding pitch";
      EXPECT_EQ(v.slots[0].target_pitch, 67.0F) << c.name;
    } else {
      EXPECT_EQ(v.declick_gain, 0.0F) << c.name;
      EXPECT_FLOAT_EQ(v.declick_step, 1.0F / (48000.0F * 0.008F)) << c.name;
      EXPECT_EQ(v.slots[0].pitch, 67.0F) << c.name;
    }
  }
}

TEST(OrchestraRack, StandingThreeHeldVoicesAreNeverStolen) {
  auto r = rack_of(2, 2);
  OrchSeat keep;
  keep.standing = 3;
  set_orch_seat_rt(*r, 0, keep);
  orchestra_note_on_rt(*r, 0, 60, 0.8F);
  orchestra_note_on_rt(*r, 0, 62, 0.8F);
  const std::uint64_t counter = r->note_counter;
  orchestra_note_on_rt(*r, 1, 70, 1.0F);  // every voice protected: dropped
  orchestra_note_on_rt(*r, 0, 72, 1.0F);
  EXPECT_EQ(r->voices[0].voice.note, 60);
  EXPECT_EQ(r->voices[1].voice.note, 62);
  EXPECT_EQ(r->voices[0].section, 0);
  EXPECT_EQ(r->note_counter, counter + 2);  // counted, then dropped
  // Released, the voice is no longer protected.
  orchestra_note_off_rt(*r, 0, 62);
  orchestra_note_on_rt(*r, 1, 70, 1.0F);
  EXPECT_EQ(r->voices[1].voice.note, 70);
  EXPECT_EQ(r->voices[1].section, 1);
  EXPECT_TRUE(r->voices[1].held);
}

// The key: held before released, then the lower standing, then the higher
// layer, then the quieter, then the older note.
TEST(OrchestraRack, StealingPrefersReleasedThenLowerStandingThenOlder) {
  auto r = rack_of(3, 3);
  for (std::uint8_t s = 0; s < 3; ++s) {
    OrchSeat seat;
    seat.standing = static_cast<std::uint8_t>(2 - s);  // section 0 standing 2, 1 standing 1, 2 standing 0
    set_orch_seat_rt(*r, s, seat);
  }
  orchestra_note_on_rt(*r, 0, 60, 0.8F);
  orchestra_note_on_rt(*r, 1, 61, 0.8F);
  orchestra_note_on_rt(*r, 2, 62, 0.8F);
  orchestra_note_on_rt(*r, 0, 63, 0.8F);
  EXPECT_EQ(r->voices[2].voice.note, 63) << "standing 0 goes first";
  orchestra_note_off_rt(*r, 0, 60);
  orchestra_note_on_rt(*r, 1, 64, 0.8F);
  EXPECT_EQ(r->voices[0].voice.note, 64) << "a released voice goes before any held one";
  // Equal keys: the older note.
  auto q = rack_of(1, 2);
  orchestra_note_on_rt(*q, 0, 60, 0.8F);
  orchestra_note_on_rt(*q, 0, 61, 0.8F);
  q->voices[0].voice.envelopes[0].level = 0.5F;
  q->voices[1].voice.envelopes[0].level = 0.5F;
  q->voices[0].layer = q->voices[1].layer = 0;
  orchestra_note_on_rt(*q, 0, 62, 0.8F);
  EXPECT_EQ(q->voices[0].voice.note, 62);
  EXPECT_EQ(q->voices[1].voice.note, 61);
}

TEST(OrchestraRack, ANoteOffForAStolenNoteReleasesNothing) {
  auto r = rack_of(2, 1);
  orchestra_note_on_rt(*r, 0, 60, 0.8F);
  orchestra_note_on_rt(*r, 1, 60, 0.8F);  // takes the only voice
  orchestra_note_off_rt(*r, 0, 60);
  const OrchVoice& v = r->voices[0];
  EXPECT_TRUE(v.held);
  EXPECT_EQ(v.section, 1);
  EXPECT_NE(v.voice.envelopes[0].stage, 5);
  orchestra_note_off_rt(*r, 1, 60);
  EXPECT_FALSE(v.held);
  EXPECT_EQ(v.voice.envelopes[0].stage, 5);
  // Released once: a second note-off changes nothing.
  const synth::VoiceEnvelope before = v.voice.envelopes[0];
  orchestra_note_off_rt(*r, 1, 60);
  EXPECT_EQ(v.voice.envelopes[0].release_level, before.release_level);
}

TEST(OrchestraRack, BlocksFillTheirFramesAndStopAtTheBuffer) {
  auto r = rack_of(1, 8);
  for (std::uint8_t n = 0; n < 8; ++n) orchestra_note_on_rt(*r, 0, static_cast<std::uint8_t>(48 + n), 1.0F);
  std::vector<float> out(8192 + 2, 7.0F);
  render_orchestra_rt(*r, std::span<float>(out.data(), 8192), 5000);  // more frames than the buffer holds
  EXPECT_EQ(out[8192], 7.0F);
  EXPECT_EQ(out[8193], 7.0F);
  render_orchestra_block_rt(*r, 4096);
  double tail = 0.0;
  for (std::size_t i = 8000; i < 8192; ++i) {
    ASSERT_TRUE(std::isfinite(r->buffer[i]));
    tail += std::fabs(r->buffer[i]);
  }
  EXPECT_GT(tail, 0.0) << "the last frames of a 4096-frame block hold sound";
  // A short block overwrites only its own frames.
  std::fill(out.begin(), out.end(), 7.0F);
  render_orchestra_rt(*r, out, 10);
  EXPECT_EQ(out[20], 7.0F);
  EXPECT_NE(out[19], 7.0F);
}

TEST(OrchestraRack, VoicesEndAndAreUnassigned) {
  auto r = rack_of(1, 2);
  set_orch_param_rt(*r, 0, 759, 0.0F);  // release 0.5 ms, reached through the smoothing
  for (int b = 0; b < 60; ++b) render_orchestra_block_rt(*r, 128);
  ASSERT_EQ(r->sections[0].layers[0].values[759], 0.0F);
  orchestra_note_on_rt(*r, 0, 60, 1.0F);
  render_orchestra_block_rt(*r, 128);
  EXPECT_TRUE(r->sounding);
  orchestra_note_off_rt(*r, 0, 60);
  for (int b = 0; b < 20; ++b) render_orchestra_block_rt(*r, 128);
  EXPECT_EQ(r->voices[0].voice.active, 0);
  EXPECT_EQ(r->voices[0].section, kNoSection);
  EXPECT_FALSE(r->sounding);
  for (float x : r->buffer) ASSERT_EQ(x, 0.0F);
}

TEST(OrchestraRack, BoardAndInstrumentReachTheFirstSlot) {
  auto r = rack_of(1, 1);
  OrchSeat s;
  s.board = 9;  // more than 2 counts as 2
  s.instrument = 3;
  set_orch_seat_rt(*r, 0, s);
  EXPECT_EQ(r->sections[0].board, 2);
  orchestra_note_on_rt(*r, 0, 60, 0.8F);
  auto& ph = std::get<synth::PhysicalOsc>(*r->voices[0].voice.slots[0].oscillator.state);
  const auto& o = std::get<synth::OrchestralModel>(ph.model->model);
  EXPECT_EQ(o.board, 2);
  EXPECT_EQ(o.blown.instrument, 3);
  s.board = 1;
  set_orch_seat_rt(*r, 0, s);
  orchestra_note_on_rt(*r, 0, 62, 0.8F);
  EXPECT_EQ(o.board, 1);
}

TEST(OrchestraRack, SeatLimitsAndStanding) {
  auto r = rack_of(1, 16);
  OrchSeat s;
  s.poly = 4;
  s.lead_voices = 9;
  s.standing = 7;
  set_orch_seat_rt(*r, 0, s);
  EXPECT_EQ(r->sections[0].poly, 4U);
  EXPECT_EQ(r->sections[0].lead_voices, 4U);
  EXPECT_EQ(r->sections[0].standing, 1);
  s.poly = 0;  // keeps the polyphony
  s.lead_voices = 0;
  s.standing = 3;
  set_orch_seat_rt(*r, 0, s);
  EXPECT_EQ(r->sections[0].poly, 4U);
  EXPECT_EQ(r->sections[0].lead_voices, 4U);
  EXPECT_EQ(r->sections[0].standing, 3);
  s.poly = 200;
  set_orch_seat_rt(*r, 0, s);
  EXPECT_EQ(r->sections[0].poly, 16U);
}

TEST(OrchestraRack, ParameterWritesReachEveryLayerAndSlotSwitchesByLayer) {
  auto r = rack_of(1, 2);
  const OrchSection& sec = r->sections[0];
  set_orch_param_rt(*r, 0, 1033, 0.9F);  // smoothed: pending in every layer
  for (const auto& p : sec.layers) {
    EXPECT_EQ(p.targets[1033], 0.9F);
    EXPECT_EQ(p.pending_count, 1U);
  }
  for (int b = 0; b < 60; ++b) render_orchestra_block_rt(*r, 128);
  for (const auto& p : sec.layers) EXPECT_EQ(p.values[1033], 0.9F);
  // The on switches of slots 1 (123) and 5 (607): every layer, the section
  // layer, or only the lead layer.
  set_orch_param_rt(*r, 0, 123, 1.0F);
  set_orch_param_rt(*r, 0, 607, 1.0F);
  EXPECT_EQ(sec.layers[0].values[123], 1.0F);
  EXPECT_EQ(sec.layers[1].values[123], 1.0F);
  EXPECT_EQ(sec.layers[2].values[123], 1.0F);
  EXPECT_EQ(sec.layers[0].values[607], 1.0F);
  EXPECT_EQ(sec.layers[1].values[607], 0.0F);
  EXPECT_EQ(sec.layers[2].values[607], 0.0F);
  // Ignored: id past the space, a missing section, non-finite values.
  const auto before = sec.layers;
  set_orch_param_rt(*r, 0, 1431, 0.5F);
  set_orch_param_rt(*r, 5, 10, 0.5F);
  set_orch_param_rt(*r, 0, 10, kNaN);
  set_orch_param_rt(*r, 0, 10, kInf);
  for (std::size_t l = 0; l < 3; ++l) {
    EXPECT_EQ(sec.layers[l].values, before[l].values);
    EXPECT_EQ(sec.layers[l].targets, before[l].targets);
  }
  set_orch_param_rt(*r, 0, 1024, 7.0F);  // clamped, not smoothed: at once
  EXPECT_EQ(sec.layers[2].values[1024], 1.0F);
}

TEST(OrchestraRack, SectionListsKeepNonFiniteEntriesAndClampTheRest) {
  auto r = rack_of(1, 2);
  set_orch_param_rt(*r, 0, 1033, 0.9F);  // pending before the list arrives
  const std::vector<float> values = {0.25F, kInf, -kInf, kNaN, 3.0F, -2.0F, 1e30F};
  set_orch_section_rt(*r, 0, values);
  for (const auto& p : r->sections[0].layers) {
    EXPECT_EQ(p.values[0], 0.25F);
    EXPECT_EQ(p.values[1], synth::hyper_param_default(1));
    EXPECT_EQ(p.values[2], synth::hyper_param_default(2));
    EXPECT_EQ(p.values[3], synth::hyper_param_default(3));
    EXPECT_EQ(p.values[4], 1.0F);
    EXPECT_EQ(p.values[5], 0.0F);
    EXPECT_EQ(p.values[6], 1.0F);
    EXPECT_EQ(p.targets[4], 1.0F);
    EXPECT_EQ(p.pending_count, 0U);
  }
  // A list longer than the space stops at its end; a missing section is
  // ignored.
  std::vector<float> big(2000, 0.5F);
  big[607] = 1.0F;  // slot 5's on switch: the lead layer only
  set_orch_section_rt(*r, 0, big);
  set_orch_section_rt(*r, 3, values);
  EXPECT_EQ(r->sections[0].layers[1].values[1430], 0.5F);
  EXPECT_EQ(r->sections[0].layers[0].values[607], 1.0F);
  EXPECT_EQ(r->sections[0].layers[1].values[607], 0.0F);
  EXPECT_EQ(r->sections[0].layers[2].values[607], 0.0F);
}

TEST(OrchestraRack, HostileValuesLeaveTheOutputFiniteAndNothingElseChanged) {
  auto r = rack_of(2, 8);
  orchestra_note_on_rt(*r, 0, 60, 1.0F);
  const OrchSection before = r->sections[0];
  const std::uint64_t counter = r->note_counter;
  for (const float x : {kInf, -kInf, kNaN}) {
    set_orch_seat_rt(*r, 0, seat_with(x, x, x));
    set_orch_expression_rt(*r, 0, x, x, x);
    set_orch_section_rt(*r, 0, std::vector<float>(1431, x));
  }
  orchestra_note_on_rt(*r, 9, 60, 1.0F);    // no such section
  orchestra_note_on_rt(*r, 0, 200, 1.0F);   // not a MIDI note
  orchestra_note_off_rt(*r, 0, 200);
  orchestra_note_on_rt(*r, 0, 64, kNaN);    // a NaN velocity plays silently
  EXPECT_EQ(r->note_counter, counter + 1);
  const OrchSection& now = r->sections[0];
  EXPECT_EQ(now.azimuth, before.azimuth);
  EXPECT_EQ(now.distance, before.distance);
  EXPECT_EQ(now.gain, before.gain);
  EXPECT_EQ(now.bend, before.bend);
  EXPECT_EQ(now.pressure, before.pressure);
  EXPECT_EQ(now.layers[0].values, before.layers[0].values);
  for (int b = 0; b < 20; ++b) {
    render_orchestra_block_rt(*r, 256);
    for (std::size_t i = 0; i < 512; ++i) ASSERT_TRUE(std::isfinite(r->buffer[i]));
  }
  // Finite out-of-range expression is clamped.
  set_orch_expression_rt(*r, 0, 1e30F, -1e30F, -1e30F);
  EXPECT_EQ(r->sections[0].pressure, 1.0F);
  EXPECT_EQ(r->sections[0].slide, 0.0F);
  EXPECT_EQ(r->sections[0].bend, -1.0F);
}

TEST(OrchestraRack, TempoClampAndReset) {
  auto r = rack_of(1, 2);
  for (auto [bpm, want] : {std::pair{0.0, 20.0F}, {999.0, 400.0F}, {133.5, 133.5F}, {std::nan(""), 20.0F}}) {
    set_orchestra_tempo_rt(*r, bpm);
    EXPECT_EQ(r->tempo, want) << bpm;
  }
  orchestra_note_on_rt(*r, 0, 60, 1.0F);
  render_orchestra_block_rt(*r, 128);
  reset_orchestra_rt(*r);
  EXPECT_EQ(r->voices[0].voice.active, 0);
  EXPECT_EQ(r->voices[0].section, kNoSection);
  EXPECT_FALSE(r->voices[0].held);
  for (float x : r->buffer) ASSERT_EQ(x, 0.0F);
}

// Two sections on different boards and seats, the second with every slot
// on, their smoothing settled.
std::unique_ptr<OrchestraRack> seated_rack() {
  auto r = rack_of(2, 6);
  OrchSeat right = seat_with(0.5F, 0.7F, 1.3F);
  right.board = 2;
  set_orch_seat_rt(*r, 0, seat_with(-0.6F, 0.2F, 0.9F));
  set_orch_seat_rt(*r, 1, right);
  for (std::size_t slot = 0; slot < 6; ++slot) set_orch_param_rt(*r, 1, 121 * slot + 2, 1.0F);
  set_orch_param_rt(*r, 1, 759, 0.1F);
  for (int b = 0; b < 60; ++b) render_orchestra_block_rt(*r, 128);
  return r;
}

std::vector<float> orchestra_probe(OrchestraRack& r) {
  std::vector<float> out;
  for (int b = 0; b < 40; ++b) {
    if (b == 2) {
      for (std::uint8_t k = 0; k < 4; ++k) orchestra_note_on_rt(r, 0, static_cast<std::uint8_t>(50 + 4 * k), 0.7F);
      for (std::uint8_t k = 0; k < 3; ++k) orchestra_note_on_rt(r, 1, static_cast<std::uint8_t>(60 + 3 * k), 0.9F);
    }
    if (b == 25) {
      for (std::uint8_t k = 0; k < 4; ++k) orchestra_note_off_rt(r, 0, static_cast<std::uint8_t>(50 + 4 * k));
      for (std::uint8_t k = 0; k < 3; ++k) orchestra_note_off_rt(r, 1, static_cast<std::uint8_t>(60 + 3 * k));
    }
    render_orchestra_block_rt(r, 128);
    out.insert(out.end(), r.buffer.begin(), r.buffer.begin() + 256);
  }
  return out;
}

// After more notes than voices (steals, declicks), a bend and a live
// parameter move, a rested rack renders what a freshly built one with the
// same settings renders, to the bit.
TEST(OrchestraRack, RestRendersAsAFreshlyBuiltRack) {
  auto fresh = seated_rack();
  set_orch_param_rt(*fresh, 0, 726, 0.3F);
  set_orch_expression_rt(*fresh, 0, 0.8F, 0.3F, 0.5F);  // the player's controllers stay through a rest
  for (int b = 0; b < 60; ++b) render_orchestra_block_rt(*fresh, 128);
  auto r = seated_rack();
  for (std::uint8_t k = 0; k < 9; ++k) orchestra_note_on_rt(*r, k % 2, static_cast<std::uint8_t>(45 + 5 * k), 1.0F);
  set_orch_expression_rt(*r, 0, 0.8F, 0.3F, 0.5F);
  for (int b = 0; b < 20; ++b) render_orchestra_block_rt(*r, 128);
  orchestra_note_off_rt(*r, 1, 50);
  render_orchestra_block_rt(*r, 100);
  set_orch_param_rt(*r, 0, 726, 0.3F);
  {
    const core::RtGuardScope rt;  // the rest runs on the audio thread
    rest_orchestra_rt(*r);
  }
  for (std::size_t s = 0; s < 2; ++s) {
    for (std::size_t l = 0; l < kOrchLayers; ++l) {
      EXPECT_EQ(r->sections[s].layers[l].values, fresh->sections[s].layers[l].values) << s << " " << l;
    }
  }
  EXPECT_EQ(r->voices_rested, 6U) << "all six voices sounded";
  const std::vector<float> want = orchestra_probe(*fresh);
  const std::vector<float> got = orchestra_probe(*r);
  double peak = 0.0;
  for (float x : want) peak = std::max(peak, static_cast<double>(std::fabs(x)));
  EXPECT_GT(peak, 1e-3) << "the probe plays nothing";
  std::size_t first = got.size();
  for (std::size_t i = 0; i < got.size() && first == got.size(); ++i) {
    if (got[i] != want[i]) first = i;
  }
  EXPECT_EQ(first, got.size()) << "sample " << first;
}

std::vector<float> first_differences(const std::vector<float>& got, const std::vector<float>& want) {
  std::vector<float> out;
  for (std::size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] != want[i]) return {static_cast<float>(i), got[i], want[i]};
  }
  return out;
}

// A section's bend, slide and pressure are the player's: a rest keeps them
// as a stop does, so a rested rack plays its next notes exactly as a rack
// that was only stopped (built with the same commands, nothing played).
// Each controller alone moves the sound, so zeroing it would show.
TEST(OrchestraRack, RestKeepsSectionExpressionAsAStopDoes) {
  struct Case {
    const char* name;
    float pressure, slide, bend;
  };
  for (const Case c : {Case{"bend", 0.0F, 0.0F, 0.6F}, Case{"slide", 0.0F, 0.7F, 0.0F},
                       Case{"pressure", 0.9F, 0.0F, 0.0F}}) {
    auto stopped = seated_rack();
    set_orch_expression_rt(*stopped, 0, c.pressure, c.slide, c.bend);
    set_orch_expression_rt(*stopped, 1, c.pressure, c.slide, c.bend);
    reset_orchestra_rt(*stopped);  // what a live stop does
    auto plain = seated_rack();
    auto r = seated_rack();
    for (std::uint8_t k = 0; k < 5; ++k) orchestra_note_on_rt(*r, k % 2, static_cast<std::uint8_t>(50 + 3 * k), 0.9F);
    set_orch_expression_rt(*r, 0, c.pressure, c.slide, c.bend);
    set_orch_expression_rt(*r, 1, c.pressure, c.slide, c.bend);
    for (int b = 0; b < 10; ++b) render_orchestra_block_rt(*r, 128);
    {
      const core::RtGuardScope rt;
      rest_orchestra_rt(*r);
    }
    for (std::size_t s = 0; s < 2; ++s) {
      EXPECT_EQ(r->sections[s].pressure, c.pressure) << c.name;
      EXPECT_EQ(r->sections[s].slide, c.slide) << c.name;
      EXPECT_EQ(r->sections[s].bend, c.bend) << c.name;
    }
    const std::vector<float> want = orchestra_probe(*stopped);
    EXPECT_FALSE(first_differences(orchestra_probe(*plain), want).empty()) << c.name << " is not heard";
    const std::vector<float> diff = first_differences(orchestra_probe(*r), want);
    EXPECT_TRUE(diff.empty()) << c.name << ": sample " << diff[0] << " is " << diff[1] << ", not " << diff[2];
  }
}

// The rest's work follows what sounded, not what exists: in a rack of 128
// voices, a rest after three notes rests three voices, and one after
// nothing rests none. The owed voices go a budget at a time (one voice with
// its physical model is 5 units), and a note on a voice still owed rests
// that voice first, so the rack sounds as a fully rested one whenever the
// owed work is done.
TEST(OrchestraRack, RestWorkFollowsWhatSounded) {
  auto r = rack_of(24, 128);
  ASSERT_EQ(synth::hyper_voice_rest_units(r->voices[0].voice), 5U);
  for (std::uint8_t k = 0; k < 3; ++k) orchestra_note_on_rt(*r, k, static_cast<std::uint8_t>(60 + k), 0.8F);
  for (int b = 0; b < 4; ++b) render_orchestra_block_rt(*r, 128);
  rest_orchestra_rt(*r);
  EXPECT_EQ(r->voices_rested, 3U);
  rest_orchestra_rt(*r);
  EXPECT_EQ(r->voices_rested, 3U) << "nothing sounded since the last rest";

  for (std::uint8_t k = 0; k < 40; ++k) orchestra_note_on_rt(*r, k % 24, static_cast<std::uint8_t>(40 + k), 0.8F);
  for (int b = 0; b < 4; ++b) render_orchestra_block_rt(*r, 128);
  request_orchestra_rest_rt(*r);
  EXPECT_EQ(r->voices_rested, 3U) << "the request rests nothing itself";
  std::uint32_t budget = 12;  // three voices: 5 + 5 leaves 2, the third takes the rest
  {
    const core::RtGuardScope rt;
    EXPECT_FALSE(continue_orchestra_rest_rt(*r, budget));
  }
  EXPECT_EQ(budget, 0U);
  EXPECT_EQ(r->voices_rested, 6U);
  // Voice 3 and on are still owed; the next note takes voice 0 (at rest),
  // the one after voice 1, then voice 2, then voice 3, rested on the spot.
  for (std::uint8_t k = 0; k < 4; ++k) orchestra_note_on_rt(*r, 0, static_cast<std::uint8_t>(60 + k), 0.8F);
  EXPECT_EQ(r->voices_rested, 7U);
  budget = 1000;
  EXPECT_TRUE(continue_orchestra_rest_rt(*r, budget));
  EXPECT_EQ(r->voices_rested, 43U) << "each of the 40 sounded voices rested once";
}

// A rest left owed sounds the same as one done at once: the rack plays its
// next notes before any block's share of the owed work has run.
TEST(OrchestraRack, AnOwedRestSoundsAsADoneOne) {
  auto done = seated_rack();
  auto owed = seated_rack();
  for (OrchestraRack* r : {done.get(), owed.get()}) {
    for (std::uint8_t k = 0; k < 9; ++k) orchestra_note_on_rt(*r, k % 2, static_cast<std::uint8_t>(45 + 5 * k), 1.0F);
    for (int b = 0; b < 20; ++b) render_orchestra_block_rt(*r, 128);
  }
  rest_orchestra_rt(*done);
  {
    const core::RtGuardScope rt;
    request_orchestra_rest_rt(*owed);
  }
  const std::vector<float> want = orchestra_probe(*done);
  const std::vector<float> diff = first_differences(orchestra_probe(*owed), want);
  EXPECT_TRUE(diff.empty()) << "sample " << diff[0] << " is " << diff[1] << ", not " << diff[2];
}

// The rack's output held to the last bit as the voices rendered it one
// frame at a time: two sections on different boards and seats (one with
// every slot on and a 0.5 ms release), more notes than voices so some are
// retaken with a declick, notes ending inside blocks, and block lengths that
// split the voices' chunks unevenly. Speed work on the voices or the mix
// must leave the hash as it is; a deliberate change of sound records a new one.
TEST(OrchestraRack, OutputIsExactlyAsRecorded) {
  auto r = rack_of(2, 12);
  OrchSeat left = seat_with(-0.6F, 0.2F, 0.9F);
  OrchSeat right = seat_with(0.5F, 0.7F, 1.3F);
  right.board = 2;
  set_orch_seat_rt(*r, 0, left);
  set_orch_seat_rt(*r, 1, right);
  for (std::size_t slot = 0; slot < 6; ++slot) set_orch_param_rt(*r, 1, 121 * slot + 2, 1.0F);
  set_orch_param_rt(*r, 1, 759, 0.0F);
  for (int b = 0; b < 60; ++b) render_orchestra_block_rt(*r, 128);  // the smoothing reaches the release
  for (std::uint8_t k = 0; k < 8; ++k) orchestra_note_on_rt(*r, 0, static_cast<std::uint8_t>(48 + 3 * k), 0.8F);
  for (std::uint8_t k = 0; k < 6; ++k) orchestra_note_on_rt(*r, 1, static_cast<std::uint8_t>(55 + 2 * k), 0.6F);
  constexpr std::array<std::uint64_t, 7> kLengths{1, 37, 64, 100, 128, 200, 3};
  std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a over the output's bits
  double energy = 0.0;
  for (int b = 0; b < 42; ++b) {
    if (b == 14) {
      for (std::uint8_t k = 0; k < 6; ++k) orchestra_note_off_rt(*r, 1, static_cast<std::uint8_t>(55 + 2 * k));
      for (std::uint8_t k = 0; k < 8; k += 2) orchestra_note_off_rt(*r, 0, static_cast<std::uint8_t>(48 + 3 * k));
    }
    if (b == 24) orchestra_note_on_rt(*r, 1, 70, 1.0F);
    const std::uint64_t n = kLengths[static_cast<std::size_t>(b) % kLengths.size()];
    render_orchestra_block_rt(*r, n);
    for (std::size_t i = 0; i < 2 * n; ++i) {
      hash = (hash ^ std::bit_cast<std::uint32_t>(r->buffer[i])) * 1099511628211ULL;
      energy += static_cast<double>(r->buffer[i]) * r->buffer[i];
    }
  }
  EXPECT_GT(energy, 1e-3);
  EXPECT_EQ(hash, 0xd986adbf2f38fc07ULL) << std::hex << hash;
}

}  // namespace
}  // namespace kv::orchestra
