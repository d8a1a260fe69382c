// A level's summing cut into items for the pool (by target, and by frame
// range where nothing but the target changes), or passed along threads in
// stages, against the serial summing: every bus input and every send's ring
// and gain state the same, bit for bit, whatever order the items run in and
// whichever thread adds a stage's chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "audio/mixer/bus_summing.hpp"
#include "audio/mixer/level_sum_stages.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {
namespace {

using testing::make_track;

std::vector<core::Track> bussed_session(int tracks) {
  std::vector<core::Track> out;
  out.push_back(make_track("Rev", "return"));
  out.push_back(make_track("Dly", "return"));
  out.push_back(make_track("A", "bus"));
  out.push_back(make_track("B", "bus"));
  for (int i = 0; i < tracks; ++i) {
    core::Track t = make_track("T" + std::to_string(i), "audio", i % 3 == 0 ? std::optional<std::string>()
                                                                              : std::optional<std::string>(i % 3 == 1 ? "A" : "B"));
    t.native_sends.push_back({"Rev", 0.3 + 0.01 * i, i % 4 == 0, -0.5 + 0.03 * i, false});
    if (i % 2 == 0) t.native_sends.push_back({"Dly", 0.2, i % 3 == 0, 0.4, false});
    out.push_back(t);
  }
  return out;
}

// Inputs, bus contents and per-send state set the same in both copies: some
// sends to "Dly" ramping, some through delay rings with history, and some
// outputs into "B" delayed, so those targets are summed whole while the
// others are cut by frame range.
void prepare(MixerTopology& m, std::uint32_t frames, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0F, 1.0F);
  const std::size_t dly = row_of(m, "Dly");
  const std::size_t b = row_of(m, "B");
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    TrackStrip& s = m.rows[r];
    for (std::uint32_t i = 0; i < frames; ++i) {
      s.in_l[i] = d(gen);
      s.in_r[i] = d(gen);
      s.post_l[i] = d(gen);
      s.post_r[i] = d(gen);
    }
    for (std::size_t k = 0; k < s.sends.size(); ++k) {
      SendRecord& send = s.sends[k];
      const SendGains g = send_gains(send.level, send.pan);
      const bool ramping = send.target == dly && r % 2 == 0;
      send.current_left = ramping ? 0.0F : g.left;
      send.current_right = ramping ? 0.5F : g.right;
      if (send.target == dly && r % 3 == 0) {
        send.ring.delay = 37;
        send.ring.write = 100;
        for (float& v : send.ring.left) v = d(gen);
        for (float& v : send.ring.right) v = d(gen);
      }
    }
    if (s.output_target == b && r % 4 == 1) {
      s.output_ring.delay = 3;
      for (float& v : s.output_ring.left) v = d(gen);
    }
  }
}

void expect_same(const MixerTopology& a, const MixerTopology& b, std::uint32_t frames, const std::string& label) {
  auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (std::size_t r = 0; r < a.rows.size(); ++r) {
    const TrackStrip& x = a.rows[r];
    const TrackStrip& y = b.rows[r];
    for (std::uint32_t i = 0; i < frames; ++i) {
      ASSERT_EQ(bits(x.in_l[i]), bits(y.in_l[i])) << label << " row " << x.id << " frame " << i;
      ASSERT_EQ(bits(x.in_r[i]), bits(y.in_r[i])) << label << " row " << x.id << " frame " << i;
    }
    for (std::size_t k = 0; k < x.sends.size(); ++k) {
      EXPECT_EQ(bits(x.sends[k].current_left), bits(y.sends[k].current_left)) << label << " " << x.id;
      EXPECT_EQ(bits(x.sends[k].current_right), bits(y.sends[k].current_right)) << label << " " << x.id;
      EXPECT_EQ(x.sends[k].ring.write, y.sends[k].ring.write) << label << " " << x.id;
      EXPECT_EQ(x.sends[k].ring.left, y.sends[k].ring.left) << label << " " << x.id;
    }
    EXPECT_EQ(x.output_ring.write, y.output_ring.write) << label << " " << x.id;
  }
}

TEST(LevelSum, ItemsInAnyOrderMatchSerialSummingBitForBit) {
  for (int tracks : {8, 40, 130}) {
    // Both copies go through the same steps, so they stay alike between cases.
    MixerBuild serial = build_mixer_topology(bussed_session(tracks), 48000);
    MixerBuild split = build_mixer_topology(bussed_session(tracks), 48000);
    MixerTopology& a = *serial.topology;
    MixerTopology& b = *split.topology;
    for (std::uint32_t frames : {64U, 61U, 128U, 512U, 4096U}) {
      for (std::size_t threads : {1U, 2U, 5U, 9U}) {
        const std::string label =
            std::to_string(tracks) + " tracks, " + std::to_string(frames) + " frames, " + std::to_string(threads);
        prepare(a, frames, 11);
        prepare(b, frames, 11);
        const float coef = strip_smoothing_coef(48000.0F);
        std::mt19937 order(frames + threads);
        for (std::uint16_t level = 0; level <= a.max_level; ++level) {
          sum_level_rt(a, level, frames, coef);
          ASSERT_TRUE(plan_level_sum_rt(b, level, frames, threads)) << label;
          std::vector<std::size_t> items(b.sum_scratch.items.size());
          for (std::size_t i = 0; i < items.size(); ++i) items[i] = i;
          std::shuffle(items.begin(), items.end(), order);
          for (std::size_t i : items) run_level_sum_item_rt(b, i, frames, coef);
          if (level == 0 && tracks >= 40 && frames >= 128 && threads > 1) {
            // More items than the five targets: some are cut by frame range.
            EXPECT_GT(b.sum_scratch.items.size(), 5U) << label;
          }
        }
        expect_same(a, b, frames, label);
      }
    }
  }
}

// Every send at its gain and no ring delaying: nothing but the targets
// changes, as in a settled mix.
void settle(MixerTopology& m) {
  for (TrackStrip& s : m.rows) {
    for (SendRecord& send : s.sends) {
      const SendGains g = send_gains(send.level, send.pan);
      send.current_left = g.left;
      send.current_right = g.right;
      send.ring.delay = 0;
    }
    s.output_ring.delay = 0;
  }
}

// The first row of each of `stages` stages over the level's rows, cut as
// the pool cuts a job of `items` items of `per_item` rows into runs (more
// stages than items leave some empty).
std::vector<std::uint32_t> stage_rows(const MixerTopology& m, std::uint16_t level, std::size_t stages,
                                      std::size_t per_item) {
  std::vector<std::uint32_t> rows;
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    if (m.levels[r] == level) rows.push_back(static_cast<std::uint32_t>(r));
  }
  const std::size_t items = (rows.size() + per_item - 1) / per_item;
  std::vector<std::uint32_t> first(stages);
  for (std::size_t p = 0; p < stages; ++p) {
    const std::size_t at = std::min(rows.size(), items * p / stages * per_item);
    first[p] = at < rows.size() ? rows[at] : UINT32_MAX;
  }
  return first;
}

// Runs `stages` on threads of their own; false if one is still running
// after a minute.
bool run_stages_on_threads(MixerTopology& m, const std::vector<std::size_t>& stages) {
  std::vector<std::future<void>> running;
  for (std::size_t p : stages) {
    running.push_back(std::async(std::launch::async, [&m, p] { run_level_sum_stage_rt(m, p); }));
  }
  bool finished = true;
  for (auto& f : running) finished = f.wait_for(std::chrono::seconds(60)) == std::future_status::ready && finished;
  return finished;
}

// Each stage on a thread of its own, all at once; and every stage but the
// first run to the end before the first one starts, so the others must add
// its chunks for it (an owner the kernel holds back), and it then finds
// nothing left. Both match the serial sum bit for bit, whatever the split.
TEST(LevelSum, StagesOnTheirOwnThreadsMatchSerialSummingBitForBit) {
  struct Case {
    int tracks;
    std::uint32_t frames;
    std::size_t stages;
    std::size_t per_item;
  };
  const Case cases[] = {
      {40, 128, 4, 2}, {130, 512, 4, 8}, {130, 4096, 3, 8}, {8, 64, 5, 2}, {130, 100, 9, 4}, {40, 96, 2, 8},
  };
  const float coef = strip_smoothing_coef(48000.0F);
  for (const Case& c : cases) {
    for (const bool first_held_back : {false, true}) {
      const std::string label = std::to_string(c.tracks) + " tracks, " + std::to_string(c.frames) + " frames, " +
                                std::to_string(c.stages) + " stages" + (first_held_back ? ", first held back" : "");
      MixerBuild serial = build_mixer_topology(bussed_session(c.tracks), 48000);
      MixerBuild staged = build_mixer_topology(bussed_session(c.tracks), 48000);
      MixerTopology& a = *serial.topology;
      MixerTopology& b = *staged.topology;
      prepare(a, c.frames, 5);
      prepare(b, c.frames, 5);
      settle(a);
      settle(b);
      std::size_t levels_staged = 0;
      for (std::uint16_t level = 0; level <= a.max_level; ++level) {
        sum_level_rt(a, level, c.frames, coef);
        ASSERT_TRUE(plan_level_sum_rt(b, level, c.frames, c.stages)) << label;
        const std::vector<std::uint32_t> first = stage_rows(b, level, c.stages, c.per_item);
        if (!plan_level_sum_stages_rt(b, c.frames, first)) {
          for (std::size_t i = 0; i < b.sum_scratch.items.size(); ++i) run_level_sum_item_rt(b, i, c.frames, coef);
          continue;
        }
        ++levels_staged;
        std::vector<std::size_t> all(c.stages);
        for (std::size_t p = 0; p < c.stages; ++p) all[p] = p;
        if (first_held_back) {
          ASSERT_TRUE(run_stages_on_threads(b, std::vector<std::size_t>(all.begin() + 1, all.end()))) << label;
          run_level_sum_stage_rt(b, 0);
        } else {
          ASSERT_TRUE(run_stages_on_threads(b, all)) << label;
        }
      }
      EXPECT_GT(levels_staged, 0U) << label;
      expect_same(a, b, c.frames, label);
    }
  }
}

// Levels whose summing holds state this block (a ramping send gain, a ring
// delaying), blocks shorter than two chunks and a lone stage stay with the
// items.
TEST(LevelSum, StagesRefuseStateShortBlocksAndOneStage) {
  MixerBuild build = build_mixer_topology(bussed_session(40), 48000);
  MixerTopology& m = *build.topology;
  prepare(m, 512, 3);  // ramping sends and delaying rings
  ASSERT_TRUE(plan_level_sum_rt(m, 0, 512, 4));
  EXPECT_FALSE(plan_level_sum_stages_rt(m, 512, stage_rows(m, 0, 4, 2)));
  settle(m);
  ASSERT_TRUE(plan_level_sum_rt(m, 0, 512, 4));
  EXPECT_TRUE(plan_level_sum_stages_rt(m, 512, stage_rows(m, 0, 4, 2)));
  ASSERT_TRUE(plan_level_sum_rt(m, 0, 31, 4));
  EXPECT_FALSE(plan_level_sum_stages_rt(m, 31, stage_rows(m, 0, 4, 2)));
  ASSERT_TRUE(plan_level_sum_rt(m, 0, 512, 1));
  EXPECT_FALSE(plan_level_sum_stages_rt(m, 512, stage_rows(m, 0, 1, 2)));
}

}  // namespace
}  // namespace kv::audio
