// Notes on their way to a plug-in instrument: who plays them, MPE channels,
// tuning switched off, and what a full queue gives up.
#include <gtest/gtest.h>

#include "plugins/plugin_midi_queue.hpp"

namespace kv::plugins {
namespace {

PluginMidiEvent note(std::uint8_t key, bool on, float cents = 0.0F) {
  return PluginMidiEvent{0, on ? cents : 0.0F, key, 100, 0, static_cast<std::uint8_t>(on ? 1 : 0)};
}

TEST(PluginMidiQueue, WithoutInstrumentThePendingFlagDecides) {
  PluginMidiQueue q;
  std::uint64_t dropped = 0;
  EXPECT_FALSE(queue_plugin_midi_event_rt(q, note(60, true), dropped));  // built-in plays it
  q.instrument_pending = true;
  EXPECT_TRUE(queue_plugin_midi_event_rt(q, note(60, true), dropped));  // swallowed while loading
  EXPECT_EQ(q.count, 0u);
  EXPECT_EQ(dropped, 0u);
}

TEST(PluginMidiQueue, MpeGivesEachSoundingNoteItsOwnChannel) {
  PluginMidiQueue q;
  q.has_instrument = true;
  set_plugin_tuning_mode(q, InsertTuningMode::Mpe);
  std::uint64_t dropped = 0;
  for (std::uint8_t k = 0; k < 16; ++k) ASSERT_TRUE(queue_plugin_midi_event_rt(q, note(40 + k, true), dropped));
  for (std::uint8_t k = 0; k < 15; ++k) EXPECT_EQ(q.events[k].channel, k + 1) << int(k);
  EXPECT_EQ(q.events[15].channel, 1);  // all held: the cursor's channel again
  // Releasing note 45 (channel 6) frees it for the next search.
  q.count = 0;
  queue_plugin_midi_event_rt(q, note(45, false), dropped);
  EXPECT_EQ(q.events[0].channel, 6);
  queue_plugin_midi_event_rt(q, note(90, true), dropped);
  EXPECT_EQ(q.events[1].channel, 6);
  // A note-off for a note without a channel goes out on channel 0.
  queue_plugin_midi_event_rt(q, note(100, false), dropped);
  EXPECT_EQ(q.events[2].channel, 0);
}

TEST(PluginMidiQueue, OffModeDropsTheTuning) {
  PluginMidiQueue q;
  q.has_instrument = true;
  set_plugin_tuning_mode(q, InsertTuningMode::Off);
  std::uint64_t dropped = 0;
  queue_plugin_midi_event_rt(q, note(60, true, 35.0F), dropped);
  EXPECT_EQ(q.events[0].tuning_cents, 0.0F);
}

TEST(PluginMidiQueue, FullQueueDropsOnsAndLetsOffsCancelTheNewestOn) {
  PluginMidiQueue q;
  q.has_instrument = true;
  std::uint64_t dropped = 0;
  for (std::uint32_t i = 0; i < kMaxPluginEvents; ++i) {
    queue_plugin_midi_event_rt(q, note(static_cast<std::uint8_t>(i % 2 == 0 ? 10 : 20), i % 2 == 0), dropped);
  }
  // Last queued: a note-off (odd index); the newest note-on is at 254.
  EXPECT_TRUE(queue_plugin_midi_event_rt(q, note(77, true), dropped));
  EXPECT_EQ(dropped, 1u);
  EXPECT_TRUE(queue_plugin_midi_event_rt(q, note(99, false), dropped));
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(q.events[254].note, 99);
  EXPECT_EQ(q.events[254].note_on, 0);
  EXPECT_EQ(q.count, kMaxPluginEvents);

  PluginMidiQueue offs;
  offs.has_instrument = true;
  for (std::uint32_t i = 0; i < kMaxPluginEvents; ++i) queue_plugin_midi_event_rt(offs, note(5, false), dropped);
  EXPECT_TRUE(queue_plugin_midi_event_rt(offs, note(6, false), dropped));
  EXPECT_EQ(dropped, 3u);
  for (const PluginMidiEvent& e : offs.events) ASSERT_EQ(e.note, 5);
}

}  // namespace
}  // namespace kv::plugins
