// A small offline mix through the render entry (clips on tracks with fader
// and pan, summed into the master, the control room, meters and loudness)
// whose every output sample and every published meter cell is folded into
// one fingerprint. The fingerprint was taken from the render before its
// fast paths (the plain control-room frames, the frame loop's silent
// voices, the loudness lanes' three-operand clone) were added: they must
// leave it unchanged, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

struct Fnv {
  std::uint64_t h = 1469598103934665603ULL;
  void add(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      h ^= (v >> (8 * i)) & 0xFFU;
      h *= 1099511628211ULL;
    }
  }
};

// Filtered noise and a tone, with signed zeros sprinkled in.
SharedDecodedAudio source(std::uint32_t seed, std::uint32_t rate, std::uint16_t channels, double secs) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(-1.0F, 1.0F);
  const auto frames = static_cast<std::size_t>(secs * rate);
  std::vector<float> s(frames * channels);
  float lp = 0.0F;
  for (std::size_t i = 0; i < frames; ++i) {
    lp += 0.05F * (noise(gen) - lp);
    const auto tone = static_cast<float>(0.08 * std::sin(0.013 * static_cast<double>(i * (seed % 7 + 1))));
    for (std::uint16_t c = 0; c < channels; ++c) s[i * channels + c] = 0.1F * lp + (c == 0 ? tone : -0.5F * tone);
    if (i % 53 == 0) s[i * channels] = -0.0F;
  }
  return make_decoded_audio(std::move(s), rate, channels);
}

struct Fingerprint {
  std::uint64_t hash = 0;
  float peak = 0.0F;
};

Fingerprint render_fingerprint() {
  RenderHarness h(48000.0F, 2, true);
  h.observer->native_output_owned.store(1);
  struct ClipCase {
    std::uint32_t rate;
    std::uint16_t channels;
    double start_beats, length_beats, offset_secs, rate_ratio;
    float gain, fade_in, fade_out;
  };
  const std::vector<ClipCase> clips = {
      {48000, 2, 0.0, 8.0, 0.0, 1.0, 1.0F, 0.0F, 0.0F},
      {48000, 2, 0.5, 6.0, 0.25, 1.0, 0.7F, 0.05F, 0.1F},
      {44100, 2, 0.0, 7.0, 0.0, 1.0, 1.0F, 0.0F, 0.0F},
      {48000, 1, 1.0, 5.0, 0.0, 1.0, 0.9F, 0.0F, 0.0F},
      {48000, 2, 0.3, 6.5, 0.01, 1.37, 1.0F, 0.02F, 0.02F},
      {48000, 2, 0.0, 8.0, 1.0 / 96000.0, 1.0, 1.0F, 0.0F, 0.0F},
  };
  std::vector<core::Track> tracks;
  auto list = make_owned<ClipPlayerList>();
  for (std::size_t k = 0; k < clips.size(); ++k) {
    core::Track t;
    t.id = "T" + std::to_string(k);
    t.kind = "audio";
    t.fader = 0.3 + 0.1 * static_cast<double>(k);
    t.pan = -0.75 + 0.3 * static_cast<double>(k);
    tracks.push_back(t);
    const ClipCase& c = clips[k];
    AudioClipPlayer p;
    p.track_id = t.id;
    p.source = source(static_cast<std::uint32_t>(k + 1), c.rate, c.channels, 5.0);
    p.start_beats = c.start_beats;
    p.length_beats = c.length_beats;
    p.source_offset_secs = c.offset_secs;
    p.rate = c.rate_ratio;
    p.gain = c.gain;
    p.fade_in_secs = c.fade_in;
    p.fade_out_secs = c.fade_out;
    list->players.push_back(std::move(p));
  }
  auto active = make_active_clip_storage(*list);
  EXPECT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  EXPECT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallClipPlayers{std::move(list), std::move(active)}));
  EXPECT_TRUE(try_send_cmd(h.senders(), AudioCommand::Play{}));
  Fnv fp;
  float peak = 0.0F;
  // 4.5 s in blocks of 512 with some uneven ones among them.
  const std::uint64_t blocks[] = {512, 512, 300, 512, 1, 512, 2000, 512, 64};
  std::uint64_t done = 0;
  for (std::size_t b = 0; done < 48000 * 9 / 2; ++b) {
    const std::uint64_t n = blocks[b % std::size(blocks)];
    h.render(n);
    done += n;
    for (std::size_t i = 0; i < n * 2; ++i) {
      fp.add(std::bit_cast<std::uint32_t>(h.buffer[i]));
      peak = std::max(peak, std::abs(h.buffer[i]));
    }
    const core::SeqTable& meters = h.observer->meter_rows;
    for (std::size_t i = 0; i < meters.size(); ++i) fp.add(std::bit_cast<std::uint32_t>(meters.load_relaxed(i)));
    while (auto f = h.viz.pump.frames.try_recv()) (void)h.viz.pump.free_buffers.try_send(std::move(*f));
  }
  while (h.collector.receiver.try_recv()) {
  }
  return {fp.h, peak};
}

TEST(OfflineMixFingerprint, TheRenderIsBitForBitAsBeforeItsFastPaths) {
  const Fingerprint fp = render_fingerprint();
  EXPECT_GT(fp.peak, 0.05F) << "the mix is silent: the fingerprint would prove little";
  EXPECT_EQ(fp.hash, 0x8d1dfa0e5c27a043ULL) << std::hex << "fingerprint 0x" << fp.hash;
}

}  // namespace
}  // namespace kv::audio
