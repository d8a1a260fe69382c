// A strip's construction and its delay rings: the input ring sized for the
// largest time offset, and a change of the offset on the audio thread; and
// its insert layout's slots matched to the strip's inserts by id.
#include "audio/mixer/track_strip.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kv::audio {

DelayRing new_delay_ring(std::size_t length) {
  DelayRing ring;
  ring.left.assign(length, 0.0F);
  ring.right.assign(length, 0.0F);
  return ring;
}

std::size_t input_ring_length(double sample_rate) noexcept {
  const double rate = sample_rate >= 8000.0 && std::isfinite(sample_rate) ? sample_rate : 48000.0;
  const auto offset = static_cast<std::size_t>(std::ceil(kMaxTimeOffsetMs / 1000.0 * std::min(rate, 1e7)));
  return std::bit_ceil(offset + kRingLength);
}

std::size_t time_offset_room(const DelayRing& input_ring) noexcept {
  const std::size_t n = input_ring.left.size();
  return n > kRingLength ? n - kRingLength : 0;
}

void set_time_offset_rt(TrackStrip& s, std::uint64_t offset_samples) noexcept {
  const std::size_t room = time_offset_room(s.input_ring);
  std::uint64_t d = offset_samples;
  if (d > room) d = room;
  if (d == s.time_offset_samples) return;
  const std::size_t n = s.input_ring.left.size();
  if (n != 0) {
    // After the change the read index trails the write index by the new
    // delay; what lies there was written before the change (or long ago,
    // while the delay was 0 and the ring was bypassed): silence instead.
    const std::size_t old_total = static_cast<std::size_t>(s.time_offset_samples) + s.alignment_delay;
    const std::size_t new_total = static_cast<std::size_t>(d) + s.alignment_delay;
    const std::size_t span = std::min(std::max(old_total, new_total), n);
    std::fill(s.input_ring.left.begin(), s.input_ring.left.begin() + static_cast<std::ptrdiff_t>(span), 0.0F);
    std::fill(s.input_ring.right.begin(), s.input_ring.right.begin() + static_cast<std::ptrdiff_t>(span), 0.0F);
    s.input_ring.write = span & (n - 1);
  }
  s.time_offset_samples = d;
}

TrackStrip new_track_strip(std::string id, bool bus, std::size_t input_ring) {
  TrackStrip s;
  s.key = GuardKey::make(id);
  s.id = std::move(id);
  s.bus = bus;
  s.chains.reserve(1);
  s.inserts.reserve(32);
  for (std::vector<float>* v : {&s.in_l, &s.in_r, &s.post_l, &s.post_r, &s.sc_l, &s.sc_r, &s.par_l, &s.par_r,
                                &s.dry_l, &s.dry_r, &s.capture_l, &s.capture_r}) {
    v->assign(kStripBlock, 0.0F);
  }
  s.input_ring = bus ? DelayRing{} : new_delay_ring(input_ring);
  s.output_ring = new_delay_ring();
  return s;
}

void resolve_insert_layout(InsertLayout& layout, const std::vector<InsertSlot>& inserts) noexcept {
  const std::size_t refs = std::min(layout.reference_count, kLayoutSlots);
  for (std::size_t i = 0; i < kLayoutSlots; ++i) {
    layout.slot_rows[i] = -1;
    layout.slot_mix[i] = 1.0F;
    layout.slot_mode[i] = SlotStereoMode::Normal;
    if (i >= refs) continue;
    for (std::size_t k = 0; k < inserts.size(); ++k) {
      if (inserts[k].id == layout.references[i]) {
        layout.slot_rows[i] = static_cast<std::int32_t>(k);
        break;
      }
    }
  }
  layout.resolve_pending = false;
}

}  // namespace kv::audio
