/*
 * Sets up the shared observer record and carries out the updates on it that take more than one
 * plain store. Row names and device reports change under a mutex each, and a report waits in its
 * slot until taken, handing parts of itself to a newer one stored meanwhile. The two counter
 * helpers use atomics alone and retry when another thread changed the word first.
 */
#include "core/observer/observer_state.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace kv::core {

// Both tables are sized from the layout argument, because the capacity and stride members are
// declared after them and are not yet set. The default layout gives 256 rows of 91 floats, 23296
// cells, and 64 rows of 82, 5248 cells.
ObserverState::ObserverState(const ObserverLayout& layout)
    : meter_rows(static_cast<std::size_t>(layout.meter_row_capacity * layout.meter_row_stride)),
      meter_row_capacity(layout.meter_row_capacity),
      meter_row_stride(layout.meter_row_stride),
      fx_gr_len(layout.fx_gr_len),
      ag_trim_len(layout.ag_trim_len),
      synth_stats_rows(
          static_cast<std::size_t>(layout.synth_stats_row_capacity * layout.synth_stats_row_stride)),
      synth_stats_row_capacity(layout.synth_stats_row_capacity),
      synth_stats_row_stride(layout.synth_stats_row_stride),
      synth_stats_block_len(layout.synth_stats_block_len),
      synth_stats_block_offset(layout.synth_stats_block_offset),
      refused_commands(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

ControlRoomParams control_room_startup_params() noexcept {
  ControlRoomParams p;
  p.monitor_gain = 1.0f;
  p.listen_dim_gain = 0.31622776f;  // -10 dB
  p.cue_routing = {0xFF, 0xFF, 0xFF, 0xFF};
  p.set_pair = {0, -1, -1, -1};
  p.set_trim = {1.0f, 1.0f, 1.0f, 1.0f};
  p.active_set = 0;
  p.talkback_source = -1;
  p.talkback_dim_gain = 0.1f;  // -20 dB
  p.external_source = -1;
  p.external_gain = 1.0f;
  p.sub_crossover_hz = 80.0f;
  p.sub_gain = 1.0f;
  return p;
}

std::shared_ptr<ObserverState> new_observer_state(
    const ObserverLayout& layout, std::shared_ptr<std::atomic<std::uint64_t>> refused_commands) {
  auto observer = std::make_shared<ObserverState>(layout);
  // A null argument keeps the zeroed counter the constructor made, so the pointer is set either
  // way.
  if (refused_commands) observer->refused_commands = std::move(refused_commands);
  return observer;
}

TransportBlock read_transport(const ObserverState& observer) noexcept {
  return observer.transport.read();
}

void store_meter_track_ids(ObserverState& observer, std::vector<std::string> ids) {
  {
    std::lock_guard lock(observer.meter_track_ids_mutex);
    // The old names end up in ids and are freed after the lock is released.
    observer.meter_track_ids.swap(ids);
  }
  // Advanced after the swap, so a reader that sees the new generation finds this list or a later
  // one.
  observer.meter_ids_generation.fetch_add(1, std::memory_order_acq_rel);
}

void store_device_status(ObserverState& observer, AudioStatus status) {
  std::lock_guard lock(observer.device_status_mutex);
  if (observer.device_status) {
    // A report nobody has taken yet is replaced, but what it had to say is
    // not dropped: a lost stream's error followed at once by the rebuild's
    // success must still reach the clients, and so must an answered host
    // switch.
    if (!status.error && observer.device_status->error) {
      // When both reports carry an error, the newer one stays.
      status.error = std::move(observer.device_status->error);
    }
    status.answers_host_request = status.answers_host_request || observer.device_status->answers_host_request;
  }
  observer.device_status = std::move(status);
}

std::optional<AudioStatus> take_device_status(ObserverState& observer) {
  std::lock_guard lock(observer.device_status_mutex);
  std::optional<AudioStatus> out = std::move(observer.device_status);
  // Moving from an optional leaves it engaged, so without the reset the same slot would look
  // untaken.
  observer.device_status.reset();
  return out;
}

void raise_to_max(std::atomic<std::uint32_t>& word, std::uint32_t value) noexcept {
  std::uint32_t current = word.load(std::memory_order_relaxed);
  // A failed exchange reloads current: with 5 stored and value 7, a rival's 9 ends the loop and
  // stays.
  while (value > current &&
         !word.compare_exchange_weak(current, value, std::memory_order_relaxed)) {
  }
}

void add_saturating(std::atomic<std::uint64_t>& total, std::uint64_t amount) noexcept {
  if (amount == 0) return;
  std::uint64_t current = total.load(std::memory_order_relaxed);
  for (;;) {
    // Clamping to the room left prevents wrap-around: 3 below the maximum, an amount of 10 adds 3.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - current;
    const std::uint64_t next = current + std::min(room, amount);
    if (total.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

}  // namespace kv::core
