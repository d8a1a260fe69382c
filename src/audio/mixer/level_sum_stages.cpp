#include "audio/mixer/level_sum_stages.hpp"

#include <algorithm>
#include <climits>

#include "audio/mixer/bus_summing.hpp"

namespace kv::audio {

namespace {

// Chunks per block: enough that the stages overlap for most of the block
// (the last stage starts count - 1 chunks late), few enough that a chunk's
// additions outweigh the hand-over of its flag; 16 frames at least, a
// multiple of 16 (the summing kernel's stride). At most 32 (one flag word).
constexpr std::uint32_t kStageChunks = 16;
constexpr std::uint32_t kMinStageChunkFrames = 16;

// The first contribution in [first, last) whose source row is at least `row`
// (a target's contributions are in row order).
const SumContribution* first_from_row(const SumContribution* first, const SumContribution* last,
                                      std::uint32_t row) noexcept {
  return std::lower_bound(first, last, row,
                          [](const SumContribution& c, std::uint32_t r) { return c.source < r; });
}

// Adds cell (stage, chunk) and raises its flag; the caller took it.
void add_cell(MixerTopology& m, std::uint32_t stage, std::uint32_t chunk) noexcept {
  LevelSumScratch& sc = m.sum_scratch;
  LevelSumStages& st = *sc.stages;
  const std::uint32_t from_row = st.first_row[stage];
  const std::uint32_t to_row = st.first_row[stage + 1];
  const std::uint32_t first = chunk * st.chunk_frames;
  const std::uint32_t end_frame = std::min(st.frames, first + st.chunk_frames);
  const SumContribution* grouped = sc.grouped.data();
  if (from_row < to_row) {
    // Each target's first item stands for its group of contributions.
    for (const SumItem& it : sc.items) {
      if (it.first_frame != 0) continue;
      const SumContribution* begin = first_from_row(grouped + it.begin, grouped + it.end, from_row);
      const SumContribution* end = first_from_row(begin, grouped + it.end, to_row);
      if (begin == end) continue;
      add_level_sum_range_rt(m, static_cast<std::uint32_t>(begin - grouped), static_cast<std::uint32_t>(end - grouped),
                             first, end_frame);
    }
  }
  rt_baton_raise_rt(st.done[stage], 1U << chunk);
}

bool take_cell(LevelSumStages& st, std::uint32_t stage, std::uint32_t chunk) noexcept {
  const std::uint32_t bit = 1U << chunk;
  return (st.taken[stage].bits.fetch_or(bit) & bit) == 0;
}

// Returns once cell (stage - 1, chunk) is added. After a short spin, the
// lowest stage whose cell of this chunk is not added yet is looked at: its
// cell is ready (every stage below added the chunk), so if nobody took it,
// this thread adds it; if somebody did, it sleeps until that one is done.
void wait_for_cell_below(MixerTopology& m, std::uint32_t stage, std::uint32_t chunk) noexcept {
  LevelSumStages& st = *m.sum_scratch.stages;
  const std::uint32_t bit = 1U << chunk;
  while (!rt_baton_spin_rt(st.done[stage - 1], bit)) {
    std::uint32_t lowest = 0;
    while (lowest < stage && (st.done[lowest].bits.load() & bit) != 0) ++lowest;
    if (lowest == stage) return;
    if (take_cell(st, lowest, chunk)) {
      add_cell(m, lowest, chunk);
    } else {
      rt_baton_wait_rt(st.done[lowest], bit);
    }
  }
}

}  // namespace

bool plan_level_sum_stages_rt(MixerTopology& m, std::uint32_t frames,
                              std::span<const std::uint32_t> stage_first_rows) noexcept {
  static_assert(kStageChunks <= 32);
  LevelSumScratch& sc = m.sum_scratch;
  const std::size_t count = stage_first_rows.size();
  if (!sc.stages || count < 2 || count > kMaxSumStages || frames < 2 * kMinStageChunkFrames) return false;
  for (const SumItem& it : sc.items) {
    if (it.whole) return false;
  }
  LevelSumStages& st = *sc.stages;
  const std::uint32_t per_chunk = (frames + kStageChunks - 1) / kStageChunks;
  st.chunk_frames = std::max(kMinStageChunkFrames, (per_chunk + 15U) & ~15U);
  st.chunks = (frames + st.chunk_frames - 1) / st.chunk_frames;
  st.frames = frames;
  st.count = static_cast<std::uint32_t>(count);
  for (std::size_t p = 0; p < count; ++p) {
    st.first_row[p] = stage_first_rows[p];
    // The job's publication orders these before any stage's first look.
    st.done[p].bits.store(0, std::memory_order_relaxed);
    st.taken[p].bits.store(0, std::memory_order_relaxed);
  }
  st.first_row[count] = UINT32_MAX;
  return true;
}

void run_level_sum_stage_rt(MixerTopology& m, std::size_t stage) noexcept {
  LevelSumStages& st = *m.sum_scratch.stages;
  if (stage >= st.count) return;
  const auto p = static_cast<std::uint32_t>(stage);
  for (std::uint32_t c = 0; c < st.chunks; ++c) {
    // A cell taken over by a later stage's thread is that thread's to add.
    if ((st.taken[p].bits.load(std::memory_order_relaxed) & (1U << c)) != 0) continue;
    if (p > 0) wait_for_cell_below(m, p, c);
    if (take_cell(st, p, c)) add_cell(m, p, c);
  }
}

}  // namespace kv::audio
