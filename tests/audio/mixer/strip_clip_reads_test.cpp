// Clip reads done by the strips themselves: the same mix, bit for bit, as
// reading every clip in the clip stage before the mixer, serially and on
// pools of any size, looped or not; the split keeps the clips of strips
// marked for the clip stage there; and the reads on the workers stay inside
// the allocation guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <vector>

#include "../engine/render_harness.hpp"
#include "../support/offline_mixer.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "audio/mixer/mixing_stage.hpp"
#include "clips/clip_test_support.hpp"

namespace kv::audio {
namespace {

using testing::make_track;

constexpr float kStripClipReadsRate = 48000.0F;

// Twelve tracks on the first level (one muted, two soloed), a group feeding
// a bus feeding the master, a return fed by pre- and post-fader sends: three
// levels of buses above the tracks.
std::vector<core::Track> leveled_session() {
  std::vector<core::Track> out{make_track("G1", "group", "G2"), make_track("G2", "bus"),
                               make_track("Rev", "return")};
  for (int i = 0; i < 12; ++i) {
    const std::optional<std::string> to = i < 4 ? std::optional<std::string>("G1")
                                          : i < 8 ? std::optional<std::string>("G2")
                                                  : std::nullopt;
    core::Track t = make_track("T" + std::to_string(i), "audio", to);
    t.fader = 0.5 + 0.04 * i;
    t.pan = -0.6 + 0.1 * i;
    if (i % 2 == 0) t.native_sends = {{"Rev", 0.3, i % 4 == 0, 0.2, false}};
    t.muted = i == 3;
    t.soloed = i == 5 || i == 9;
    out.push_back(t);
  }
  return out;
}

SharedDecodedAudio noise_source(std::uint32_t seed) {
  std::vector<float> samples(2 * 96000);
  std::uint32_t x = seed;
  for (float& v : samples) {
    x = x * 1664525U + 1013904223U;
    v = static_cast<float>(static_cast<std::int32_t>(x)) * 1e-10F;
  }
  return make_decoded_audio(std::move(samples), 48000, 2);
}

// A clip on every track, two overlapping ones on T1 (their order counts),
// one on the group and one on a track without a strip (the master's):
// different rates, offsets, fades and spans in and around the loop.
Owned<ClipPlayerList> session_clips(const MixerTopology& m) {
  auto list = make_owned<ClipPlayerList>();
  const SharedDecodedAudio a = noise_source(1);
  const SharedDecodedAudio b = noise_source(2);
  auto add = [&](std::string track, double start, double length, double rate, float gain) {
    AudioClipPlayer p;
    p.track_id = track;
    const std::size_t row = row_of(m, track);
    p.strip_row = row != kNoRow ? row : m.master_row;
    p.source = list->players.size() % 2 == 0 ? a : b;
    p.start_secs = start;
    p.length_secs = length;
    p.rate = rate;
    p.source_offset_secs = 0.01 * static_cast<double>(list->players.size() % 5);
    p.gain = gain;
    p.fade_in_secs = 0.004;
    p.fade_out_secs = 0.02;
    p.fade_in_bend = 0.3F;
    list->players.push_back(std::move(p));
  };
  add("T1", 0.0, 1.0, 1.0, 0.7F);
  for (int i = 0; i < 12; ++i) {
    add("T" + std::to_string(i), 0.03 * i, 0.25 + 0.05 * i, i % 3 == 0 ? 1.0 : 0.97 + 0.01 * i, 0.9F);
  }
  add("T1", 0.52, 0.3, 1.5, 0.5F);
  add("G1", 0.1, 0.6, 1.0, 0.4F);
  add("Nowhere", 0.2, 0.5, 1.0, 0.3F);
  return list;
}

struct ClipMixRun {
  std::vector<float> left, right;
  std::vector<float> lufs;  // every strip's, at the end
};

// Blocks of uneven sizes through the clip stage and the mixer: the
// reference reads every clip before the mixer (split == false), otherwise
// the first level's strips read their own. With `looped` the times wrap from
// 0.6 s back to 0.5 s inside blocks.
ClipMixRun render_with_clips(std::shared_ptr<MixerPools> pools, bool split, bool looped) {
  MixerBuild build = build_mixer_topology(leveled_session(), 48000);
  MixerTopology& m = *build.topology;
  m.pools = pools.get();
  ClipPlayback pb;
  pb.players = session_clips(m);
  pb.active_storage = make_active_clip_storage(*pb.players);
  pb.converted_players = pb.players->players.size();
  const StripInputs strips{&m, m.rows.size(), [](const void* owner, std::size_t row) noexcept {
                             auto& s = const_cast<TrackStrip&>(static_cast<const MixerTopology*>(owner)->rows[row]);
                             return StripInput{s.in_l, s.in_r};
                           }};
  ClipMixRun out;
  std::vector<double> times(512);
  double position = looped ? 0.45 : 0.0;
  const std::vector<std::uint32_t> plan{128, 61, 512, 200};
  for (std::size_t k = 0; k < 90; ++k) {
    const std::uint32_t n = plan[k % plan.size()];
    for (TrackStrip& s : m.rows) {
      std::fill_n(s.in_l.data(), n, 0.0F);
      std::fill_n(s.in_r.data(), n, 0.0F);
    }
    ClipBlock block{position, n, kStripClipReadsRate, true, looped};
    block.loop_armed = looped;
    block.loop_start_secs = 0.5;
    block.loop_end_secs = 0.6;
    double t = position;
    for (std::uint32_t f = 0; f < n; ++f) {
      t += 1.0 / kStripClipReadsRate;
      if (looped && t >= 0.6) t -= 0.1;
      times[f] = t;
    }
    prepare_clip_players_rt(pb, block);
    const std::span<const double> block_times(times.data(), n);
    if (split) {
      const StripClipReads reads = split_clip_reads_rt(pb, strips, block_times, n, open_strip_clip_heads_rt(m));
      const StripFeed feed = strip_clip_feed(reads);
      mix_block_rt(m, n, kStripClipReadsRate, &feed);
    } else {
      render_clip_players_rt(pb, strips, block_times, n);
      mix_block_rt(m, n, kStripClipReadsRate);
    }
    const TrackStrip& master = m.rows[m.master_row];
    out.left.insert(out.left.end(), master.post_l.begin(), master.post_l.begin() + n);
    out.right.insert(out.right.end(), master.post_r.begin(), master.post_r.begin() + n);
    position = t;
  }
  for (const TrackStrip& s : m.rows) out.lufs.push_back(s.meters.lufs);
  return out;
}

bool same_strip_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(StripClipReads, EveryPoolSizeMixesBitForBitAsReadingTheClipsFirst) {
  for (bool looped : {false, true}) {
    const ClipMixRun reference = render_with_clips(nullptr, false, looped);
    float peak = 0.0F;
    for (float v : reference.left) peak = std::max(peak, std::fabs(v));
    ASSERT_GT(peak, 0.01F) << "the clips are heard";
    for (std::size_t workers : {0U, 1U, 2U, 4U, 8U}) {
      std::shared_ptr<MixerPools> pools;
      if (workers > 0) {
        pools = std::make_shared<MixerPools>();
        pools->resident = std::make_unique<RtWorkerPool>(workers);
      }
      const ClipMixRun run = render_with_clips(pools, true, looped);
      EXPECT_TRUE(same_strip_bits(reference.left, run.left)) << workers << " workers, looped " << looped;
      EXPECT_TRUE(same_strip_bits(reference.right, run.right)) << workers << " workers, looped " << looped;
      EXPECT_TRUE(same_strip_bits(reference.lufs, run.lufs)) << workers << " workers, looped " << looped;
    }
  }
}

// Rows 0 and 2 read their own clips, row 1 is kept to the clip stage: the
// split mixes row 1's clip at once, chains the others in list order, and
// reading the chains afterwards gives what the clip stage alone gives.
TEST(StripClipReads, TheSplitKeepsMarkedStripsInTheClipStageAndChainsTheRestInOrder) {
  ClipPlayback pb;
  pb.players = make_owned<ClipPlayerList>();
  const SharedDecodedAudio src = noise_source(7);
  for (std::size_t row : {0U, 2U, 1U, 0U, 2U, 0U}) {
    AudioClipPlayer p;
    p.source = src;
    p.strip_row = row;
    p.length_secs = 1.0;
    p.rate = 1.0 + 0.1 * static_cast<double>(pb.players->players.size());
    pb.players->players.push_back(std::move(p));
  }
  pb.active_storage = make_active_clip_storage(*pb.players);
  std::vector<double> times(256);
  for (std::size_t f = 0; f < times.size(); ++f) times[f] = 0.1 + static_cast<double>(f) / kStripClipReadsRate;
  prepare_clip_players_rt(pb, ClipBlock{0.1 - 1.0 / kStripClipReadsRate, 256, kStripClipReadsRate, true, false});

  testing::TestStrips whole(3, 256);
  render_clip_players_rt(pb, whole.view(), times, 256);

  testing::TestStrips split(3, 256);
  std::vector<std::uint32_t> heads{kClipChainEnd, kClipsReadEarly, kClipChainEnd};
  const StripClipReads reads = split_clip_reads_rt(pb, split.view(), times, 256, heads);
  EXPECT_EQ(heads[0], 0U);
  EXPECT_EQ(heads[1], kClipsReadEarly);
  EXPECT_EQ(heads[2], 1U);
  EXPECT_TRUE(same_strip_bits(split.left[1], whole.left[1]));
  EXPECT_TRUE(std::all_of(split.left[0].begin(), split.left[0].end(), [](float v) { return v == 0.0F; }));
  read_strip_clips_rt(reads, 2);
  read_strip_clips_rt(reads, 0);
  read_strip_clips_rt(reads, 1);  // nothing chained: no second read
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_TRUE(same_strip_bits(split.left[r], whole.left[r])) << r;
    EXPECT_TRUE(same_strip_bits(split.right[r], whole.right[r])) << r;
  }

  // Storage without room for the chains: every clip in the clip stage.
  pb.active_storage = make_owned<std::vector<std::uint32_t>>(pb.players->players.size(), 0U);
  prepare_clip_players_rt(pb, ClipBlock{0.1 - 1.0 / kStripClipReadsRate, 256, kStripClipReadsRate, true, false});
  testing::TestStrips short_storage(3, 256);
  heads = {kClipChainEnd, kClipsReadEarly, kClipChainEnd};
  const StripClipReads none = split_clip_reads_rt(pb, short_storage.view(), times, 256, heads);
  EXPECT_EQ(none.players, nullptr);
  for (std::size_t r = 0; r < 3; ++r) EXPECT_TRUE(same_strip_bits(short_storage.left[r], whole.left[r])) << r;
}

// The render entry with sixteen clip tracks playing on two workers: the
// strips' clip reads run on the workers inside the guard.
TEST(StripClipReads, ClipReadsOnTheWorkersStayInsideTheGuard) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  testing::RenderHarness h;
  h.observer->native_output_owned.store(1);
  auto pools = std::make_shared<MixerPools>();
  pools->resident = std::make_unique<RtWorkerPool>(2);
  h.ctx->mixer_pools = pools;
  std::vector<core::Track> tracks{make_track("Bus", "bus")};
  auto list = make_owned<ClipPlayerList>();
  const SharedDecodedAudio src = noise_source(3);
  for (int i = 0; i < 16; ++i) {
    tracks.push_back(make_track("T" + std::to_string(i), "audio", std::optional<std::string>("Bus")));
    AudioClipPlayer clip;
    clip.track_id = "T" + std::to_string(i);
    clip.source = src;
    clip.start_beats = 0.0;
    clip.length_beats = 3.0;
    list->players.push_back(std::move(clip));
  }
  auto active = make_active_clip_storage(*list);
  ASSERT_TRUE(try_send_general(h.senders(),
                               AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallClipPlayers{std::move(list), std::move(active)}));
  h.render(256);
  ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::Play{}));
  float peak = 0.0F;
  for (int block = 0; block < 300; ++block) {
    h.render(256);
    for (std::size_t i = 0; i < 2 * 256; ++i) peak = std::max(peak, std::fabs(h.buffer[i]));
  }
  EXPECT_GT(peak, 0.0F);
  EXPECT_GT(h.ctx->mixer->parallel_dispatches + h.observer->mixer_single_threaded_blocks.load(), 0U);
  h.ctx.reset();  // the pools outlive no context
}

}  // namespace
}  // namespace kv::audio
