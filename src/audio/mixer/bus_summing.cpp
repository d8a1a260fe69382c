/*
 * Mixes one block's track rows into each other's input buffers and into the listen and cue buses,
 * and derives the delays that keep the paths aligned. sum_level_rt adds a level serially;
 * plan_level_sum_rt cuts the same sums into items for run_level_sum_item_rt, and its items count
 * only when it returns true. Both ways must add a target's contributions in the same order,
 * because float sums depend on it. Delay rings and current gains carry over from block to block,
 * and derive_delay_compensation_rt sets the ring delays the sums then apply.
 */
#include "audio/mixer/bus_summing.hpp"

#include "audio/fxchain/fx_chain.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace kv::audio {

namespace {

// Ends a glide that would otherwise creep towards its target for a long time. The tolerance is
// relative, 0.0001 for a target of 1, with a floor of 0.0000001 so that a target of 0 can be
// reached too.
void snap_bus_gain_if_close(float& current, float target) noexcept {
  if (std::fabs(current - target) < std::max(std::fabs(target) * 0.0001F, 0.0000001F)) current = target;
}

// Adds in 64 bits and stops at UINT32_MAX, so an enormous latency cannot wrap round to a small
// one.
std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = static_cast<std::uint64_t>(a) + b;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(s);
}

std::uint32_t sat_sub(std::uint32_t a, std::uint32_t b) noexcept { return a > b ? a - b : 0; }

// A changed delay clears the ring's most recent history and restarts the
// write index at 0, so the first delayed samples read silence rather than
// stale audio.
void clear_ring_tail(DelayRing& ring, std::size_t old_delay, std::size_t new_delay) noexcept {
  // With the write index at 0, the first reads come from the last `delay` slots: in a ring of 8
  // with delay 3 they are 5, 6 and 7, then 0, which has been written by then. Clearing the larger
  // of the two delays covers them.
  const std::size_t n = std::min(ring.left.size(), std::max(old_delay, new_delay));
  std::fill(ring.left.end() - static_cast<std::ptrdiff_t>(n), ring.left.end(), 0.0F);
  std::fill(ring.right.end() - static_cast<std::ptrdiff_t>(n), ring.right.end(), 0.0F);
  ring.write = 0;
}

void set_ring_delay(DelayRing& ring, std::size_t requested) noexcept {
  if (ring.left.empty()) {
    ring.delay = 0;
    return;
  }
  // A delay equal to the ring's length would read the slot about to be written, so the longest one
  // is a slot less. An unchanged delay returns early and keeps the audio in the ring.
  const std::size_t d = std::min(requested, ring.left.size() - 1);
  if (d == ring.delay) return;
  clear_ring_tail(ring, ring.delay, d);
  ring.delay = d;
}

}  // namespace

// Panning only turns down the opposite side: level 0.8 at pan 0.5 gives 0.4 left and 0.8 right,
// and the centre leaves both at the full level. A NaN pan counts as centre.
SendGains send_gains(float level, float pan) noexcept {
  const float p = std::isnan(pan) ? 0.0F : std::clamp(pan, -1.0F, 1.0F);
  return {p > 0.0F ? level * (1.0F - p) : level, p < 0.0F ? level * (1.0F + p) : level};
}

void sum_into_bus_rt(DelayRing& ring, const float* src_l, const float* src_r, float* dst_l, float* dst_r,
                     std::uint32_t frames) noexcept {
  const std::size_t n = ring.left.size();
  if (ring.delay == 0 || n == 0) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      dst_l[i] += src_l[i];
      dst_r[i] += src_r[i];
    }
    return;
  }
  const std::size_t d = std::min(ring.delay, n - 1);
  std::size_t w = ring.write;
  for (std::uint32_t i = 0; i < frames; ++i) {
    // The mask replaces a modulo, so the ring length must be a power of two. Adding n first keeps
    // the unsigned difference from going below zero: n = 8, w = 1, d = 3 reads slot 6.
    const std::size_t r = (n + w - d) & (n - 1);
    const float l = ring.left[r];
    const float rv = ring.right[r];
    ring.left[w] = src_l[i];
    ring.right[w] = src_r[i];
    dst_l[i] += l;
    dst_r[i] += rv;
    w = (w + 1) & (n - 1);
  }
  ring.write = w;
}

void sum_into_bus_with_gain_rt(DelayRing& ring, const float* src_l, const float* src_r, float* dst_l,
                               float* dst_r, std::uint32_t frames, float& current_l, float& current_r,
                               float target_l, float target_r, float coef) noexcept {
  const std::size_t n = ring.left.size();
  const bool direct = ring.delay == 0 || n == 0;
  // With no ring and both gains settled, nothing needs to be stored back. The comparison can be
  // exact because snap_bus_gain_if_close puts a finished glide right on its target.
  if (direct && current_l == target_l && current_r == target_r) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      dst_l[i] += src_l[i] * current_l;
      dst_r[i] += src_r[i] * current_r;
    }
    return;
  }
  float cl = current_l;
  float cr = current_r;
  const std::size_t d = direct ? 0 : std::min(ring.delay, n - 1);
  std::size_t w = ring.write;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float l = src_l[i];
    float rv = src_r[i];
    if (!direct) {
      const std::size_t r = (n + w - d) & (n - 1);
      l = ring.left[r];
      rv = ring.right[r];
      // The ring stores the source before any gain, so a level change acts at once on the delayed
      // sound instead of arriving one delay late.
      ring.left[w] = src_l[i];
      ring.right[w] = src_r[i];
      w = (w + 1) & (n - 1);
    }
    // The gain moves before it is used: from 0 to 1 with coef 0.5 the first two frames get 0.5 and
    // 0.75.
    cl += (target_l - cl) * coef;
    cr += (target_r - cr) * coef;
    dst_l[i] += l * cl;
    dst_r[i] += rv * cr;
  }
  if (!direct) ring.write = w;
  snap_bus_gain_if_close(cl, target_l);
  snap_bus_gain_if_close(cr, target_r);
  current_l = cl;
  current_r = cr;
}

// Copies the post buffers as they stand, so the source row must already have been processed for
// this block when its listener's level is fed.
void feed_sidechains_rt(MixerTopology& m, std::uint16_t level, std::uint32_t frames) noexcept {
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    if (m.levels[r] != level) continue;
    TrackStrip& s = m.rows[r];
    const std::size_t src = s.sidechain_row;
    // A row cannot feed its own sidechain, and a row index out of range counts as no sidechain.
    // The flag is rewritten each time, so a source that has gone does not leave the old buffers
    // marked as present.
    if (s.has_sidechain && src < m.rows.size() && src != r) {
      std::copy_n(m.rows[src].post_l.data(), frames, s.sc_l.data());
      std::copy_n(m.rows[src].post_r.data(), frames, s.sc_r.data());
      s.sidechain_present = true;
    } else {
      s.sidechain_present = false;
    }
  }
}

// Adds this level's rows in index order; within a row come pre-fader sends, post-fader sends,
// instrument routes and the main output. plan_level_sum_rt collects in the same order, so a change
// here has to be made there too.
void sum_level_rt(MixerTopology& m, std::uint16_t level, std::uint32_t frames, float coef) noexcept {
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    if (m.levels[r] != level) continue;
    TrackStrip& s = m.rows[r];
    for (int pass = 0; pass < 2; ++pass) {
      const bool pre = pass == 0;  // pre-fader sends first, then post-fader
      for (SendRecord& send : s.sends) {
        // A target at or past the row count means the send goes nowhere; it is skipped, and its
        // ring and gains stay as they were.
        if (send.pre_fader != pre || send.target >= m.rows.size()) continue;
        TrackStrip& t = m.rows[send.target];
        const SendGains g = send_gains(send.level, send.pan);
        const float* src_l = pre ? s.in_l.data() : s.post_l.data();
        const float* src_r = pre ? s.in_r.data() : s.post_r.data();
        sum_into_bus_with_gain_rt(send.ring, src_l, src_r, t.in_l.data(), t.in_r.data(), frames,
                                  send.current_left, send.current_right, g.left, g.right, coef);
      }
    }
    if (s.instrument) {
      for (MultiOutRoute& route : s.routes) {
        // Routes may only lead to a later row.
        if (route.target <= r || route.target >= m.rows.size()) continue;
        const auto aux = s.instrument->aux_output(route.port, frames);
        // The instrument may have nothing on this port for the block. The route's ring is then
        // left untouched, and no silence is written into it.
        if (!aux || aux->left == nullptr || aux->right == nullptr) continue;
        TrackStrip& t = m.rows[route.target];
        sum_into_bus_rt(route.ring, aux->left, aux->right, t.in_l.data(), t.in_r.data(), frames);
      }
    }
    if (s.output_target < m.rows.size()) {
      TrackStrip& t = m.rows[s.output_target];
      sum_into_bus_rt(s.output_ring, s.post_l.data(), s.post_r.data(), t.in_l.data(), t.in_r.data(), frames);
    }
  }
}

namespace {

bool direct_ring(const DelayRing& ring) noexcept { return ring.delay == 0 || ring.left.empty(); }

// True when adding the contribution this block changes nothing but the
// target: the plain additions sum_into_bus_rt and sum_into_bus_with_gain_rt
// make without a ring or a moving gain.
bool stateless(const MixerTopology& m, const SumContribution& c) noexcept {
  const TrackStrip& s = m.rows[c.source];
  // An output has no gain of its own, so its ring alone decides.
  if (c.kind == SumKind::Output) return direct_ring(s.output_ring);
  const SendRecord& send = s.sends[c.index];
  const SendGains g = send_gains(send.level, send.pan);
  return direct_ring(send.ring) && send.current_left == g.left && send.current_right == g.right;
}

// Does the same sum as sum_level_rt for one contribution over the whole block, moving its ring and
// gains forward. It must therefore run exactly once per block for each contribution.
void add_whole_rt(MixerTopology& m, const SumContribution& c, std::uint32_t frames, float coef) noexcept {
  TrackStrip& s = m.rows[c.source];
  TrackStrip& t = m.rows[c.target];
  if (c.kind == SumKind::Output) {
    sum_into_bus_rt(s.output_ring, s.post_l.data(), s.post_r.data(), t.in_l.data(), t.in_r.data(), frames);
    return;
  }
  SendRecord& send = s.sends[c.index];
  const bool pre = c.kind == SumKind::PreSend;
  const SendGains g = send_gains(send.level, send.pan);
  sum_into_bus_with_gain_rt(send.ring, pre ? s.in_l.data() : s.post_l.data(), pre ? s.in_r.data() : s.post_r.data(),
                            t.in_l.data(), t.in_r.data(), frames, send.current_left, send.current_right, g.left,
                            g.right, coef);
}

// One contribution of a frame-range item: its source buffers and gains (1
// for a main output: x * 1 is x, so the sum is the plain addition's).
struct RangeSource {
  const float* left;
  const float* right;
  float gain_left;
  float gain_right;
};

// Contributions taken at once; their pointers live on the stack.
constexpr std::size_t kRangeBatch = 64;

// Takes the current gains without moving them. That is right only for contributions stateless()
// accepted, where the current gains already equal the targets.
RangeSource range_source(const MixerTopology& m, const SumContribution& c) noexcept {
  const TrackStrip& s = m.rows[c.source];
  if (c.kind == SumKind::Output) return {s.post_l.data(), s.post_r.data(), 1.0F, 1.0F};
  const SendRecord& send = s.sends[c.index];
  const bool pre = c.kind == SumKind::PreSend;
  return {pre ? s.in_l.data() : s.post_l.data(), pre ? s.in_r.data() : s.post_r.data(), send.current_left,
          send.current_right};
}

// Adds a batch of contributions into frames [first, end) of the target, 16
// frames at a time with the target's values held in registers across the
// whole batch: each frame still receives the contributions one after the
// other in their serial order, so the sums are those of the one-by-one
// loop bit for bit, but the target is loaded and stored once per batch and
// the sources' cache lines (written by other cores) are all requested at
// once instead of one stream after another.
template <bool Gain>
void add_batch_rt(const RangeSource* src, std::size_t n, float* dst_l, float* dst_r, std::uint32_t first,
                  std::uint32_t end) noexcept {
  std::uint32_t f = first;
#if defined(__SSE2__)
  // Loads and stores are the unaligned kind, so a range may start at any frame. What is left after
  // the last full 16 goes to the scalar loop below.
  for (; f + 16 <= end; f += 16) {
    __m128 l0 = _mm_loadu_ps(dst_l + f), l1 = _mm_loadu_ps(dst_l + f + 4);
    __m128 l2 = _mm_loadu_ps(dst_l + f + 8), l3 = _mm_loadu_ps(dst_l + f + 12);
    __m128 r0 = _mm_loadu_ps(dst_r + f), r1 = _mm_loadu_ps(dst_r + f + 4);
    __m128 r2 = _mm_loadu_ps(dst_r + f + 8), r3 = _mm_loadu_ps(dst_r + f + 12);
    for (std::size_t k = 0; k < n; ++k) {
      const float* sl = src[k].left + f;
      const float* sr = src[k].right + f;
      if constexpr (Gain) {
        const __m128 gl = _mm_set1_ps(src[k].gain_left);
        const __m128 gr = _mm_set1_ps(src[k].gain_right);
        l0 = _mm_add_ps(l0, _mm_mul_ps(_mm_loadu_ps(sl), gl));
        l1 = _mm_add_ps(l1, _mm_mul_ps(_mm_loadu_ps(sl + 4), gl));
        l2 = _mm_add_ps(l2, _mm_mul_ps(_mm_loadu_ps(sl + 8), gl));
        l3 = _mm_add_ps(l3, _mm_mul_ps(_mm_loadu_ps(sl + 12), gl));
        r0 = _mm_add_ps(r0, _mm_mul_ps(_mm_loadu_ps(sr), gr));
        r1 = _mm_add_ps(r1, _mm_mul_ps(_mm_loadu_ps(sr + 4), gr));
        r2 = _mm_add_ps(r2, _mm_mul_ps(_mm_loadu_ps(sr + 8), gr));
        r3 = _mm_add_ps(r3, _mm_mul_ps(_mm_loadu_ps(sr + 12), gr));
      } else {
        l0 = _mm_add_ps(l0, _mm_loadu_ps(sl));
        l1 = _mm_add_ps(l1, _mm_loadu_ps(sl + 4));
        l2 = _mm_add_ps(l2, _mm_loadu_ps(sl + 8));
        l3 = _mm_add_ps(l3, _mm_loadu_ps(sl + 12));
        r0 = _mm_add_ps(r0, _mm_loadu_ps(sr));
        r1 = _mm_add_ps(r1, _mm_loadu_ps(sr + 4));
        r2 = _mm_add_ps(r2, _mm_loadu_ps(sr + 8));
        r3 = _mm_add_ps(r3, _mm_loadu_ps(sr + 12));
      }
    }
    _mm_storeu_ps(dst_l + f, l0);
    _mm_storeu_ps(dst_l + f + 4, l1);
    _mm_storeu_ps(dst_l + f + 8, l2);
    _mm_storeu_ps(dst_l + f + 12, l3);
    _mm_storeu_ps(dst_r + f, r0);
    _mm_storeu_ps(dst_r + f + 4, r1);
    _mm_storeu_ps(dst_r + f + 8, r2);
    _mm_storeu_ps(dst_r + f + 12, r3);
  }
#endif
  for (; f < end; ++f) {
    float l = dst_l[f];
    float r = dst_r[f];
    for (std::size_t k = 0; k < n; ++k) {
      if constexpr (Gain) {
        l += src[k].left[f] * src[k].gain_left;
        r += src[k].right[f] * src[k].gain_right;
      } else {
        l += src[k].left[f];
        r += src[k].right[f];
      }
    }
    dst_l[f] = l;
    dst_r[f] = r;
  }
}

// Contributions [begin, end) of `grouped`, all into one target, over frames
// [first, end_frame).
void add_ranges_rt(MixerTopology& m, const SumContribution* grouped, std::uint32_t begin, std::uint32_t end,
                   std::uint32_t first, std::uint32_t end_frame) noexcept {
  // The target is taken from the first contribution, so an empty range has none to look up.
  if (begin == end) return;
  TrackStrip& t = m.rows[grouped[begin].target];
  std::array<RangeSource, kRangeBatch> batch;
  for (std::uint32_t k = begin; k < end;) {
    // 150 contributions go in batches of 64, 64 and 22, in order, so each frame still gets them in
    // serial order.
    const std::size_t n = std::min<std::size_t>(kRangeBatch, end - k);
    bool gain = false;
    for (std::size_t j = 0; j < n; ++j) {
      batch[j] = range_source(m, grouped[k + j]);
      // One send is enough to put the whole batch on the gain path, where outputs are multiplied
      // by 1. Only a batch made up of outputs skips the multiplications.
      gain = gain || grouped[k + j].kind != SumKind::Output;
    }
    if (gain) {
      add_batch_rt<true>(batch.data(), n, t.in_l.data(), t.in_r.data(), first, end_frame);
    } else {
      add_batch_rt<false>(batch.data(), n, t.in_l.data(), t.in_r.data(), first, end_frame);
    }
    k += static_cast<std::uint32_t>(n);
  }
}

}  // namespace

// Returns false when the scratch space is too small or an instrument route is in play. The scratch
// may then be half filled, so its items must not be run. True with no items means the level has
// nothing to add.
bool plan_level_sum_rt(MixerTopology& m, std::uint16_t level, std::uint32_t frames, std::size_t threads) noexcept {
  LevelSumScratch& sc = m.sum_scratch;
  sc.collected.clear();
  sc.items.clear();
  const std::size_t rows = m.rows.size();
  if (sc.target_count.size() < rows || rows > UINT32_MAX) return false;
  auto collect = [&](SumContribution c) {
    // Refuses at full capacity instead of letting push_back allocate on the audio thread.
    if (sc.collected.size() == sc.collected.capacity()) return false;
    sc.collected.push_back(c);
    return true;
  };
  // The contributions in the order sum_level_rt adds them.
  for (std::size_t r = 0; r < rows; ++r) {
    if (m.levels[r] != level) continue;
    const TrackStrip& s = m.rows[r];
    if (s.instrument) {
      for (const MultiOutRoute& route : s.routes) {
        // Instrument routes have no SumKind among those collected here, so a level with a live one
        // is not planned at all.
        if (route.target > r && route.target < rows) return false;
      }
    }
    for (int pass = 0; pass < 2; ++pass) {
      const bool pre = pass == 0;
      for (std::size_t k = 0; k < s.sends.size(); ++k) {
        const SendRecord& send = s.sends[k];
        if (send.pre_fader != pre || send.target >= rows) continue;
        if (!collect({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(send.target),
                      static_cast<std::uint32_t>(k), pre ? SumKind::PreSend : SumKind::PostSend})) {
          return false;
        }
      }
    }
    if (s.output_target < rows &&
        !collect({static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(s.output_target), 0, SumKind::Output})) {
      return false;
    }
  }
  const std::size_t n = sc.collected.size();
  if (n == 0) return true;
  if (sc.grouped.capacity() < n) return false;

  // Stable counting sort by target: each target's contributions keep their
  // serial order.
  std::fill_n(sc.target_count.begin(), rows, 0U);
  for (const SumContribution& c : sc.collected) ++sc.target_count[c.target];
  std::uint32_t at = 0;
  for (std::size_t t = 0; t < rows; ++t) {
    // Turns counts into start positions. Contributions to targets 2, 5, 2 give counts of 2 and 1
    // and starts of 0 and 2; the placing loop then moves these on to the ends 2 and 3.
    const std::uint32_t count = sc.target_count[t];
    sc.target_count[t] = at;
    at += count;
  }
  sc.grouped.resize(n);  // within the reserved capacity
  for (const SumContribution& c : sc.collected) sc.grouped[sc.target_count[c.target]++] = c;
  // target_count[t] is now the end of target t's group.

  // Frame ranges of about a quarter of one thread's share of the work each
  // (small items even out between threads), at least 32 frames and a
  // multiple of 16 long; one thread cuts nothing.
  const std::size_t share = threads <= 1 ? n : std::max<std::size_t>(1, n / (4 * threads));
  std::uint32_t begin = 0;
  for (std::size_t t = 0; t < rows; ++t) {
    const std::uint32_t end = sc.target_count[t];
    if (end == begin) continue;
    // Below 64 frames there is no room for two ranges of 32. A single contribution with a ring or
    // a moving gain also keeps its whole group in one piece, since that state has to advance frame
    // by frame.
    bool split = frames >= 64;
    for (std::uint32_t k = begin; k < end && split; ++k) split = stateless(m, sc.grouped[k]);
    std::size_t chunks = 1;
    if (split) {
      // Rounded up: a group of 10 with a share of 4 asks for 3 chunks.
      const std::size_t by_work = ((end - begin) + share - 1) / share;
      chunks = std::clamp<std::size_t>(by_work, 1, std::min<std::size_t>(kMaxSumChunks, frames / 32));
    }
    // Checked against the chunk count, which the loop below cannot exceed because its step is
    // rounded up.
    if (sc.items.capacity() - sc.items.size() < chunks) return false;
    if (chunks == 1) {
      // `whole` is set only for a group that could not be split. A splittable group that fits one
      // chunk still takes the cheaper batched path.
      sc.items.push_back({begin, end, 0, frames, !split});
    } else {
      // 256 frames in 3 chunks give 86, rounded up to 96: the ranges are 0-96, 96-192 and 192-256.
      // Ranges of one group never overlap, so no two items write the same frame of a target.
      const std::uint32_t step = ((frames + static_cast<std::uint32_t>(chunks) - 1) / static_cast<std::uint32_t>(chunks) + 15U) & ~15U;
      for (std::uint32_t f = 0; f < frames; f += step) sc.items.push_back({begin, end, f, std::min(frames, f + step), false});
    }
    begin = end;
  }
  return true;
}

// Needs the groups of a successful plan, and [begin, end) must lie inside one target's group, as
// everything is added to the first contribution's target. Rings and gain glides are not advanced
// here.
void add_level_sum_range_rt(MixerTopology& m, std::uint32_t begin, std::uint32_t end, std::uint32_t first_frame,
                            std::uint32_t end_frame) noexcept {
  add_ranges_rt(m, m.sum_scratch.grouped.data(), begin, end, first_frame, end_frame);
}

void run_level_sum_item_rt(MixerTopology& m, std::size_t item, std::uint32_t frames, float coef) noexcept {
  LevelSumScratch& sc = m.sum_scratch;
  // An index past the planned items does nothing.
  if (item >= sc.items.size()) return;
  const SumItem it = sc.items[item];
  if (!it.whole) {
    add_ranges_rt(m, sc.grouped.data(), it.begin, it.end, it.first_frame, it.end_frame);
    return;
  }
  // One after the other in group order, because these contributions may move their rings and
  // gains.
  for (std::uint32_t k = it.begin; k < it.end; ++k) add_whole_rt(m, sc.grouped[k], frames, coef);
}

// Rebuilds the listen and cue buses from silence. Each row's gains glide from the value the last
// block left, so switching a listen or cue send fades it and does not click.
void build_listen_and_cue_rt(MixerTopology& m, std::uint32_t frames, float coef) noexcept {
  std::fill_n(m.listen_l.data(), frames, 0.0F);
  std::fill_n(m.listen_r.data(), frames, 0.0F);
  for (TrackStrip& s : m.rows) {
    const float target = s.listen ? 1.0F : 0.0F;
    // A row that is off is skipped only after its fade has run out; until then it keeps adding
    // while the gain falls.
    if (target == 0.0F && s.current_listen <= 0.0000001F) {
      s.current_listen = 0.0F;
      continue;
    }
    float c = s.current_listen;
    for (std::uint32_t i = 0; i < frames; ++i) {
      c += (target - c) * coef;
      // Listening takes the row's input buffer, so it does not use the post-fader signal.
      m.listen_l[i] += s.in_l[i] * c;
      m.listen_r[i] += s.in_r[i] * c;
    }
    s.current_listen = c;
  }
  for (std::size_t k = 0; k < kCueBuses; ++k) {
    std::fill_n(m.cue_l[k].data(), frames, 0.0F);
    std::fill_n(m.cue_r[k].data(), frames, 0.0F);
  }
  DelayRing no_ring;  // cue sends have no delay ring
  for (TrackStrip& s : m.rows) {
    for (std::size_t k = 0; k < kCueBuses; ++k) {
      // A slot past the send count gets a default CueSend and is not skipped, so the gain a
      // removed send left behind can still glide from where it was.
      const CueSend cue = k < s.cue_send_count ? s.cue_sends[k] : CueSend{};
      const SendGains g = send_gains(cue.level, cue.pan);
      // Left and right gains lie in pairs, cue bus 1 using entries 2 and 3. As references they are
      // updated in place by the sum below.
      float& cl = s.cue_current[2 * k];
      float& cr = s.cue_current[2 * k + 1];
      if (g.left == 0.0F && g.right == 0.0F && cl <= 0.0000001F && cr <= 0.0000001F) {
        cl = 0.0F;
        cr = 0.0F;
        continue;
      }
      const float* src_l = cue.pre_fader ? s.in_l.data() : s.post_l.data();
      const float* src_r = cue.pre_fader ? s.in_r.data() : s.post_r.data();
      sum_into_bus_with_gain_rt(no_ring, src_l, src_r, m.cue_l[k].data(), m.cue_r[k].data(), frames, cl, cr,
                                g.left, g.right, coef);
    }
  }
}

// Gives each path the delay it lacks against the widest one. Rows A (own latency 100) and B (0)
// feed a bus with 50: the paths are 150 and 50, the widest is 150, so B's input is aligned by 100
// and A's by 0. Returns true only when the delays were derived again.
bool derive_delay_compensation_rt(MixerTopology& m, float sample_rate, std::uint32_t frames) noexcept {
  // The block size belongs to this check because a guarded instrument's latency below includes it.
  if (!m.dc_dirty && m.dc_sample_rate == sample_rate && m.dc_frames == frames) return false;
  const std::size_t rows = m.rows.size();
  auto path_of = [&](std::size_t t) { return t < rows ? m.path_latency[t] : 0U; };

  // Runs from the last row to the first, since a row's path needs the finished paths of its
  // targets. This relies on targets lying at higher indexes than their sources.
  for (std::size_t r = rows; r-- > 0;) {
    const TrackStrip& s = m.rows[r];
    std::uint32_t own = 0;
    if (!s.chains.empty() && s.chains.front()) {
      // Without an insert layout the chain's limiter runs after its kinds.
      own = sat_add(own, fx_chain_latency_samples(*s.chains.front(), !s.layout));
    }
    for (const InsertSlot& slot : s.inserts) {
      if (!slot.bypassed && slot.instance) own = sat_add(own, slot.instance->latency_samples());
    }
    if (s.instrument) {
      own = sat_add(own, s.instrument->latency_samples());
    } else if (s.guard_state != GuardState::None) {
      // With no instrument in place but a guard active, its noted latency plus one block is
      // counted.
      own = sat_add(own, static_cast<std::uint64_t>(s.guarded_latency) + frames);
    }
    // The slowest way out decides the row's path; a target outside the rows adds 0.
    std::uint32_t downstream = path_of(s.output_target);
    for (const SendRecord& send : s.sends) downstream = std::max(downstream, path_of(send.target));
    for (const MultiOutRoute& route : s.routes) downstream = std::max(downstream, path_of(route.target));
    m.own_latency[r] = own;
    m.path_latency[r] = sat_add(own, downstream);
  }

  std::uint32_t widest = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    // Buses are left out because their latency is already part of the paths through them.
    // Monitored inputs are left out so that they neither wait for other rows nor make them wait.
    if (!m.rows[r].bus && !m.rows[r].input_monitored) widest = std::max(widest, m.path_latency[r]);
  }
  auto alignment_of = [&](std::size_t t) -> std::uint32_t {
    if (t >= rows || m.rows[t].bus || m.rows[t].input_monitored) return 0;
    return sat_sub(widest, m.path_latency[t]);
  };

  std::uint32_t requested = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    TrackStrip& s = m.rows[r];
    const bool monitored = s.input_monitored;
    // What lies behind this row on its slowest way out. Each faster way is delayed by the
    // difference: with 50 behind the row, a send whose target path is 20 waits 30.
    const std::uint32_t d = sat_sub(m.path_latency[r], m.own_latency[r]);
    const std::uint32_t align = alignment_of(r);
    // Records the wish before any ring limit is applied, so largest_requested can exceed the delay
    // really set.
    requested = std::max(requested, align);
    const std::size_t new_align =
        s.input_ring.left.empty() ? 0 : std::min<std::size_t>(align, kMaxRingDelay);
    if (new_align != s.alignment_delay) {
      // The input ring is read at time offset plus alignment, so the old and new sums of both
      // decide how much history to clear.
      clear_ring_tail(s.input_ring, s.time_offset_samples + s.alignment_delay, s.time_offset_samples + new_align);
      s.alignment_delay = new_align;
    }
    // An output that leaves the rows has no further path to subtract and waits the full d. A
    // monitored row is not delayed.
    const std::uint32_t out = monitored ? 0 : (s.output_target < rows ? sat_sub(d, path_of(s.output_target)) : d);
    requested = std::max(requested, out);
    set_ring_delay(s.output_ring, out);
    for (SendRecord& send : s.sends) {
      const std::uint32_t v = monitored ? 0 : (send.target < rows ? sat_sub(d, path_of(send.target)) : d);
      requested = std::max(requested, v);
      set_ring_delay(send.ring, v);
    }
    for (MultiOutRoute& route : s.routes) {
      std::uint32_t v = 0;
      if (route.target < rows && !monitored) {
        // A target that is aligned at its own input gets 0 here, as that alignment already makes
        // up the gap. A bus target has no such alignment, so the route carries the whole
        // difference to the widest path.
        v = sat_sub(sat_sub(widest, path_of(route.target)), alignment_of(route.target));
      }
      requested = std::max(requested, v);
      set_ring_delay(route.ring, v);
    }
  }
  m.widest_path = widest;
  m.largest_requested = requested;
  // Cleared only now, together with the new key values, so the next call with the same rate and
  // block size returns early.
  m.dc_dirty = false;
  m.dc_sample_rate = sample_rate;
  m.dc_frames = frames;
  return true;
}

}  // namespace kv::audio
