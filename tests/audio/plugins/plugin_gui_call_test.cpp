// An editor must not cost an insert its audio. A plug-in whose `process`
// takes a lock its editor code holds on the plug-in host thread (a timer
// callback here) misses its blocks while the editor works: those blocks pass
// dry and are counted, but the wait is neither judged a hang nor counted
// toward the over-budget streak that bypasses the insert for good. A call
// still stuck once the editor call is back is judged as before.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer/track_strip.hpp"
#include "plugins/clap_instance.hpp"
#include "plugins/clap_process.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_gui_calls.hpp"
#include "../support/plugin_call_fixture.hpp"
#include "../support/plugin_call_time.hpp"

namespace kv::audio::gui_call_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using testing::Blocker;
using testing::block_call;
using testing::eventually;
using testing::fixture;

// The supervisor's judgement of a call stuck inside a plug-in while the host
// thread goes in and out of the plug-in's editor. Each step does something
// to the editor marks, then the clock moves on and the supervisor looks.
TEST(PluginGuiCalls, EditorTimeIsNotCountedTowardAHang) {
  enum class Editor { Nothing, Enters, Leaves, EntersAndLeaves, OtherPluginEnters };
  struct Step {
    Editor editor;
    int advance_ms;
    bool hung;  // judged hung after this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"no editor call: hung at the limit", {{Editor::Nothing, 249, false}, {Editor::Nothing, 1, true}}},
      {"inside an editor call for 5 s, then stuck: hung at the limit after it",
       {{Editor::Enters, 2500, false},
        {Editor::Nothing, 2500, false},
        {Editor::Leaves, 5, false},  // the look before saw the call running
        {Editor::Nothing, 249, false},
        {Editor::Nothing, 1, true}}},
      {"time before the editor call still counts",
       {{Editor::Nothing, 200, false}, {Editor::Enters, 1000, false}, {Editor::Leaves, 5, false},
        {Editor::Nothing, 49, false}, {Editor::Nothing, 1, true}}},
      {"a short editor call between two looks excuses that stretch only",
       {{Editor::EntersAndLeaves, 200, false}, {Editor::Nothing, 249, false}, {Editor::Nothing, 1, true}}},
      {"another plug-in's editor is no excuse",
       {{Editor::OtherPluginEnters, 249, false}, {Editor::Nothing, 1, true}}},
  };
  plugins::PluginCallPool& pool = plugins::start_unsupervised_plugin_call_pool(2);
  testing::TestCallTime time(pool);
  pool.hang_limit = 250ms;
  // Never freed: abandoned runners may still look at them after the test.
  auto& blockers = *new std::array<Blocker, 8>();
  ASSERT_LE(cases.size(), blockers.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    auto& mine = *new plugins::PluginGuiCalls();
    auto& other = *new plugins::PluginGuiCalls();
    plugins::PluginCallTicket ticket;
    {
      auto late = time.advance_when([&] { return blockers[c].calls.load() == 1; }, 20ms);
      ASSERT_EQ(plugins::run_plugin_call_rt(pool, &block_call, &blockers[c], plugins::plugin_call_deadline(pool, 20ms), ticket,
                                   nullptr, 0, &mine),
                plugins::PluginCallResult::Overdue);
    }
    (void)plugins::supervise_plugin_calls(pool);  // the watch begins
    std::optional<plugins::PluginGuiCallScope> inside_mine;
    std::optional<plugins::PluginGuiCallScope> inside_other;
    bool hung = false;
    for (const Step& step : cases[c].steps) {
      switch (step.editor) {
        case Editor::Nothing: break;
        case Editor::Enters: inside_mine.emplace(&mine); break;
        case Editor::Leaves: inside_mine.reset(); break;
        case Editor::EntersAndLeaves: { const plugins::PluginGuiCallScope brief(&mine); } break;
        case Editor::OtherPluginEnters: inside_other.emplace(&other); break;
      }
      testing::TestCallTime::advance(std::chrono::milliseconds(step.advance_ms));
      (void)plugins::supervise_plugin_calls(pool);
      hung = hung || plugins::poll_plugin_call_rt(ticket) == plugins::PluginCallState::Hung;
      ASSERT_EQ(hung, step.hung) << "after " << step.advance_ms << " ms";
    }
    blockers[c].release.store(true);
  }
  EXPECT_EQ(pool.stats.timeouts.load(), cases.size());
}

// The lock fixture's controls.
struct GuiLock {
  void* lib = dlopen(fixture("faults").c_str(), RTLD_NOW | RTLD_LOCAL);
  void (*hold)(int) = reinterpret_cast<void (*)(int)>(dlsym(lib, "kv_test_gui_hold"));
  int (*holding)() = reinterpret_cast<int (*)()>(dlsym(lib, "kv_test_gui_holding"));
  int (*lock_waits)() = reinterpret_cast<int (*)()>(dlsym(lib, "kv_test_lock_waits"));
  GuiLock() = default;
  GuiLock(const GuiLock&) = delete;
  GuiLock& operator=(const GuiLock&) = delete;
  ~GuiLock() {
    if (lib != nullptr) dlclose(lib);
  }
};

// Lets go of the lock when a test ends early, before the holder is joined
// (declared after the holder's thread, so it goes first).
struct LetGo {
  const GuiLock& lock;
  ~LetGo() { lock.hold(0); }
};

// The insert on its slot, with a timer the host fires on a thread of its own
// (the plug-in host thread's part).
struct LockedInsert {
  plugins::LoadedClap loaded;
  InsertSlot slot;
  std::uint32_t bypassed = 0;
  std::vector<float> dry = std::vector<float>(128), l = std::vector<float>(128), r = std::vector<float>(128);

  LockedInsert() {
    auto got = plugins::load_clap(fixture("faults"), "kv.test.guilock", 48000.0, false);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
    if (!got) return;
    loaded = std::move(*got);
    const auto* timers = static_cast<const plugins::clapabi::clap_host_timer_support*>(
        loaded.instance->host.get_extension(&loaded.instance->host, "clap.timer-support"));
    plugins::clapabi::clap_id id = 0;
    EXPECT_TRUE(timers->register_timer(&loaded.instance->host, 10, &id));
    slot.id = "locked";
    slot.instance = plugins::make_clap_insert(loaded);
    for (std::size_t i = 0; i < dry.size(); ++i) dry[i] = 0.01F * static_cast<float>(i);
  }
  ~LockedInsert() {
    slot.instance.reset();
    if (loaded.instance) plugins::release_clap(loaded.instance, false);
  }
  // Fires the editor's timer on a thread of its own, which holds the lock
  // until the fixture lets go: as the host does (the plug-in host thread's
  // pass over the timers), or straight into the plug-in, as a thread of the
  // plug-in's own would take its lock.
  std::jthread fire_timer(bool by_host = true) {
    plugins::ClapInstance* instance = loaded.instance.get();
    const double now = instance->main.timers[0].next_due_ms + 1000.0 * ++fired;
    const plugins::clapabi::clap_id id = instance->main.timers[0].timer_id;
    return std::jthread([instance, now, id, by_host] {
      if (by_host) {
        (void)plugins::run_clap_timers(*instance, now);
        return;
      }
      const auto* ext = static_cast<const plugins::clapabi::clap_plugin_timer_support*>(
          instance->plugin->get_extension(instance->plugin, plugins::clapabi::CLAP_EXT_TIMER_SUPPORT));
      ext->on_timer(instance->plugin, id);
    });
  }
  void block() {
    l = dry;
    r = dry;
    process_insert_slot_rt(slot, l.data(), r.data(), 128, InsertRun{}, 128.0 / 48000.0, bypassed);
  }
  [[nodiscard]] bool dry_block() const { return l == dry && r == dry; }
  [[nodiscard]] bool processed_block() const { return l[5] == 0.5F * dry[5] && r[5] == 0.5F * dry[5]; }
  int fired = 0;
};

// While the editor's timer holds the lock, the clock runs on for 3 s (12
// times the hang limit): every block passes dry and is counted, the call is
// not judged hung, and the plug-in sounds again once the timer lets go.
TEST(PluginGuiCalls, AnInsertWaitingOnItsEditorsLockPassesDryAndStaysInService) {
  const GuiLock fixture_lock;
  ASSERT_NE(fixture_lock.hold, nullptr);
  LockedInsert insert;
  ASSERT_TRUE(insert.slot.instance);
  plugins::PluginCallPool& pool = plugins::ensure_plugin_call_pool();
  testing::TestCallTime time(pool);
  fixture_lock.hold(1);
  std::jthread host = insert.fire_timer();
  const LetGo let_go{fixture_lock};
  ASSERT_TRUE(eventually([&] { return fixture_lock.holding() == 1; }));
  const std::uint64_t dry_before = plugins::plugin_dry_blocks();
  const int waits_before = fixture_lock.lock_waits();
  {
    // The block's deadline passes once `process` waits for the lock.
    auto late = time.advance_when([&] { return fixture_lock.lock_waits() > waits_before; }, 3ms);
    insert.block();
  }
  EXPECT_TRUE(insert.dry_block());
  int blocks = 1;
  for (; blocks < 300; ++blocks) {
    testing::TestCallTime::advance(10ms);
    std::this_thread::sleep_for(1ms);  // the supervisor looks meanwhile
    insert.block();
    ASSERT_TRUE(insert.dry_block()) << blocks;
    ASSERT_FALSE(insert.slot.auto_bypassed) << "bypassed after " << blocks * 10 << " ms of the editor's lock";
  }
  EXPECT_FALSE(insert.slot.instance->hung());
  EXPECT_GE(plugins::plugin_dry_blocks() - dry_before, static_cast<std::uint64_t>(blocks)) << "every block counted dry";
  EXPECT_EQ(fixture_lock.lock_waits(), waits_before + 1) << "the late call was not made again";

  fixture_lock.hold(0);
  host.join();
  EXPECT_TRUE(eventually([&] {
    insert.block();
    return insert.processed_block();
  })) << "the plug-in sounds again once its editor lets go";
  EXPECT_FALSE(insert.slot.auto_bypassed);
  EXPECT_FALSE(insert.slot.bypassed);
  EXPECT_EQ(insert.bypassed, 0u);
}

// Block after block over budget, each waiting for the lock held at that
// moment. Held by the editor's timer, called by the host: no block counts
// toward the streak that bypasses the insert for good. Held by a thread of
// the plug-in's own, the same blocks bypass it at the eighth.
TEST(PluginGuiCalls, BlocksHeldUpByTheEditorCountTowardNoOverrunStreak) {
  struct Case {
    const char* name;
    bool by_host;
    int bypassed_at;  // the block whose overrun bypasses the insert, 0 when none
  };
  const Case cases[] = {
      {"the host's editor call holds the lock", true, 0},
      {"the plug-in's own thread holds the lock", false, kAutoBypassStreak},
  };
  const GuiLock fixture_lock;
  ASSERT_NE(fixture_lock.hold, nullptr);
  plugins::PluginCallPool& pool = plugins::ensure_plugin_call_pool();
  testing::TestCallTime time(pool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockedInsert insert;
    ASSERT_TRUE(insert.slot.instance);
    for (int block = 1; block <= 2 * kAutoBypassStreak; ++block) {
      SCOPED_TRACE(block);
      fixture_lock.hold(1);
      std::jthread holder = insert.fire_timer(c.by_host);
      const LetGo let_go{fixture_lock};
      ASSERT_TRUE(eventually([&] { return fixture_lock.holding() == 1; }));
      const int waits_before = fixture_lock.lock_waits();
      {
        // Past the block's budget (2.67 ms) by the wall clock too before the
        // call's deadline passes: the block is over budget. Timed from when
        // the call is seen waiting for the lock, which the block started
        // before: timed from before the block, a test thread the scheduler
        // held back between that moment and the block's own start left the
        // block under its budget on a loaded machine.
        std::optional<Clock::time_point> waiting_since;  // the clock thread's own
        auto late = time.advance_when(
            [&] {
              if (!waiting_since) {
                if (fixture_lock.lock_waits() <= waits_before) return false;
                waiting_since = Clock::now();
              }
              return Clock::now() - *waiting_since > 4ms;
            },
            3ms);
        insert.block();
      }
      ASSERT_TRUE(insert.dry_block());
      ASSERT_EQ(static_cast<int>(insert.slot.overrun_streak), c.bypassed_at != 0 ? block : 0);
      ASSERT_EQ(insert.slot.auto_bypassed, c.bypassed_at != 0 && block >= c.bypassed_at);
      fixture_lock.hold(0);
      holder.join();
      // The late call gets the lock and comes back before the next block.
      ASSERT_TRUE(eventually([&] { return plugins::plugin_calls_outstanding(pool) == 0; }));
      if (insert.slot.auto_bypassed) break;
    }
    EXPECT_EQ(insert.bypassed, c.bypassed_at != 0 ? 1u : 0u);
    insert.block();
    EXPECT_EQ(insert.processed_block(), c.bypassed_at == 0);
  }
}

}  // namespace
}  // namespace kv::audio::gui_call_test
