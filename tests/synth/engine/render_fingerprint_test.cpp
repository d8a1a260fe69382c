// The engine's output for three documents, held to the last bit: the default
// document (one wavetable slot), a heavy one (six slots of every kind but the
// physical, unison on four, both filter halves, the rack's drive, multiband,
// EQ and space) and the heavy one at quality level 2, sixteen notes each,
// half of them released midway. Work on the render's speed must leave these
// sums exactly as they are; a deliberate change of sound records new ones.
#include <bit>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "synth/engine/hyper_engine.hpp"

#include "../hyper_docs.hpp"

namespace kv::synth {
namespace {

using testdocs::doc_with;
using testdocs::heavy_doc;

struct Fingerprint {
  double sum = 0.0;
  double squares = 0.0;
};

// 16 notes from 48, 160 blocks of 128 frames; the even notes are released
// after block 80.
Fingerprint render_fingerprint_play(const std::vector<float>& doc, std::uint8_t quality) {
  auto e = new_hyper_engine("t", 48000.0F, 128, doc).engine;
  e->quality_level = quality;
  for (std::uint8_t n = 0; n < 16; ++n) (void)queue_hyper_note_rt(*e, 0, static_cast<std::uint8_t>(48 + n), 0.8F);
  Fingerprint fp;
  for (int b = 0; b < 160; ++b) {
    if (b == 80) {
      for (std::uint8_t n = 0; n < 16; n += 2) (void)queue_hyper_note_rt(*e, 1, static_cast<std::uint8_t>(48 + n), 0.0F);
    }
    render_hyper_block_rt(*e, 128, nullptr);
    for (std::size_t i = 0; i < 256; ++i) {
      fp.sum += e->output[i];
      fp.squares += static_cast<double>(e->output[i]) * e->output[i];
    }
  }
  return fp;
}

std::string text(const Fingerprint& f) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "{%.17g, %.17g}", f.sum, f.squares);
  return buf;
}

TEST(HyperEngineFingerprint, ThreeDocumentsRenderExactlyAsRecorded) {
  struct Case {
    const char* name;
    std::vector<float> doc;
    std::uint8_t quality;
    Fingerprint expected;
  };
  const Case cases[] = {
      {"default", doc_with({{1024, 1.0F}}), 0, {1977.1160316560399, 560.69428924680437}},
      {"heavy", heavy_doc(), 0, {14417.640700414409, 8137.0819268742343}},
      {"heavy, quality 2", heavy_doc(), 2, {6493.0724110834799, 6389.0946503900459}},
  };
  for (const Case& c : cases) {
    const Fingerprint got = render_fingerprint_play(c.doc, c.quality);
    EXPECT_GT(got.squares, 0.0) << c.name;
    EXPECT_EQ(got.sum, c.expected.sum) << c.name << " " << text(got);
    EXPECT_EQ(got.squares, c.expected.squares) << c.name << " " << text(got);
  }
}

// Voices rendered a row at a time in chunks (the engine's voice scratch holds
// the block) against voices rendered a sample at a time (a block longer than
// the scratch holds): the same output to the bit, with notes ending inside
// chunks and blocks of several chunks.
TEST(HyperEngineFingerprint, VoiceRowsEqualVoicesRenderedSampleBySample) {
  for (const bool heavy : {false, true}) {
    SCOPED_TRACE(heavy ? "heavy" : "default");
    std::vector<float> doc = heavy ? heavy_doc() : doc_with({{1024, 1.0F}});
    doc[759] = 0.0F;  // short releases end inside the test
    auto rows = new_hyper_engine("rows", 48000.0F, 300, doc).engine;
    auto samples = new_hyper_engine("samples", 48000.0F, 128, doc).engine;
    ASSERT_GE(rows->voice_scratch.size(), 96u * 300u);
    ASSERT_LT(samples->voice_scratch.size(), 96u * 300u);
    for (HyperEngine* e : {rows.get(), samples.get()}) {
      for (std::uint8_t n = 0; n < 16; ++n) (void)queue_hyper_note_rt(*e, 0, static_cast<std::uint8_t>(48 + n), 0.8F);
    }
    double energy = 0.0;
    for (int b = 0; b < 40; ++b) {
      if (b == 10) {
        for (HyperEngine* e : {rows.get(), samples.get()}) {
          for (std::uint8_t n = 0; n < 16; n += 3) (void)queue_hyper_note_rt(*e, 1, static_cast<std::uint8_t>(48 + n), 0.0F);
        }
      }
      render_hyper_block_rt(*rows, 300, nullptr);
      render_hyper_block_rt(*samples, 300, nullptr);
      for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(rows->output[i]), std::bit_cast<std::uint32_t>(samples->output[i]))
            << "block " << b << " value " << i;
        energy += static_cast<double>(rows->output[i]) * rows->output[i];
      }
    }
    EXPECT_GT(energy, 0.0);
    std::size_t active = 0;
    for (const HyperVoice& v : rows->voices) active += v.active != 0 ? 1 : 0;
    EXPECT_EQ(active, 10u);  // the released notes have ended
  }
}


// The voice filter and the mix of slots into the filter buses under every
// filter type and mode (with the drive shapes and the ladder's variant spread
// over them), the three routings with half B on, the comb and vowel filters,
// and the rack's split and send filling buses 2 and 3: four notes, blocks of
// 300 and 277 frames (chunks that end short), two notes released midway. The
// voices render once a row at a time and once a sample at a time (blocks
// longer than the second engine's scratch).
TEST(HyperEngineFingerprint, FilterSettingsRenderExactlyAsRecorded) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::size_t, float>> values;
  };
  std::vector<Case> cases;
  for (const int type : {0, 1, 2, 5}) {
    for (int mode = 0; mode < 5; ++mode) {
      const int shape = (type + mode) % 4;
      cases.push_back({"type " + std::to_string(type) + " mode " + std::to_string(mode) + " shape " +
                           std::to_string(shape) + (mode % 2 == 1 ? " variant" : ""),
                       {{735, static_cast<float>(type) / 5.0F},
                        {736, static_cast<float>(mode) / 4.0F},
                        {737, static_cast<float>(shape) / 3.0F},
                        {1399, mode % 2 == 1 ? 1.0F : 0.0F}}});
    }
  }
  cases.push_back({"comb", {{735, 0.6F}, {736, 0.0F}, {728, 0.7F}}});
  cases.push_back({"comb, difference", {{735, 0.6F}, {736, 0.25F}, {737, 1.0F / 3.0F}}});
  cases.push_back({"vowel", {{735, 0.8F}, {737, 1.0F}, {731, 0.8F}}});
  cases.push_back({"serial, half B comb", {{746, 1.0F}}});
  cases.push_back({"parallel, half B state-variable", {{750, 0.5F}, {746, 1.0F}, {747, 0.2F}, {748, 0.5F}}});
  cases.push_back({"split, three slots on input II",
                   {{750, 1.0F}, {746, 1.0F}, {747, 0.4F}, {242 + 2, 1.0F}, {363 + 2, 1.0F}, {484 + 2, 1.0F}}});
  cases.push_back({"rack split and send, both halves",
                   {{746, 1.0F}, {747, 0.0F}, {121 + 2, 1.0F}, {kRackSlotBase + 8, 1.0F}, {kRackSlotBase + 60 + 8, 1.0F}}});
  cases.push_back({"rack split and send, parallel",
                   {{750, 0.5F}, {746, 1.0F}, {747, 1.0F}, {kRackSlotBase + 8, 1.0F}, {kRackSlotBase + 60 + 8, 1.0F}}});
  const std::vector<Fingerprint> expected = {
      {253.29333067872471, 38.873620519026204},  // type 0 mode 0 shape 0
      {-3.5155332345027297, 611.80802646379902},  // type 0 mode 1 shape 1 variant
      {26.088420728763275, 921.84342044467496},  // type 0 mode 2 shape 2
      {-0.64794125248596401, 2071.9331259681285},  // type 0 mode 3 shape 3 variant
      {110.24555406549975, 491.99163536165315},  // type 0 mode 4 shape 0
      {544.14722812928517, 2751.2279904146594},  // type 1 mode 0 shape 1
      {-1.5100997811835626, 1787.4490401356616},  // type 1 mode 1 shape 2 variant
      {11.529840047913694, 3379.2539219170667},  // type 1 mode 2 shape 3
      {472.858368381844, 1272.1793803392191},  // type 1 mode 3 shape 0 variant
      {238.95853004549417, 1654.7326620024166},  // type 1 mode 4 shape 1
      {3166.0679937410896, 2263.7063928731382},  // type 2 mode 0 shape 2
      {-67.6494090470337, 2142.3342804758213},  // type 2 mode 1 shape 3 variant
      {32.99294486414275, 2962.1263042884357},  // type 2 mode 2 shape 0
      {481.26790121557804, 1306.269920852264},  // type 2 mode 3 shape 1 variant
      {1288.3522977453301, 1078.7229103078666},  // type 2 mode 4 shape 2
      {241.79776157678208, 42.387061759109066},  // type 5 mode 0 shape 1
      {-3.0154749449944571, 515.81527169201479},  // type 5 mode 1 shape 2 variant
      {-5.8611084769262902, 2473.4880531817375},  // type 5 mode 2 shape 3
      {6.4155389077924667, 1896.0847668962649},  // type 5 mode 3 shape 0 variant
      {105.20658413278039, 536.86747513746832},  // type 5 mode 4 shape 1
      {1402.6288542769814, 2545.333907874809},  // comb
      {-630.96065706229967, 1867.0858666006343},  // comb, difference
      {-14.546255330239198, 2015.2751817673491},  // vowel
      {1638.441494748271, 201.01092309864595},  // serial, half B comb
      {165.03591282413208, 323.20295252391838},  // parallel, half B state-variable
      {349.48475745576934, 978.03889829080811},  // split, three slots on input II
      {465.17747648235002, 2177.0074961938903},  // rack split and send, both halves
      {291.39158550763796, 1612.6781896021869},  // rack split and send, parallel
  };
  const auto play_case = [](const std::vector<float>& doc, std::uint64_t max_block) {
    auto e = new_hyper_engine("t", 48000.0F, max_block, doc).engine;
    for (const std::uint8_t n : {50, 57, 62, 69}) (void)queue_hyper_note_rt(*e, 0, n, 0.8F);
    Fingerprint fp;
    for (int b = 0; b < 32; ++b) {
      if (b == 16) {
        for (const std::uint8_t n : {57, 69}) (void)queue_hyper_note_rt(*e, 1, n, 0.0F);
      }
      const std::uint64_t frames = b % 2 == 0 ? 300 : 277;
      render_hyper_block_rt(*e, frames, nullptr);
      for (std::size_t i = 0; i < 2 * frames; ++i) {
        fp.sum += e->output[i];
        fp.squares += static_cast<double>(e->output[i]) * e->output[i];
      }
    }
    return fp;
  };
  std::string all;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    std::vector<float> doc = doc_with({});
    for (auto [i, v] : cases[c].values) doc[i] = v;
    const Fingerprint rows = play_case(doc, 300);
    const Fingerprint samples = play_case(doc, 128);
    all += "      " + text(rows) + ",  // " + cases[c].name + "\n";
    EXPECT_GT(rows.squares, 0.0);
    EXPECT_EQ(rows.sum, samples.sum);
    EXPECT_EQ(rows.squares, samples.squares);
    if (c < expected.size()) {
      EXPECT_EQ(rows.sum, expected[c].sum) << text(rows);
      EXPECT_EQ(rows.squares, expected[c].squares) << text(rows);
    }
  }
  EXPECT_EQ(expected.size(), cases.size()) << all;
}

}  // namespace
}  // namespace kv::synth
