/*
 * Decides for each note whether a plug-in instrument takes it, gives it a channel or tuning
 * according to the strip's mode, and appends it to the block's fixed array. The MPE assignments
 * live in the queue itself and outlast a block, since a note-off has to find the channel its
 * note-on was given.
 */
#include "plugins/plugin_midi_queue.hpp"

namespace kv::plugins {

void set_plugin_tuning_mode(PluginMidiQueue& queue, InsertTuningMode mode) noexcept {
  // Setting the same mode again must leave the table alone, or notes still sounding would lose the
  // channel their note-off needs.
  if (queue.tuning_mode == mode) return;
  queue.tuning_mode = mode;
  queue.mpe_channel.fill(0);
  queue.mpe_next = 1;
}

bool queue_plugin_midi_event_rt(PluginMidiQueue& queue, PluginMidiEvent event, std::uint64_t& dropped) noexcept {
  if (!queue.has_instrument && queue.handover_state == 0) return queue.instrument_pending;
  const std::uint8_t key = event.note & 0x7F;
  switch (queue.tuning_mode) {
    case InsertTuningMode::Auto:
      break;
    case InsertTuningMode::Mpe:
      if (event.note_on != 0) {
        // The search starts at mpe_next and wraps within 1..15: with mpe_next 15 and channel 15
        // held, the next step tries (15 - 1 + 1) % 15 + 1 = 1. With all fifteen held, the starting
        // channel is shared.
        const std::uint8_t start = queue.mpe_next >= 1 && queue.mpe_next <= 15 ? queue.mpe_next : 1;
        std::uint8_t chosen = start;
        for (int step = 0; step < 15; ++step) {
          const auto c = static_cast<std::uint8_t>((start - 1 + step) % 15 + 1);
          bool held = false;
          for (std::uint8_t used : queue.mpe_channel) {
            if (used == c) {
              held = true;
              break;
            }
          }
          if (!held) {
            chosen = c;
            break;
          }
        }
        queue.mpe_channel[key] = chosen;
        queue.mpe_next = chosen == 15 ? 1 : static_cast<std::uint8_t>(chosen + 1);
        event.channel = chosen;
      } else {
        event.channel = queue.mpe_channel[key];
        queue.mpe_channel[key] = 0;
      }
      break;
    case InsertTuningMode::Off:
      event.tuning_cents = 0.0F;
      break;
  }
  if (queue.count < queue.events.size()) {
    queue.events[queue.count++] = event;
    return true;
  }
  // Full: a note-on is dropped; a note-off takes the place of the newest
  // queued note-on, so that note never starts and nothing is left hanging.
  if (event.note_on == 0) {
    for (std::uint32_t i = queue.count; i-- > 0;) {
      if (queue.events[i].note_on != 0) {
        queue.events[i] = event;
        break;
      }
    }
  }
  ++dropped;
  return true;
}

}  // namespace kv::plugins
