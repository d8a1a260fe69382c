/*
 * Runs monitor frames through up to two processors, `current` and `next`, and moves between them
 * with a small state machine: 0 is steady, 1 a crossfade, 2 a fade out and 3 the fade in after it.
 * A swap parks the new processor in `next`; the frame code exchanges the two when the crossfade or
 * fade out completes, so the old one then waits in `next` until a steady block start or another
 * swap hands it back. The block start must precede the frames, because it sets the step by which
 * they advance the fade. Excursion peaks gather in the slot per frame and are published and
 * cleared together.
 */
#include "audio/engine/monitor_slot.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <utility>

#include "audio/engine/render_context.hpp"
#include "core/observer/observer_state.hpp"
#include "dsp/roomcorrect/monitor_processor.hpp"

namespace kv::audio {

namespace {

std::uint32_t latency_of(const Owned<dsp::MonitorProcessor>& p) noexcept { return p ? p->latency_samples : 0; }

// A missing processor passes the frame through, so a fade to or from nothing blends with the
// unprocessed signal.
dsp::StereoSample processed(const Owned<dsp::MonitorProcessor>& p, float l, float r) noexcept {
  return p ? dsp::process_monitor_stage(*p, l, r) : dsp::StereoSample{l, r};
}

// Skipping NaN and infinity keeps the peak finite and non-negative, which the bit comparison in
// raise_published_peak relies on.
void raise_peak(float& peak, float y) noexcept {
  if (std::isfinite(y)) peak = std::max(peak, std::fabs(y));
}

void raise_published_peak(std::atomic<std::uint32_t>& word, float peak) noexcept {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
  std::uint32_t seen = word.load(std::memory_order_relaxed);
  for (;;) {
    // Non-negative floats order like their bit patterns; a stored pattern
    // that is not a finite non-negative float (never written here) is
    // replaced.
    const bool valid = (seen >> 31) == 0 && std::isfinite(std::bit_cast<float>(seen));
    // For example 0.5 is 0x3F000000 and 1.0 is 0x3F800000, so the integer comparison orders them
    // as floats. A failed exchange below reloads `seen` and the test runs again.
    if (valid && seen >= bits) return;
    if (word.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) return;
  }
}

}  // namespace

Owned<dsp::MonitorProcessor> swap_preview_slot(MonitorSlot& slot, Owned<dsp::MonitorProcessor> incoming) noexcept {
  Owned<dsp::MonitorProcessor> displaced;
  // In these two states `next` is still the processor coming in; in the others it has already left
  // or is empty.
  if (slot.state == 1 || slot.state == 2) {
    // The fade is cut short: the processor coming in plays at once.
    displaced = std::exchange(slot.current, std::move(slot.next));
  } else {
    displaced = std::move(slot.next);
  }
  if (!slot.current && !incoming) {
    slot.state = 0;
  } else {
    // Latencies 0 and 0 give a crossfade, 0 and 480 a fade out and in. This has to be decided
    // before `incoming` is moved into the slot.
    slot.state = latency_of(slot.current) == latency_of(incoming) ? 1 : 2;
  }
  slot.fade_position = 0.0F;
  slot.next = std::move(incoming);
  return displaced;
}

Owned<dsp::MonitorProcessor> begin_monitor_slot_block_rt(MonitorSlot& slot, float sample_rate) noexcept {
  // At 48000 Hz the fade takes 1920 frames, so the step is 1/1920. The lower bound of 1 avoids
  // dividing by zero when the rate is 0.
  slot.fade_step = 1.0F / (std::max(sample_rate, 1.0F) * 0.04F);
  // During a fade `next` may still be needed, so it is released only in the steady state.
  if (slot.state == 0 && slot.next) return std::move(slot.next);
  return nullptr;
}

void run_monitor_slot_rt(MonitorSlot& slot, float& l, float& r) noexcept {
  const float pos = slot.fade_position;
  switch (slot.state) {
    case 0: {
      if (!slot.current) return;
      const dsp::StereoSample y = dsp::process_monitor_stage(*slot.current, l, r);
      l = y.left;
      r = y.right;
      return;
    }
    case 1: {
      // Both processors get the same input frame, so the new one has been running for the whole
      // fade when it takes over. At pos 0.25 the result is 0.75 of the old plus 0.25 of the new.
      const dsp::StereoSample a = processed(slot.current, l, r);
      const dsp::StereoSample b = processed(slot.next, l, r);
      l = a.left + (b.left - a.left) * pos;
      r = a.right + (b.right - a.right) * pos;
      slot.fade_position = pos + slot.fade_step;
      if (slot.fade_position >= 1.0F) {
        slot.fade_position = 0.0F;
        std::swap(slot.current, slot.next);
        slot.state = 0;
      }
      return;
    }
    case 2: {
      // Only the old processor runs here; the new one gets its first frame after the exchange, at
      // gain 0 in state 3.
      const dsp::StereoSample a = processed(slot.current, l, r);
      l = a.left * (1.0F - pos);
      r = a.right * (1.0F - pos);
      slot.fade_position = pos + slot.fade_step;
      if (slot.fade_position >= 1.0F) {
        slot.fade_position = 0.0F;
        std::swap(slot.current, slot.next);
        slot.state = 3;
      }
      return;
    }
    default: {
      const dsp::StereoSample a = processed(slot.current, l, r);
      l = a.left * pos;
      r = a.right * pos;
      slot.fade_position = pos + slot.fade_step;
      if (slot.fade_position >= 1.0F) {
        slot.fade_position = 0.0F;
        slot.state = 0;
      }
      return;
    }
  }
}

namespace {

dsp::MonitorProcessor* processor_in_use(const MonitorSlot& slot) noexcept {
  if (slot.current) return slot.current.get();
  // In the steady state `next` can only be a processor that has left, so it is not metered.
  return slot.state != 0 ? slot.next.get() : nullptr;
}

}  // namespace

void meter_monitor_excursion_rt(MonitorSlot& slot, float l, float r) noexcept {
  dsp::MonitorProcessor* p = processor_in_use(slot);
  if (p == nullptr || !dsp::has_excursion_model(*p)) return;
  if (!p->left.second_sections.empty()) raise_peak(slot.excursion_peak_l, dsp::run_excursion_model(p->left, l));
  if (!p->right.second_sections.empty()) raise_peak(slot.excursion_peak_r, dsp::run_excursion_model(p->right, r));
}

bool monitor_slot_at_rest(const MonitorSlot& slot) noexcept {
  return slot.state == 0 && (!slot.current || dsp::monitor_processor_at_rest(*slot.current));
}

void skip_quiet_monitor_frames_rt(MonitorSlot& slot, std::uint64_t frames) noexcept {
  // Only `current` needs moving: at rest the state is 0 and `next` does not run.
  if (slot.current) dsp::skip_quiet_monitor_samples(*slot.current, frames);
}

void publish_monitor_excursion_rt(MonitorSlot& slot, core::ObserverState& observer) noexcept {
  const dsp::MonitorProcessor* p = processor_in_use(slot);
  const bool active = p != nullptr && dsp::has_excursion_model(*p);
  observer.monitor_excursion_active.store(active ? 1 : 0, std::memory_order_relaxed);
  if (active) {
    raise_published_peak(observer.monitor_excursion_peak_l, slot.excursion_peak_l);
    raise_published_peak(observer.monitor_excursion_peak_r, slot.excursion_peak_r);
  }
  // Cleared even when nothing was published, so that an old peak cannot show up in a later
  // processor's reading.
  slot.excursion_peak_l = 0.0F;
  slot.excursion_peak_r = 0.0F;
}

}  // namespace kv::audio
