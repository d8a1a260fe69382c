// One hosted insert's block on a strip: its stereo mode and wet mix around
// the plug-in's call, and the overrun watch that switches off an insert
// that keeps missing the block budget, with the count of render blocks
// that met one switched off. Apart from the strip's own stages
// (track_strip.cpp), which call it once per placed or unplaced insert.
#include "audio/mixer/track_strip.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include "plugins/plugin_call_runner.hpp"

namespace kv::audio {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_switched_off_render_blocks{0};

}  // namespace

std::uint64_t switched_off_render_blocks() noexcept {
  return g_switched_off_render_blocks.load(std::memory_order_relaxed);
}

void process_insert_slot_rt(InsertSlot& slot, float* left, float* right, std::uint32_t frames,
                            const InsertRun& run, double budget_secs, std::uint32_t& auto_bypass_count) noexcept {
  if (!slot.instance) return;
  if (slot.auto_bypassed) {
    // Switched off for overrunning its live budget (not hung): a render
    // waits for its plug-ins, but this one is not called at all, so the
    // render would play it dry.
    if (plugins::render_call_wait() && !slot.instance->hung()) {
      g_switched_off_render_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    // Never called again, it still gives its instance back once the call it
    // was switched off in has come back: a render's reset parks it then.
    slot.instance->let_go_rt();
    return;
  }
  const auto start = Clock::now();
  std::atomic<std::uint64_t>& rendering = plugins::rendering_insert_word();
  rendering.store(slot.identity, std::memory_order_relaxed);
  const bool shaped = (run.mix < 1.0F || run.mode != SlotStereoMode::Normal) && run.dry_l != nullptr &&
                      run.dry_r != nullptr;
  if (!shaped) {
    slot.instance->process(left, right, frames);
  } else {
    std::copy_n(left, frames, run.dry_l);
    std::copy_n(right, frames, run.dry_r);
    switch (run.mode) {
      case SlotStereoMode::MidOnly:
        for (std::uint32_t i = 0; i < frames; ++i) left[i] = right[i] = (left[i] + right[i]) * 0.5F;
        slot.instance->process(left, right, frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
          const float m = (left[i] + right[i]) * 0.5F;
          const float sd = (run.dry_l[i] - run.dry_r[i]) * 0.5F;
          left[i] = m + sd;
          right[i] = m - sd;
        }
        break;
      case SlotStereoMode::SideOnly:
        for (std::uint32_t i = 0; i < frames; ++i) left[i] = right[i] = (left[i] - right[i]) * 0.5F;
        slot.instance->process(left, right, frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
          const float sd = (left[i] + right[i]) * 0.5F;
          const float m = (run.dry_l[i] + run.dry_r[i]) * 0.5F;
          left[i] = m + sd;
          right[i] = m - sd;
        }
        break;
      case SlotStereoMode::MidSide:
        for (std::uint32_t i = 0; i < frames; ++i) {
          const float m = (left[i] + right[i]) * 0.5F;
          const float sd = (left[i] - right[i]) * 0.5F;
          left[i] = m;
          right[i] = sd;
        }
        slot.instance->process(left, right, frames);
        for (std::uint32_t i = 0; i < frames; ++i) {
          const float m = left[i];
          const float sd = right[i];
          left[i] = m + sd;
          right[i] = m - sd;
        }
        break;
      case SlotStereoMode::Normal:
        slot.instance->process(left, right, frames);
        break;
    }
    if (run.mix < 1.0F) {
      for (std::uint32_t i = 0; i < frames; ++i) {
        left[i] = (left[i] - run.dry_l[i]) * run.mix + run.dry_l[i];
        right[i] = (right[i] - run.dry_r[i]) * run.mix + run.dry_r[i];
      }
    }
  }
  rendering.store(0, std::memory_order_relaxed);
  if (slot.instance->hung()) {
    // Cut off by its deadline: it passed dry and is never called again.
    slot.bypassed = true;
    slot.auto_bypassed = true;
    ++auto_bypass_count;
    return;
  }
  // What the plug-in needed, as timed where its call ran: a runner the
  // system woke late, or this thread held off its processor on a loaded
  // machine, is no fault of the plug-in's and must not switch it off.
  const plugins::InsertCallTime call = slot.instance->last_call_time();
  double needed = 0.0;
  switch (call.timing) {
    case plugins::InsertCallTiming::Unmeasured:
      needed = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    case plugins::InsertCallTiming::Returned:
      needed = std::chrono::duration<double>(call.inside).count();
      break;
    case plugins::InsertCallTiming::Late:
      needed = std::numeric_limits<double>::infinity();
      break;
    case plugins::InsertCallTiming::NotMade:
      break;
  }
  // A render waits for its plug-ins on purpose (and may run slower than
  // real time): its blocks count toward no over-budget streak.
  if (plugins::render_call_wait()) {
    slot.overrun_streak = 0;
    return;
  }
  // No call this block (withdrawn before a runner took it, or the last
  // one still out): nothing of the plug-in's was timed, and the streak
  // stands as it was.
  if (call.timing == plugins::InsertCallTiming::NotMade) return;
  if (needed <= budget_secs) {
    slot.overrun_streak = 0;
    return;
  }
  // Over budget while the plug-in host was inside the plug-in's editor: the
  // block neither counts toward the streak nor clears it.
  if (slot.instance->overrun_excused()) return;
  if (slot.overrun_streak < 255) ++slot.overrun_streak;
  if (slot.overrun_streak == kAutoBypassStreak) {
    slot.bypassed = true;
    slot.auto_bypassed = true;
    slot.instance->set_bypassed(true);
    ++auto_bypass_count;
  }
}

}  // namespace kv::audio
