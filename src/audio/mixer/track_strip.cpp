#include "audio/mixer/track_strip.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_rest.hpp"
#include "audio/mixer/held_fader_meters.hpp"
#include "audio/mixer/strip_batch.hpp"
#include "audio/taps/viz_tap.hpp"
#include "dsp/loudness/loudness_pair.hpp"
#include "dsp/silence.hpp"
#include "plugins/plugin_call_runner.hpp"

namespace kv::audio {

namespace {

using Clock = std::chrono::steady_clock;

// How long a render waits for a look-ahead instrument's block before the
// block goes without it (and the render reports the underrun).
constexpr std::chrono::seconds kRenderGuardWait{2};

void snap_if_close(float& current, float target) noexcept {
  if (std::fabs(current - target) < std::max(std::fabs(target) * 0.0001F, 0.0000001F)) current = target;
}

// Peak ignores NaN samples; RMS over the block's frames. A silent block
// measures +0 everywhere, as the loop would.
void measure(const float* l, const float* r, std::uint32_t n, float& peak_l, float& peak_r, float& rms_l,
             float& rms_r) noexcept {
  if (dsp::all_plus_zero(l, n) && dsp::all_plus_zero(r, n)) {
    peak_l = peak_r = rms_l = rms_r = 0.0F;
    return;
  }
  float pl = 0.0F, pr = 0.0F, sl = 0.0F, sr = 0.0F;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float a = std::fabs(l[i]);
    const float b = std::fabs(r[i]);
    if (a > pl) pl = a;
    if (b > pr) pr = b;
    sl += l[i] * l[i];
    sr += r[i] * r[i];
  }
  peak_l = pl;
  peak_r = pr;
  const float frames = static_cast<float>(n);
  rms_l = n == 0 ? 0.0F : std::sqrt(sl / frames);
  rms_r = n == 0 ? 0.0F : std::sqrt(sr / frames);
}

void sort_events(TrackStrip& s) noexcept {
  // Stable insertion sort by frame offset: equal offsets keep queue order.
  for (std::size_t i = 1; i < s.midi.count; ++i) {
    const plugins::PluginMidiEvent e = s.midi.events[i];
    std::size_t j = i;
    while (j > 0 && s.midi.events[j - 1].frame_offset > e.frame_offset) {
      s.midi.events[j] = s.midi.events[j - 1];
      --j;
    }
    s.midi.events[j] = e;
  }
}

void run_instrument(TrackStrip& s, const StripBlock& b, double budget_secs) noexcept {
  if (s.guard_state != GuardState::None) {
    run_guarded_instrument_rt(s, b);
    return;
  }
  if (!s.instrument || s.instrument->hung()) return;
  if (b.transport) s.instrument->set_transport(*b.transport);
  const auto start = Clock::now();
  s.instrument->process(s.in_l.data(), s.in_r.data(), b.frames, s.midi.events.data(), s.midi.count);
  if (s.instrument->hung()) {
    // Cut off by its deadline: it added nothing and is never called again.
    ++s.auto_bypass_count;
    return;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (budget_secs > 0.0 && elapsed > budget_secs) {
    if (s.instrument_overruns < UINT32_MAX) ++s.instrument_overruns;
    const double pct = std::clamp(elapsed / budget_secs * 100.0, 0.0, 4294967295.0);
    s.instrument_worst_pct = std::max(s.instrument_worst_pct, static_cast<std::uint32_t>(pct));
  }
}

void input_delay(TrackStrip& s, std::uint32_t frames) noexcept {
  const std::size_t n = s.input_ring.left.size();
  const std::uint64_t d64 = s.time_offset_samples + s.alignment_delay;
  if (d64 == 0 || n == 0) return;
  const std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(d64, n - 1));
  std::size_t w = s.input_ring.write;
  float* rl = s.input_ring.left.data();
  float* rr = s.input_ring.right.data();
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::size_t r = (w + n - d) & (n - 1);
    const float l = rl[r];
    const float rv = rr[r];
    rl[w] = s.in_l[i];
    rr[w] = s.in_r[i];
    s.in_l[i] = l;
    s.in_r[i] = rv;
    w = (w + 1) & (n - 1);
  }
  s.input_ring.write = w;
}

void trim_stage(TrackStrip& s, std::uint32_t frames, float coef) noexcept {
  float* l = s.in_l.data();
  float* r = s.in_r.data();
  if (s.current_trim != s.trim || std::isnan(s.current_trim) || std::isnan(s.trim)) {
    float c = std::isnan(s.current_trim) ? (std::isnan(s.trim) ? 1.0F : s.trim) : s.current_trim;
    const float t = std::isnan(s.trim) ? 1.0F : s.trim;
    for (std::uint32_t i = 0; i < frames; ++i) {
      c += (t - c) * coef;
      l[i] *= c;
      r[i] *= c;
    }
    snap_if_close(c, t);
    s.current_trim = c;
  } else if (s.current_trim != 1.0F) {
    const float c = s.current_trim;
    for (std::uint32_t i = 0; i < frames; ++i) {
      l[i] *= c;
      r[i] *= c;
    }
  }
}

// The viz tap's side `side` hears the strip's input buffers when its bit
// is in the tap's FFT side mask.
void feed_viz_side_rt(TrackStrip& s, std::uint8_t side, std::uint32_t frames, float rate) noexcept {
  if (!s.viz_tap || (s.viz_tap->fft_side_mask.load(std::memory_order_relaxed) & side) == 0) return;
  feed_viz_tap_rt(*s.viz_tap, side, std::span<const float>(s.in_l.data(), frames),
                  std::span<const float>(s.in_r.data(), frames), rate);
}

void post_meters(TrackStrip& s, std::uint32_t frames) noexcept {
  measure(s.post_l.data(), s.post_r.data(), frames, s.meters.post_peak_l, s.meters.post_peak_r,
          s.meters.post_rms_l, s.meters.post_rms_r);
}

// Pre-fader meters, then the fader with pan, phase and mute/solo; with
// `post_meters_too` the post-fader meters as well. A held fader with both
// meters is left to the caller when it passes `held` (nothing after this
// stage in the strip reads the post-fader buffers or the meters): `held`
// gets the strip and its gains.
void fader_stage(TrackStrip& s, const StripBlock& b, bool post_meters_too = false,
                 HeldFaderRun* held = nullptr) noexcept {
  dsp::GainRampValues target = pan_gains(s.pan);
  target.gain = fader_gain_target(s, b.any_solo);
  float gl = 0.0F, gr = 0.0F;
  if (post_meters_too && dsp::gain_pan_ramp_held(s.current, target, gl, gr)) {
    feed_viz_side_rt(s, kVizSideB, b.frames, b.sample_rate);
    if (held != nullptr) {
      *held = HeldFaderRun{&s, gl, gr};
      return;
    }
    held_fader_and_meters_rt(s, b.frames, gl, gr);
    return;
  }
  measure(s.in_l.data(), s.in_r.data(), b.frames, s.meters.peak_l, s.meters.peak_r, s.meters.rms_l,
          s.meters.rms_r);
  feed_viz_side_rt(s, kVizSideB, b.frames, b.sample_rate);
  const std::span<const float> in_l(s.in_l.data(), b.frames);
  const std::span<const float> in_r(s.in_r.data(), b.frames);
  const std::span<float> out_l(s.post_l.data(), b.frames);
  const std::span<float> out_r(s.post_r.data(), b.frames);
  dsp::apply_gain_pan_ramp(b.frames, in_l, in_r, out_l, out_r, s.current, target, b.coef);
  if (post_meters_too) post_meters(s, b.frames);
}

struct StripRun {
  TrackStrip& s;
  std::uint32_t frames;
  double budget;
  HeldFaderRun* held = nullptr;  // where a held fader with both meters is left, if anywhere
  FxChain* chain = nullptr;  // a chain with its record, prepared for this block
  FxBlockContext context{};
  float sample_rate = 48000.0F;
  // The layout entry after which the chain limiter runs: the last group of
  // kinds, so the limiter stays at the end of the chain wherever the layout
  // puts it. None: the layout holds no group.
  std::size_t limiter_entry = std::numeric_limits<std::size_t>::max();
};

std::size_t last_group_entry(const InsertLayout& layout) noexcept {
  for (std::size_t e = layout.entries.size(); e-- > 0;) {
    if (layout.entries[e].kind == InsertLayoutEntry::Kind::EffectGroup) return e;
  }
  return std::numeric_limits<std::size_t>::max();
}

// The strip's chain when it has a record to run with (and owes no rest of
// a render's set-up).
FxChain* ready_chain(TrackStrip& s) noexcept {
  if (s.chains.empty() || !s.chains.front()) return nullptr;
  FxChain* c = s.chains.front().get();
  return c->ready && c->params && !fx_chain_silenced(*c) ? c : nullptr;
}

// The active kinds at positions [from, to) of an order (the layout's, whose
// groups name positions in it, or the chain's own) on a pair of buffers,
// with the strip's side-chain input as key when one is present.
void run_chain_segment(StripRun& r, std::span<const std::uint8_t> order, std::size_t from, std::size_t to,
                       float* l, float* rr) noexcept {
  FxChain& c = *r.chain;
  const std::span<float> left(l, r.frames);
  const std::span<float> right(rr, r.frames);
  const bool sc = r.s.sidechain_present;
  const std::span<const float> sc_l(r.s.sc_l.data(), std::min<std::size_t>(r.s.sc_l.size(), r.frames));
  const std::span<const float> sc_r(r.s.sc_r.data(), std::min<std::size_t>(r.s.sc_r.size(), r.frames));
  for (std::size_t pos = from; pos < std::min(to, order.size()); ++pos) {
    if (order[pos] >= kFxKinds || c.active[order[pos]] == 0) continue;
    const auto k = static_cast<core::FxKind>(order[pos]);
    fx_dispatch_block(c, k, left, right, sc_l, sc_r, sc, *c.params, r.context, r.sample_rate);
  }
}

// Layout entries [from, to) on a pair of buffers.
void run_entries(StripRun& r, const InsertLayout& layout, std::size_t from, std::size_t to, float* l,
                 float* rr) noexcept {
  for (std::size_t e = from; e < to; ++e) {
    const InsertLayoutEntry& entry = layout.entries[e];
    if (entry.kind == InsertLayoutEntry::Kind::EffectGroup) {
      if (r.chain == nullptr) continue;
      run_chain_segment(r, layout.chain_order, entry.a, std::size_t{entry.a} + entry.b, l, rr);
      if (e == r.limiter_entry) run_fx_limiter(*r.chain, std::span<float>(l, r.frames), std::span<float>(rr, r.frames));
      continue;
    }
    if (entry.a >= kLayoutSlots) continue;
    const std::int32_t row = layout.slot_rows[entry.a];
    if (row < 0 || static_cast<std::size_t>(row) >= r.s.inserts.size()) continue;
    const InsertRun run{layout.slot_mix[entry.a], layout.slot_mode[entry.a], r.s.dry_l.data(), r.s.dry_r.data()};
    process_insert_slot_rt(r.s.inserts[static_cast<std::size_t>(row)], l, rr, r.frames, run, r.budget,
                           r.s.auto_bypass_count);
  }
}

// Inserts the layout does not place, in list order, plain.
void run_unplaced(StripRun& r, const InsertLayout* layout, float* l, float* rr) noexcept {
  for (std::size_t i = 0; i < r.s.inserts.size(); ++i) {
    if (layout != nullptr &&
        std::find(layout->slot_rows.begin(), layout->slot_rows.end(), static_cast<std::int32_t>(i)) !=
            layout->slot_rows.end()) {
      continue;
    }
    process_insert_slot_rt(r.s.inserts[i], l, rr, r.frames, InsertRun{}, r.budget, r.s.auto_bypass_count);
  }
}

void inserts_and_fader_with(StripRun& r, const StripBlock& b, InsertLayout* layout) noexcept;

void inserts_and_fader(TrackStrip& s, const StripBlock& b, double budget, HeldFaderRun* held) noexcept {
  StripRun r{s, b.frames, budget, held};
  r.sample_rate = b.sample_rate;
  r.chain = ready_chain(s);
  // A chain that owes a render's rest, or is held until the render's first
  // frame, is silent, not passed over: passing the input on dry would skip
  // a gain cut or a limiter of the chain along with its colour.
  if (!s.chains.empty() && s.chains.front() && fx_chain_silenced(*s.chains.front())) {
    std::fill_n(s.in_l.data(), b.frames, 0.0F);
    std::fill_n(s.in_r.data(), b.frames, 0.0F);
  }
  if (r.chain != nullptr && b.frames > 0) {
    if (b.transport != nullptr) {
      r.chain->song_position = b.transport->position_beats;
      r.chain->tempo = b.transport->tempo;
      r.chain->playing = b.transport->playing != 0;
    }
    prepare_fx_chain(r.context, *r.chain, *r.chain->params, b.sample_rate);
    run_mono_bass(*r.chain, std::span<float>(s.in_l.data(), b.frames), std::span<float>(s.in_r.data(), b.frames));
  } else {
    r.chain = nullptr;
  }
  InsertLayout* layout = s.layout.get();
  if (layout != nullptr && layout->resolve_pending) resolve_insert_layout(*layout, s.inserts);
  if (r.chain != nullptr && layout == nullptr) {
    std::array<std::uint8_t, kFxKinds> order{};
    for (std::size_t i = 0; i < kFxKinds; ++i) order[i] = static_cast<std::uint8_t>(r.chain->order[i]);
    run_chain_segment(r, order, 0, kFxKinds, s.in_l.data(), s.in_r.data());
    run_fx_limiter(*r.chain, std::span<float>(s.in_l.data(), b.frames), std::span<float>(s.in_r.data(), b.frames));
  }
  if (r.chain != nullptr && layout != nullptr) {
    r.limiter_entry = last_group_entry(*layout);
    // A layout of plug-ins only still ends the chain with its limiter, before
    // the fader.
    if (r.limiter_entry == std::numeric_limits<std::size_t>::max()) {
      run_fx_limiter(*r.chain, std::span<float>(s.in_l.data(), b.frames), std::span<float>(s.in_r.data(), b.frames));
    }
  }
  inserts_and_fader_with(r, b, layout);
  if (r.chain != nullptr) collect_fx_readouts(*r.chain, *r.chain->params);
}

void inserts_and_fader_with(StripRun& r, const StripBlock& b, InsertLayout* layout) noexcept {
  TrackStrip& s = r.s;
  if (layout == nullptr || layout->mode == InsertLayoutMode::AllBeforeFader) {
    if (layout != nullptr) run_entries(r, *layout, 0, layout->entries.size(), s.in_l.data(), s.in_r.data());
    run_unplaced(r, layout, s.in_l.data(), s.in_r.data());
    fader_stage(s, b, true, r.held);
    return;
  }
  const std::size_t n = layout->entries.size();
  const std::size_t split = std::min<std::size_t>(n, layout->fader_split);
  const std::size_t par = std::min<std::size_t>(n, layout->parallel_split);
  const std::size_t branch_b = std::max(split, par);
  run_entries(r, *layout, 0, split, s.in_l.data(), s.in_r.data());
  fader_stage(s, b);
  if (layout->mode == InsertLayoutMode::ParallelAfterFader) {
    std::copy_n(s.post_l.data(), b.frames, s.par_l.data());
    std::copy_n(s.post_r.data(), b.frames, s.par_r.data());
    if (layout->fader_split < par) run_entries(r, *layout, split, branch_b, s.post_l.data(), s.post_r.data());
    if (branch_b < n) run_entries(r, *layout, branch_b, n, s.par_l.data(), s.par_r.data());
    const float ga = layout->branch_a_gain;
    const float gb = layout->branch_b_gain;
    for (std::uint32_t i = 0; i < b.frames; ++i) {
      s.post_l[i] = s.par_l[i] * gb + s.post_l[i] * ga;
      s.post_r[i] = s.par_r[i] * gb + s.post_r[i] * ga;
    }
  } else if (layout->fader_split < n) {
    run_entries(r, *layout, split, n, s.post_l.data(), s.post_r.data());
  }
  run_unplaced(r, layout, s.post_l.data(), s.post_r.data());
  post_meters(s, b.frames);
}

}  // namespace

float strip_smoothing_coef(float sample_rate) noexcept {
  return 1.0F - std::exp(-1.0F / std::max(0.005F * sample_rate, 1.0F));
}

dsp::GainRampValues pan_gains(float pan) noexcept {
  const float p = std::isnan(pan) ? 0.0F : std::clamp(pan, -1.0F, 1.0F);
  dsp::GainRampValues g;
  g.left = p > 0.0F ? 1.0F - p : 1.0F;
  g.right = p < 0.0F ? 1.0F + p : 1.0F;
  return g;
}

float fader_gain_target(const TrackStrip& s, bool any_solo) noexcept {
  if (s.mute) return 0.0F;
  if (any_solo && !s.bus && !s.solo && !s.solo_safe) return 0.0F;
  // The fader is kept as sent, but a gain below 0 would play the track
  // inverted and boosted: the strip never goes below silence (nor does a
  // fader that is not a number).
  const float fader = s.fader > 0.0F ? s.fader : 0.0F;
  return s.phase_invert ? -fader : fader;
}

void run_guarded_instrument_rt(TrackStrip& s, const StripBlock& b) noexcept {
  const std::uint32_t frames = b.frames;
  bool played = false;
  if (s.guard_link) {
    LookaheadRequest request;
    request.event_count = std::min<std::size_t>(s.midi.count, plugins::kMaxPluginEvents);
    request.frames = frames;
    if (b.transport) request.transport = *b.transport;
    request.events = s.midi.events;
    request.resync = s.guard_resync ? 1 : 0;
    s.guard_resync = false;
    if (!s.guard_link->requests.try_send(std::move(request))) s.guard_resync = true;
    const auto take_results = [&] {
      for (;;) {
        auto got = s.guard_link->results.try_recv();
        if (!got) break;
        LookaheadBlockPtr block = std::move(*got);
        if (block && block->frames == frames && frames > 0) {
          std::copy_n(block->left.data(), frames, s.in_l.data());
          std::copy_n(block->right.data(), frames, s.in_r.data());
          s.hold_l = block->left[frames - 1];
          s.hold_r = block->right[frames - 1];
          s.fade = 0;
          played = true;
        }
        // The recycle channel has room for all 8 blocks of the instrument and
        // its receiver lives in the worker's entry, which outlives this link.
        (void)s.guard_link->recycle.try_send(std::move(block));
      }
    };
    take_results();
    if (!played && plugins::render_call_wait()) {
      // A render waits for the instrument's block rather than fading it
      // out: the render may run slower than real time, never differ.
      const auto until = Clock::now() + kRenderGuardWait;
      while (!played && Clock::now() < until) {
        // Sleeping, not yielding: the instrument's worker may have a lower
        // priority and need this processor.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        take_results();
      }
    }
  }
  if (played) return;
  if (s.guard_underruns < UINT32_MAX) ++s.guard_underruns;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float g = 1.0F - static_cast<float>(std::min<std::uint32_t>(s.fade + i, 64)) / 64.0F;
    s.in_l[i] = s.hold_l * g;
    s.in_r[i] = s.hold_r * g;
  }
  s.fade = std::min<std::uint32_t>(s.fade + frames, 64);
}

namespace {

// Everything of a strip's block but its loudness meter; with `held`, a
// held fader with both meters is left there for the caller to run (its
// strip is null when the strip ran its fader itself).
void process_strip_body(TrackStrip& s, const StripBlock& b, HeldFaderRun* held = nullptr) noexcept {
  const std::uint32_t frames = std::min<std::uint32_t>(b.frames, kStripBlock);
  StripBlock block = b;
  block.frames = frames;
  const double budget = static_cast<double>(frames) / std::max(static_cast<double>(b.sample_rate), 1.0);

  if (s.midi.count > plugins::kMaxPluginEvents) s.midi.count = plugins::kMaxPluginEvents;
  if (s.midi.count >= 2) sort_events(s);
  if (b.transport) {
    for (InsertSlot& slot : s.inserts) {
      if (!slot.instance) continue;
      slot.instance->set_transport(*b.transport);
      if (s.midi.count > 0) slot.instance->set_midi_events(s.midi.events.data(), s.midi.count);
    }
  }
  run_instrument(s, block, budget);
  s.midi.count = 0;

  input_delay(s, frames);
  if (s.mono) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float m = (s.in_l[i] + s.in_r[i]) * 0.5F;
      s.in_l[i] = m;
      s.in_r[i] = m;
    }
  }
  trim_stage(s, frames, b.coef);
  feed_viz_side_rt(s, kVizSideA, frames, b.sample_rate);
  if (s.capture_input) {
    std::copy_n(s.in_l.data(), frames, s.capture_l.data());
    std::copy_n(s.in_r.data(), frames, s.capture_r.data());
  }

  // The effect chain runs inside the insert layout (or whole, before the
  // inserts, without one); a strip without a chain passes the block through.
  inserts_and_fader(s, block, budget, held);
}

}  // namespace

float process_strip_rt(TrackStrip& s, const StripBlock& b) noexcept {
  process_strip_body(s, b);
  const std::uint32_t frames = std::min<std::uint32_t>(b.frames, kStripBlock);
  if (frames > 0) {
    s.meters.lufs = dsp::measure_block_loudness(s.loudness, std::span<const float>(s.post_l.data(), frames),
                                                std::span<const float>(s.post_r.data(), frames), frames,
                                                b.sample_rate);
  }
  return s.meters.lufs;
}

void process_strips_rt(std::span<TrackStrip> rows, std::span<const std::uint32_t> indices,
                       const StripBlock& b) noexcept {
  const std::uint32_t frames = std::min<std::uint32_t>(b.frames, kStripBlock);
  // Held faders with their meters wait here and run several strips side by
  // side; two batches of lanes, so that silent strips (done without the
  // loop) seldom leave lanes empty.
  std::array<HeldFaderRun, 16> held{};
  std::size_t waiting = 0;
  for (std::uint32_t r : indices) {
    if (b.feed != nullptr) b.feed->feed_rt(b.feed->context, r);
    HeldFaderRun run{};
    process_strip_body(rows[r], b, &run);
    if (run.strip == nullptr) continue;
    held[waiting++] = run;
    if (waiting == held.size()) {
      held_faders_and_meters_rt(held, frames);
      waiting = 0;
    }
  }
  held_faders_and_meters_rt(std::span<const HeldFaderRun>(held.data(), waiting), frames);
  if (frames == 0) return;
  auto post = [&](TrackStrip& s, bool right) {
    return std::span<const float>(right ? s.post_r.data() : s.post_l.data(), frames);
  };
  std::size_t k = 0;
  for (; k + 3 < indices.size(); k += 4) {
    std::array<dsp::LoudnessFeed, 4> feeds;
    for (std::size_t j = 0; j < 4; ++j) {
      TrackStrip& s = rows[indices[k + j]];
      feeds[j] = dsp::LoudnessFeed{&s.loudness, post(s, false), post(s, true)};
    }
    dsp::measure_block_loudness_four(feeds, frames, b.sample_rate);
    for (std::size_t j = 0; j < 4; ++j) {
      TrackStrip& s = rows[indices[k + j]];
      s.meters.lufs = s.loudness.integrated;
    }
  }
  for (; k + 1 < indices.size(); k += 2) {
    TrackStrip& a = rows[indices[k]];
    TrackStrip& c = rows[indices[k + 1]];
    dsp::measure_block_loudness_pair(a.loudness, post(a, false), post(a, true), c.loudness, post(c, false),
                                     post(c, true), frames, b.sample_rate);
    a.meters.lufs = a.loudness.integrated;
    c.meters.lufs = c.loudness.integrated;
  }
  if (k < indices.size()) {
    TrackStrip& a = rows[indices[k]];
    a.meters.lufs = dsp::measure_block_loudness(a.loudness, post(a, false), post(a, true), frames, b.sample_rate);
  }
}

}  // namespace kv::audio
