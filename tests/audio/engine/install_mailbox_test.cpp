// The install mailbox: one waiting replacement per slot however many are
// sent while nobody drains, the newest one installed by whichever ticket
// comes first, and a sender and the audio thread that race never lose or
// double-free a replacement.
#include "audio/engine/install_mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "audio/engine/monitor_routes.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

// Monitor-route lists that count how many of them are alive.
std::atomic<int> g_alive{0};

Owned<MonitorRouteList> counted_routes(int id) {
  auto* list = new MonitorRouteList;
  list->routes.push_back({std::to_string(id), {}, false});
  g_alive.fetch_add(1);
  return Owned<MonitorRouteList>(list, OwnedDeleter<MonitorRouteList>{[](MonitorRouteList* p) noexcept {
                                   g_alive.fetch_sub(1);
                                   delete p;
                                 }});
}

AudioCommand routes_command(int id) { return AudioCommand::SetMonitorRoutes{counted_routes(id)}; }

int id_of(const AudioCommand& c) {
  const auto* set = std::get_if<AudioCommand::SetMonitorRoutes>(&c.payload);
  if (set == nullptr || !set->routes) return -1;
  return std::stoi(set->routes->routes.front().track_id);
}

TEST(InstallMailbox, TicketsAndSlotsMatchTheirVariants) {
  for (const InstallSlot slot : {InstallSlot::MixerTopology, InstallSlot::NoteSchedule, InstallSlot::ControllerSchedule,
                                 InstallSlot::ClipPlayers, InstallSlot::MonitorRoutes}) {
    const AudioCommand ticket = install_ticket(slot);
    EXPECT_EQ(install_slot_of(ticket), slot);
    EXPECT_EQ(ticket_slot_of(ticket), slot);
  }
  EXPECT_EQ(ticket_slot_of(routes_command(1)), std::nullopt);  // a payload: no ticket
  EXPECT_EQ(install_slot_of(AudioCommand::Play{}), std::nullopt);
  EXPECT_EQ(ticket_slot_of(AudioCommand::InstallDrumSchedule{}), std::nullopt);
  EXPECT_EQ(g_alive.load(), 0);
}

TEST(InstallMailbox, OnlyTheNewestWaitsAndOlderOnesAreRetiredAtOnce) {
  {
    InstallMailbox box;
    EXPECT_FALSE(box.publish(InstallSlot::MonitorRoutes, routes_command(0)));
    for (int i = 1; i < 600; ++i) {
      EXPECT_TRUE(box.publish(InstallSlot::MonitorRoutes, routes_command(i)));
      ASSERT_EQ(g_alive.load(), 1) << i;
    }
    EXPECT_TRUE(box.waiting(InstallSlot::MonitorRoutes));
    EXPECT_FALSE(box.waiting(InstallSlot::MixerTopology));
    AudioCommand out = install_ticket(InstallSlot::MonitorRoutes);
    ASSERT_TRUE(box.take_rt(InstallSlot::MonitorRoutes, out));
    EXPECT_EQ(id_of(out), 599);
    AudioCommand again = install_ticket(InstallSlot::MonitorRoutes);
    EXPECT_FALSE(box.take_rt(InstallSlot::MonitorRoutes, again));  // served already
    EXPECT_FALSE(box.publish(InstallSlot::MonitorRoutes, routes_command(600)));  // nothing was waiting
    EXPECT_EQ(g_alive.load(), 2);
  }
  EXPECT_EQ(g_alive.load(), 0);
}

// A sender publishing while the audio thread takes: every take is newer
// than the one before, the last one published is taken, and every list is
// freed exactly once.
TEST(InstallMailbox, ConcurrentPublishAndTakeKeepOrderAndLoseNothing) {
  constexpr int kCount = 20000;
  {
    InstallMailbox box;
    std::atomic<bool> done{false};
    int last_taken = -1;
    bool ordered = true;
    std::thread audio([&] {
      for (;;) {
        const bool finished = done.load();
        AudioCommand out = install_ticket(InstallSlot::MonitorRoutes);
        if (box.take_rt(InstallSlot::MonitorRoutes, out)) {
          const int id = id_of(out);
          if (id <= last_taken) ordered = false;
          last_taken = id;
        } else if (finished) {
          break;
        }
      }
    });
    for (int i = 0; i < kCount; ++i) (void)box.publish(InstallSlot::MonitorRoutes, routes_command(i));
    done.store(true);
    audio.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(last_taken, kCount - 1);
  }
  EXPECT_EQ(g_alive.load(), 0);
}

core::Track track_named(const std::string& id) {
  core::Track t;
  t.id = id;
  t.kind = "audio";
  return t;
}

// Drained by the render entry: a ticket installs the newest topology even
// when newer ones replaced the one it was sent for, and a ticket that finds
// nothing waiting changes nothing.
TEST(InstallMailbox, TheRenderEntryInstallsTheNewestTopology) {
  testing::RenderHarness h;
  InstallMailbox& box = *h.senders().installs;
  std::vector<core::Track> tracks;
  for (int i = 0; i < 5; ++i) {
    tracks.push_back(track_named("t" + std::to_string(i)));
    (void)box.publish(InstallSlot::MixerTopology,
                      AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
    if (i == 0) {
      ASSERT_TRUE(h.senders().general.try_send(install_ticket(InstallSlot::MixerTopology)));
    }
  }
  ASSERT_TRUE(h.senders().general.try_send(install_ticket(InstallSlot::MixerTopology)));  // finds nothing
  h.render(256);
  ASSERT_NE(h.ctx->mixer, nullptr);
  EXPECT_EQ(h.ctx->mixer->id_map.count("t4"), 1U);
  EXPECT_EQ(h.ctx->mixer->id_map.count("t0"), 1U);
  EXPECT_FALSE(box.waiting(InstallSlot::MixerTopology));
}

}  // namespace
}  // namespace kv::audio
