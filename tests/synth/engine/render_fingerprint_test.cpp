// The engine's output for three documents, held to the last bit: the default
// document (one wavetable slot), a heavy one (six slots of every kind but the
// physical, unison on four, both filter halves, the rack's drive, multiband,
// EQ and space) and the heavy one at quality level 2, sixteen notes each,
// half of them released midway. Work on the render's speed must leave these
// sums exactly as they are; a deliberate change of sound records new ones.
#include <bit>
#include <cstdio>
#include <string>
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
Fingerprint play(const std::vector<float>& doc, std::uint8_t quality) {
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
      {"heavy", heavy_doc(), 0, {14417.640397358369, 8137.0816366497947}},
      {"heavy, quality 2", heavy_doc(), 2, {6493.0727042167964, 6389.095181282235}},
  };
  for (const Case& c : cases) {
    const Fingerprint got = play(c.doc, c.quality);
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

}  // namespace
}  // namespace kv::synth
