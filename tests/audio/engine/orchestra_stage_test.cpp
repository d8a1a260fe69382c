// The orchestras on the audio thread: installs by track (swap, append,
// remove, the fifth retired), notes, section lists and controls from
// commands, the clip and live note target, the strip link and its relink,
// sound reaching the track's strip, tempo, release-all, and the whole road
// under the real-time guard.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/orchestra_stage.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::make_track;
using testing::RenderHarness;

// The factory's pointer gives up the rack with release() and the new handle takes it over with its
// own deleter, so the rack has one owner at a time.
Owned<OrchestraRack> rack_for(const std::string& track, std::uint64_t sections = 2, std::uint64_t voices = 16) {
  auto r = orchestra::new_orchestra_rack(track, 48000.0F, sections, voices);
  return Owned<OrchestraRack>(r.release(), OwnedDeleter<OrchestraRack>{[](OrchestraRack* p) noexcept { delete p; }});
}

// Only queues the command: the rack takes its place when the next block is rendered. A null rack
// asks for the removal of the track's orchestra. A failed ASSERT in this helper leaves the helper,
// not the test that called it.
void orchestra_stage_install(RenderHarness& h, const std::string& track, Owned<OrchestraRack> r) {
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallOrchestra{std::move(r), inline_str64(track)}));
}

// Queued like the rack installs, so strip links change only after a render.
void orchestra_stage_with_topology(RenderHarness& h, std::vector<core::Track> tracks) {
  MixerBuild build = build_mixer_topology(tracks, 48000);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{std::move(build.topology)}));
}

// Orchestra racks the collector has received so far.
int retired_racks(RenderHarness& h) {
  // This empties the queue, so a second call counts only what arrived since the first. Items of
  // other kinds are taken out and dropped as well. Index 19 is the rack's place among the
  // collector's item types and has to follow any change in their order.
  int n = 0;
  while (auto item = h.collector.receiver.try_recv()) n += item->index() == 19 ? 1 : 0;
  return n;
}

// The values are azimuth, distance and gain, in that order. The bytes set instrument, board, poly
// and lead voices, and the section limits what it takes from them.
AudioCommand seat(const char* track, std::uint8_t section, std::array<float, 3> values, std::uint8_t standing,
                  std::array<std::uint8_t, 4> bytes) {
  AudioCommand::OrchControlSeat s;
  s.values = values;
  s.track_id = inline_str64(track);
  s.section = section;
  s.standing = standing;
  s.bytes = bytes;
  return AudioCommand(s);
}

TEST(OrchestraStage, InstallsSwapAppendRemoveAndRetireTheFifth) {
  RenderHarness h;
  orchestra_stage_with_topology(h, {make_track("S", "instrument")});
  orchestra_stage_install(h, "S", rack_for("S"));
  h.render(64);
  ASSERT_EQ(h.ctx->orchestras.size(), 1U);
  // Kept to tell the racks apart by address after the swap; the old rack may be gone by then, so
  // it must not be dereferenced later.
  const OrchestraRack* first = h.ctx->orchestras[0].get();
  EXPECT_GE(first->strip, 0);
  const std::int64_t strip = first->strip;
  // Set by hand so that the replacement has something to inherit: a rack that started its load
  // from zero would not be above 0.4 after one block.
  h.ctx->orchestras[0]->load = 0.5F;
  orchestra_stage_install(h, "S", rack_for("S"));
  h.render(64);
  ASSERT_EQ(h.ctx->orchestras.size(), 1U);
  EXPECT_NE(h.ctx->orchestras[0].get(), first);
  EXPECT_EQ(h.ctx->orchestras[0]->strip, strip);
  EXPECT_GT(h.ctx->orchestras[0]->load, 0.4F);  // inherited, then smoothed
  EXPECT_EQ(retired_racks(h), 1);
  // With S in place, T0, T1 and T2 fill the remaining slots. T3 goes straight to the collector,
  // which is the one retirement expected below.
  for (int i = 0; i < 4; ++i) orchestra_stage_install(h, "T" + std::to_string(i), rack_for("T" + std::to_string(i)));
  h.render(64);
  ASSERT_EQ(h.ctx->orchestras.size(), kOrchestraSlots);
  EXPECT_EQ(h.ctx->orchestras.back()->track_id, "T2");  // T3 found the list full
  EXPECT_EQ(h.ctx->orchestras[1]->strip, -1);           // no strip for T0
  EXPECT_EQ(retired_racks(h), 1);
  // A null rack for a known track takes that orchestra out and retires it. The count of one below
  // also shows that the removal for an unknown track retires nothing.
  orchestra_stage_install(h, "S", nullptr);
  orchestra_stage_install(h, "nobody", nullptr);  // nothing to remove
  h.render(64);
  ASSERT_EQ(h.ctx->orchestras.size(), kOrchestraSlots - 1);
  EXPECT_EQ(h.ctx->orchestras.front()->track_id, "T0");  // order kept
  EXPECT_EQ(retired_racks(h), 1);
}

TEST(OrchestraStage, NotesFromCommandsAndTheNoteTarget) {
  RenderHarness h;
  orchestra_stage_with_topology(h, {make_track("S", "instrument")});
  orchestra_stage_install(h, "S", rack_for("S"));
  // The install must be rendered before the notes are sent: notes travel with the priority
  // commands and the install with the general ones, so sending order alone would not settle which
  // takes effect first.
  h.render(64);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), 1, 57, 127}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("other"), 0, 60, 100}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), 7, 60, 100}));  // no section
  h.render(256);
  const OrchestraRack& r = *h.ctx->orchestras[0];
  // Velocity 127 becomes 1.0. Voice 1 staying idle shows that neither the note for another track
  // nor the one for section 7 of a two-section rack took a voice.
  EXPECT_EQ(r.voices[0].section, 1);
  EXPECT_EQ(r.voices[0].voice.note, 57);
  EXPECT_EQ(r.voices[0].voice.velocity, 1.0F);
  EXPECT_EQ(r.voices[1].voice.active, 0);
  EXPECT_TRUE(r.sounding);
  // A note off has to match section and note: note 57 sounds in section 1, so the same number in
  // section 0 leaves it held.
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOff{inline_str64("S"), 0, 57}));  // other section
  h.render(64);
  EXPECT_TRUE(r.voices[0].held);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOff{inline_str64("S"), 1, 57}));
  h.render(64);
  EXPECT_FALSE(r.voices[0].held);
  // The target the transport and live input use.
  const EventTargets t = event_targets_of(*h.ctx);
  // These calls act on the context at once, with no command and no render between call and check.
  // The velocity is already on the 0 to 1 scale here, and the last argument tells note on from
  // note off.
  ASSERT_NE(t.orchestra_note, nullptr);
  EXPECT_TRUE(t.orchestra_note(t.owner, "S", 0, 64, 0.5F, true));
  EXPECT_TRUE(t.orchestra_note(t.owner, "S", 9, 64, 0.5F, true));  // the orchestra's track: taken, nothing played
  EXPECT_FALSE(t.orchestra_note(t.owner, "other", 0, 64, 0.5F, true));
  // The new note lands in voice 1 although voice 0 is no longer held: a voice that has been let go
  // is not thereby the next one to be used.
  EXPECT_EQ(r.voices[1].section, 0);
  EXPECT_EQ(r.voices[1].voice.note, 64);
  EXPECT_EQ(r.voices[1].voice.velocity, 0.5F);
  EXPECT_TRUE(t.orchestra_note(t.owner, "S", 0, 64, 0.0F, false));
  EXPECT_FALSE(r.voices[1].held);
  EXPECT_TRUE(t.orchestra_note(t.owner, "S", 0, 65, 0.5F, true));
  // Release-all goes further than a note off: voices stop being active, not just held, including
  // the note 65 started just before.
  t.release_instruments(t.owner);
  for (const auto& v : r.voices) EXPECT_EQ(v.voice.active, 0);
}

TEST(OrchestraStage, SectionListsAndControlsReachTheSection) {
  RenderHarness h;
  // No topology is installed, since section lists and controls reach a rack whether or not it has
  // a strip. Two racks are used to show that commands go to the named track only.
  orchestra_stage_install(h, "S", rack_for("S", 2, 8));
  orchestra_stage_install(h, "R", rack_for("R", 2, 8));
  h.render(64);
  // One value for each case: 0.25 is in range and kept, infinity is replaced by that parameter's
  // default, and 2.0 is limited to 1.0.
  auto list = make_owned<std::vector<float>>(std::vector<float>{0.25F, std::numeric_limits<float>::infinity(), 2.0F});
  // The address is kept only to recognise the list at the collector; ownership moves away with the
  // command.
  const std::vector<float>* sent = list.get();
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetOrchSection{std::move(list), inline_str64("S"), 1}));
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::OrchControlParam{0.75F, 1024, inline_str64("R"), 0}));
  ASSERT_TRUE(try_send_general(h.senders(), seat("S", 0, {-1.0F, 0.5F, 0.8F}, 2, {4, 7, 3, 9})));
  ASSERT_TRUE(try_send_general(h.senders(),
                               AudioCommand::OrchControlExpression{0.25F, 0.5F, -2.0F, inline_str64("S"), 1}));
  // The tempo names no track and reaches both racks, limited to 400; the later 0.0 is raised to
  // 20.
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetBpm{nullptr, 999.0}));
  h.render(64);
  const OrchestraRack& s = *h.ctx->orchestras[0];
  const OrchestraRack& r = *h.ctx->orchestras[1];
  // A section's list is written to each of its layers, while section 0 of the same rack keeps its
  // defaults.
  for (const auto& p : s.sections[1].layers) {
    EXPECT_EQ(p.values[0], 0.25F);
    EXPECT_EQ(p.values[1], synth::hyper_param_default(1));
    EXPECT_EQ(p.values[2], 1.0F);
  }
  EXPECT_EQ(s.sections[0].layers[0].values[0], synth::hyper_param_default(0));
  // The list was retired to the collector, not freed on the audio thread.
  bool list_retired = false;
  // The pointers are compared while the item is still alive, and the loop goes on until the queue
  // is empty, because other retired items may lie before or after the list. Index 20 is the list's
  // place among the item types.
  while (auto item = h.collector.receiver.try_recv()) {
    if (item->index() == 20) list_retired = std::get<20>(*item).get() == sent;
  }
  EXPECT_TRUE(list_retired);
  // The same parameter is read in both racks: the change for R must not show up in S.
  EXPECT_EQ(r.sections[0].layers[1].values[1024], 0.75F);
  EXPECT_EQ(s.sections[0].layers[1].values[1024], synth::hyper_param_default(1024));
  const orchestra::OrchSection& sec = s.sections[0];
  EXPECT_EQ(sec.azimuth, -1.0F);
  EXPECT_EQ(sec.distance, 0.5F);
  EXPECT_EQ(sec.gain, 0.8F);
  // Of the bytes 4, 7, 3, 9 the instrument 4 and the poly count 3 pass unchanged. Board 7 is
  // limited to 2, and 9 lead voices come down to 3, the poly count.
  EXPECT_EQ(sec.standing, 2);
  EXPECT_EQ(sec.instrument, 4);
  EXPECT_EQ(sec.board, 2);
  EXPECT_EQ(sec.poly, 3U);
  EXPECT_EQ(sec.lead_voices, 3U);
  EXPECT_EQ(s.sections[1].slide, 0.25F);
  EXPECT_EQ(s.sections[1].pressure, 0.5F);
  // The bend of -2.0 sent above is limited to -1.0.
  EXPECT_EQ(s.sections[1].bend, -1.0F);
  EXPECT_EQ(s.tempo, 400.0F);
  EXPECT_EQ(r.tempo, 400.0F);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetBpm{nullptr, 0.0}));
  h.render(64);
  EXPECT_EQ(s.tempo, 20.0F);
}

// The block's buffer goes frame by frame into the strip's inputs; an
// orchestra without a strip, or with one past the list, adds nothing.
TEST(OrchestraStage, FramesGoIntoTheStripOnly) {
  RenderHarness h;
  orchestra_stage_install(h, "A", rack_for("A"));
  orchestra_stage_install(h, "B", rack_for("B"));
  orchestra_stage_install(h, "C", rack_for("C"));
  h.render(64);
  ASSERT_EQ(h.ctx->orchestras.size(), 3U);
  OrchestraRack& a = *h.ctx->orchestras[0];
  OrchestraRack& b = *h.ctx->orchestras[1];
  OrchestraRack& c = *h.ctx->orchestras[2];
  // The links are set by hand to cover the three cases. With three rows the valid strips are 0 to
  // 2, so 3 is the first one past the end.
  a.strip = 1;
  b.strip = -1;
  c.strip = 3;
  // The buffer interleaves left and right, so frame 1 sits at indices 2 and 3.
  for (OrchestraRack* r : {&a, &b, &c}) {
    r->buffer[2] = 0.25F;
    r->buffer[3] = -0.5F;
  }
  // Each row stands for one strip: two left samples followed by two right ones, so frames 0 and 1
  // fit and frame 2 does not.
  std::array<std::array<float, 4>, 3> rows{};
  // The accessor gets its owner as a const pointer. Casting the const away is allowed because rows
  // itself is not const, and it must stay alive as long as strips is used.
  const StripInputs strips{&rows, rows.size(), [](const void* owner, std::size_t row) noexcept {
                             auto& r = (*static_cast<std::array<std::array<float, 4>, 3>*>(const_cast<void*>(owner)))[row];
                             return StripInput{std::span<float>(r.data(), 2), std::span<float>(r.data() + 2, 2)};
                           }};
  add_orchestra_frame_rt(*h.ctx, strips, 1);
  add_orchestra_frame_rt(*h.ctx, strips, 2);  // past the strips' buffers
  // Frame 1 lands in the second left and the second right cell; the other cells stay zero, which
  // also shows that frame 2 wrote nothing.
  EXPECT_EQ(rows[1], (std::array<float, 4>{0.0F, 0.25F, 0.0F, -0.5F}));
  EXPECT_EQ(rows[0], (std::array<float, 4>{}));
  EXPECT_EQ(rows[2], (std::array<float, 4>{}));
}

TEST(OrchestraStage, ATopologyInstallRelinksAndTheSoundReachesTheStrip) {
  RenderHarness h;
  h.observer->native_output_owned.store(1);  // the device output plays
  // The rack comes before any topology, so it starts with strip -1. Installing the topology
  // afterwards has to find the track and link the rack already there.
  orchestra_stage_install(h, "S", rack_for("S"));
  h.render(64);
  EXPECT_EQ(h.ctx->orchestras[0]->strip, -1);
  orchestra_stage_with_topology(h, {make_track("x", "instrument"), make_track("S", "instrument")});
  h.render(64);
  const std::int64_t strip = h.ctx->orchestras[0]->strip;
  ASSERT_GE(strip, 0);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), 0, 57, 127}));
  float peak = 0.0F;
  // The peak is gathered over 40 blocks, so the note has time to build up and the test does not
  // depend on its first samples.
  for (int b = 0; b < 40; ++b) {
    h.render(128);
    for (std::size_t i = 0; i < 256; ++i) peak = std::max(peak, std::fabs(h.buffer[i]));
  }
  EXPECT_GT(peak, 1e-4F) << "the orchestra's note never reached the output";
  EXPECT_GT(h.ctx->orchestras[0]->load, 0.0F);
}

TEST(OrchestraStage, WholeRoadRendersWithoutAllocating) {
  // Without the guard an allocation during a render would go unnoticed, and a pass would say
  // nothing.
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  RenderHarness h(48000.0F, 2, false, 4096);
  orchestra_stage_with_topology(h, {make_track("S", "instrument"), make_track("X", "instrument")});
  orchestra_stage_install(h, "S", rack_for("S", 24, 128));
  orchestra_stage_install(h, "X", rack_for("X", 2, 16));
  h.render(128);
  // Every section switches on every slot, so each layer sounds what it may.
  for (std::uint8_t s = 0; s < 24; ++s) {
    // The six indices are 2, 123, 244, 365, 486 and 607, one in each slot. Over 24 sections that
    // makes 144 commands.
    for (std::size_t slot = 0; slot < 6; ++slot) {
      (void)try_send_general(h.senders(), AudioCommand::OrchControlParam{1.0F, static_cast<std::uint16_t>(121 * slot + 2),
                                                                          inline_str64("S"), s});
    }
  }
  // At 32 a block the 144 commands need five blocks, so six leave one to spare.
  for (int block = 0; block < 6; ++block) h.render(128);  // 32 general commands a block
  // The pairs of section and note repeat after 120 notes, so notes 120 to 127 equal notes 0 to 7.
  // The count of 128 below therefore also requires that a repeated note gets a voice of its own.
  for (int n = 0; n < 128; ++n) {
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), static_cast<std::uint8_t>(n % 24),
                                                                  static_cast<std::uint8_t>(30 + n % 60), 100}));
  }
  h.render(128);
  for (int n = 0; n < 16; ++n) {
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("X"), static_cast<std::uint8_t>(n % 2),
                                                                  static_cast<std::uint8_t>(40 + n), 100}));
  }
  h.render(128);  // 64 priority commands a block
  // The 128 notes for S and 16 for X make 144 priority commands, so at 64 a block three renders
  // are needed before the voices are counted.
  h.render(128);
  std::size_t sounding = 0;
  for (const auto& v : h.ctx->orchestras[0]->voices) sounding += v.voice.active != 0 ? 1 : 0;
  EXPECT_EQ(sounding, 128U);
  const float inf = std::numeric_limits<float>::infinity();
  // The rack is full when this loop starts, so each new note for S has to compete for a voice. The
  // values mix ordinary ones with 1e30, infinities, section 200 and note 200. Each pass sends five
  // general and four priority commands, below what one block takes, so they are handled in the
  // render that follows. The lists are allocated here, between the renders.
  for (int block = 0; block < 12; ++block) {
    // The note off for 30 + block in section s matches a note started above: note n = block went
    // to that section at that pitch.
    const auto s = static_cast<std::uint8_t>(block % 24);
    (void)try_send_general(h.senders(), AudioCommand::SetOrchSection{make_owned<std::vector<float>>(1431, 0.5F),
                                                                      inline_str64("S"), s});
    (void)try_send_general(h.senders(), AudioCommand::OrchControlParam{static_cast<float>(block % 5) / 4.0F,
                                                                        static_cast<std::uint16_t>(1000 + block),
                                                                        inline_str64("S"), s});
    (void)try_send_general(h.senders(), seat("S", s, {block % 2 == 0 ? 1e30F : -inf, 0.5F, 0.9F}, 3,
                                             {static_cast<std::uint8_t>(block), 2, 1, 1}));
    (void)try_send_general(h.senders(), AudioCommand::OrchControlExpression{0.5F, inf, 0.25F, inline_str64("S"), s});
    // Stealing among held voices, notes off, retakes and a missing section.
    (void)try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), s, static_cast<std::uint8_t>(90 + block), 90});
    (void)try_send_cmd(h.senders(), AudioCommand::OrchNoteOff{inline_str64("S"), s, static_cast<std::uint8_t>(30 + block)});
    (void)try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), 200, 60, 90});
    (void)try_send_cmd(h.senders(), AudioCommand::OrchNoteOn{inline_str64("S"), s, 200, 90});
    (void)try_send_general(h.senders(), AudioCommand::SetBpm{nullptr, 60.0 + block});
    h.render(128);
    // The 256 samples are 128 frames of two channels. One value that is not finite anywhere in the
    // mix would fail here.
    for (std::size_t i = 0; i < 256; ++i) ASSERT_TRUE(std::isfinite(h.buffer[i]));
  }
  // Swap, remove, a fifth refused, and release-all.
  orchestra_stage_install(h, "X", rack_for("X"));
  // X was swapped in place, so S, X, T0 and T1 fill the four slots and T2 is the one refused.
  orchestra_stage_install(h, "T0", rack_for("T0", 1, 1));
  orchestra_stage_install(h, "T1", rack_for("T1", 1, 1));
  orchestra_stage_install(h, "T2", rack_for("T2", 1, 1));
  h.render(128);
  EXPECT_EQ(h.ctx->orchestras.size(), kOrchestraSlots);
  // The removal and the stop are sent together, so S leaves while its voices are in use and the
  // remaining racks are released.
  orchestra_stage_install(h, "S", nullptr);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::Stop{}));
  for (int block = 0; block < 4; ++block) h.render(128);
  EXPECT_EQ(h.ctx->orchestras.size(), kOrchestraSlots - 1);
  // Frees the context, and the racks it still owns, before the rest of the harness is torn down.
  h.ctx.reset();
}

}  // namespace
}  // namespace kv::audio
