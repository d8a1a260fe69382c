// Hosted plug-ins back to rest before a render, through the host thread's
// command: our ringing CLAP and VST3 instruments and effects fall silent at
// the reset and play again after it, whether they clear on CLAP's reset() or
// only on activation; no instance is reactivated while a call is inside it;
// a parked instrument keeps the notes it was sent, also while it is being
// reactivated; a hung, bypassed or switched-off instance does not hold the
// reset up, and each instance waits on a park limit of its own; no call
// reaches a plug-in that refused to come back. The test's thread stands in
// for the audio thread (its blocks begin with the reset epoch's block
// start), another for the host thread.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/mixer/track_strip.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_host_commands.hpp"
#include "plugins/plugin_reset.hpp"
#include "../support/plugin_call_fixture.hpp"
#include "../support/plugin_call_time.hpp"

namespace kv::audio::reset_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kBlock = 480;
constexpr double kRate = 48000.0;

std::string vst3_bundle(const char* name) { return std::string(KV_TEST_VST3_DIR) + "/" + name + ".vst3"; }
std::string vst3_module(const char* name) {
#if defined(__aarch64__)
  const char* arch = "aarch64-linux";
#else
  const char* arch = "x86_64-linux";
#endif
  return vst3_bundle(name) + "/Contents/" + arch + "/" + name + ".so";
}

// A function the VST3 fixture module exports (the module the host loaded).
template <class Fn>
Fn fixture_fn(const char* module, const char* symbol) {
  void* handle = dlopen(vst3_module(module).c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr) << module;
  return handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, symbol));
}

// A function the CLAP fault fixture exports (the module the host loaded).
template <class Fn>
Fn clap_fault_fn(const char* symbol) {
  void* handle = dlopen(testing::fixture("faults").c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(handle, nullptr);
  return handle == nullptr ? nullptr : reinterpret_cast<Fn>(dlsym(handle, symbol));
}

int vst3_activations(const char* module) {
  struct Probe {
    int entries;
    int activations;
    int rest[4];
    double gain;
    std::int64_t start;
    std::size_t bytes;
    unsigned char first[8];
  };
  auto fn = fixture_fn<Probe (*)()>(module, "kv_vst3_probe");
  return fn == nullptr ? -1 : fn().activations;
}

// The host's handling with the audio side held here. Every call is waited
// for (the call pool's clock is held), whatever the machine's load.
struct Host {
  testing::TestCallTime time{plugins::ensure_plugin_call_pool()};
  plugins::PluginHostRegistries registries;
  plugins::PluginHostOutputs outputs;
  std::map<std::string, core::Owned<plugins::PluginInsert>> inserts;
  std::map<std::string, core::Owned<plugins::PluginInstrument>> instruments;

  Host() {
    // Crash markers go to a data folder of this process alone.
    const auto data = std::filesystem::temp_directory_path() / ("kv-plugin-reset-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    outputs.install_insert = [this](plugins::InsertInstall i) { inserts[i.track_id] = std::move(i.insert); };
    outputs.install_instrument = [this](plugins::InstrumentInstall i) {
      instruments[i.track_id] = std::move(i.instrument);
    };
    outputs.send_event = [](std::string) {};
    outputs.mark_latency_dirty = [] { return true; };
  }
  ~Host() { plugins::release_all_plugins(registries, outputs); }

  void load(plugins::PluginHostKind kind, const std::string& track, const std::string& path, const char* id) {
    plugins::PluginHostCommand c;
    c.kind = kind;
    c.sample_rate = kRate;
    c.track = track;
    c.instance_id = "fx";
    c.path = path;
    c.plugin_id = id;
    plugins::handle_plugin_host_command(registries, c, outputs);
  }
  void run(plugins::PluginHostCommand c) { plugins::handle_plugin_host_command(registries, c, outputs); }
};

plugins::PluginHostCommand reset_command(const std::shared_ptr<plugins::PluginResetTicket>& ticket) {
  plugins::PluginHostCommand c;
  c.kind = plugins::PluginHostKind::ResetProcessing;
  c.reset = ticket;
  return c;
}

struct RingCase {
  const char* what;
  plugins::PluginHostKind load;
  const char* path_kind;  // "clap" or the VST3 module's name
  const char* plugin_id;
  bool instrument;
};

std::string path_of(const RingCase& c) {
  return std::string(c.path_kind) == "clap" ? testing::fixture("ring") : vst3_bundle(c.path_kind);
}

// One block of the case's plug-in as the audio thread runs it: the reset
// epoch's block start, then the instrument with `note` (none: -1 off, 0 no
// event, 1 on) or the effect fed `feed`. Returns the block's peak.
float play_block(Host& h, const RingCase& c, int note, bool feed) {
  plugins::begin_plugin_block_rt();
  std::vector<float> l(kBlock, 0.0F), r(kBlock, 0.0F);
  if (c.instrument) {
    const plugins::PluginMidiEvent event{0, 0.0F, 69, 100, 0, static_cast<std::uint8_t>(note > 0 ? 1 : 0)};
    h.instruments.at("t")->process(l.data(), r.data(), kBlock, note != 0 ? &event : nullptr, note != 0 ? 1 : 0);
  } else {
    if (feed) {
      for (std::uint32_t i = 0; i < kBlock; ++i) {
        l[i] = r[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * i / kRate));
      }
    }
    h.inserts.at("t")->process(l.data(), r.data(), kBlock);
  }
  float peak = 0.0F;
  for (std::uint32_t i = 0; i < kBlock; ++i) peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
  return peak;
}

TEST(PluginReset, RingingPluginsFallSilentAtTheResetAndPlayAgainAfterIt) {
  using K = plugins::PluginHostKind;
  for (const RingCase& c : {RingCase{"CLAP instrument", K::LoadClapInstrument, "clap", "kv.test.ring", true},
                            RingCase{"VST3 instrument", K::LoadVst3Instrument, "KvRing", "KV Ring", true},
                            RingCase{"CLAP effect", K::LoadClapInsert, "clap", "kv.test.echo", false},
                            RingCase{"VST3 effect", K::LoadVst3Insert, "KvRing", "KV Echo", false},
                            // reset() does nothing: only a reactivation clears them
                            RingCase{"CLAP instrument cleared by activation", K::LoadClapInstrument, "clap",
                                     "kv.test.activation-ring", true},
                            RingCase{"CLAP effect cleared by activation", K::LoadClapInsert, "clap",
                                     "kv.test.activation-echo", false}}) {
    SCOPED_TRACE(c.what);
    Host h;
    h.load(c.load, "t", path_of(c), c.plugin_id);
    ASSERT_TRUE(c.instrument ? h.instruments.contains("t") && h.instruments.at("t")
                             : h.inserts.contains("t") && h.inserts.at("t"));
    // A note (or a burst) of a tenth of a second, then half a second of its tail.
    for (int b = 0; b < 10; ++b) (void)play_block(h, c, b == 0 ? 1 : 0, !c.instrument);
    float tail = 0.0F;
    for (int b = 0; b < 50; ++b) tail = play_block(h, c, b == 0 ? -1 : 0, false);
    ASSERT_GT(tail, 0.05F) << "the plug-in does not ring";

    auto ticket = std::make_shared<plugins::PluginResetTicket>();
    std::jthread host([&] { h.run(reset_command(ticket)); });
    ASSERT_TRUE(testing::eventually([&] {
      (void)play_block(h, c, 0, false);
      return ticket->done.load();
    }));
    host.join();
    EXPECT_EQ(ticket->reset.load(), 1U);
    EXPECT_EQ(ticket->left_out.load(), 0U);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(play_block(h, c, 0, false), 0.0F) << "block " << b << " after the reset";
    EXPECT_GT(play_block(h, c, 1, !c.instrument), 0.1F) << "the plug-in does not play after the reset";
  }
}

// Neither standard allows activation calls during `process`: the host
// thread waits until the call inside the plug-in came back, then
// reactivates it.
TEST(PluginReset, ACallInsideThePluginIsWaitedForNotOverlapped) {
  using K = plugins::PluginHostKind;
  struct HangCase {
    const char* what;
    K load;
    std::string path;
    const char* plugin_id;
    bool clap;
  };
  for (const HangCase& c : {HangCase{"VST3", K::LoadVst3Insert, vst3_bundle("KvFaults"), "", false},
                            HangCase{"CLAP", K::LoadClapInsert, testing::fixture("faults"), "kv.test.hang", true}}) {
    SCOPED_TRACE(c.what);
    Host h;
    h.load(c.load, "t", c.path, c.plugin_id);
    ASSERT_TRUE(h.inserts.contains("t") && h.inserts.at("t"));
    auto release_hang = c.clap ? clap_fault_fn<void (*)(int)>("kv_test_release_hang")
                               : fixture_fn<void (*)(int)>("KvFaults", "kv_vst3_release_hang");
    auto hang_entries = c.clap ? clap_fault_fn<int (*)()>("kv_test_hang_entries")
                               : fixture_fn<int (*)()>("KvFaults", "kv_vst3_hang_entries");
    auto clap_activations = c.clap ? clap_fault_fn<int (*)()>("kv_test_activations") : nullptr;
    ASSERT_TRUE(release_hang != nullptr && hang_entries != nullptr && (!c.clap || clap_activations != nullptr));
    const auto activations = [&] { return c.clap ? clap_activations() : vst3_activations("KvFaults"); };
    release_hang(0);  // the module's switch may have been left released
    const int entries = hang_entries();
    if (!c.clap) {
      plugins::PluginHostCommand hang;
      hang.kind = K::SetParam;
      hang.track = "t";
      hang.instance_id = "fx";
      hang.param_id = 0;
      hang.value = 0.5;  // mode 5: `process` blocks until released
      h.run(hang);
    }
    const int activated = activations();
    const auto block = [&] {
      plugins::begin_plugin_block_rt();
      std::vector<float> l(64, 0.0F), r(64, 0.0F);
      h.inserts.at("t")->process(l.data(), r.data(), 64);
    };

    std::jthread audio(block);
    ASSERT_TRUE(testing::eventually([&] { return hang_entries() == entries + 1; }));
    auto ticket = std::make_shared<plugins::PluginResetTicket>();
    std::jthread host([&] { h.run(reset_command(ticket)); });
    // However long the host thread waits, it does not reactivate the
    // plug-in under the call.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(ticket->done.load());
    EXPECT_EQ(activations(), activated);
    release_hang(1);
    audio.join();
    // Blocks go on: the CLAP reset epoch waits for one.
    ASSERT_TRUE(testing::eventually([&] {
      block();
      return ticket->done.load();
    }));
    host.join();
    EXPECT_EQ(ticket->reset.load(), 1U);
    EXPECT_EQ(ticket->left_out.load(), 0U);
    EXPECT_EQ(activations(), activated + 1);
  }
}

// While the host thread has a CLAP instrument parked its blocks are silent,
// and the notes sent meanwhile reach it once it is let go.
TEST(PluginReset, AParkedClapInstrumentKeepsTheNotesItWasSent) {
  Host h;
  const RingCase c{"CLAP instrument", plugins::PluginHostKind::LoadClapInstrument, "clap", "kv.test.ring", true};
  h.load(c.load, "t", path_of(c), c.plugin_id);
  ASSERT_TRUE(h.instruments.contains("t") && h.instruments.at("t"));
  std::atomic<std::uint8_t>& access = h.registries.clap_instruments.at("t").instance->access;
  ASSERT_EQ(access.load(), plugins::kPluginFree) << "the audio side holds the plug-in between its calls";
  access.store(plugins::kPluginParked);
  EXPECT_EQ(play_block(h, c, 1, false), 0.0F);
  EXPECT_EQ(play_block(h, c, 0, false), 0.0F);
  access.store(plugins::kPluginFree);
  EXPECT_GT(play_block(h, c, 0, false), 0.1F) << "the note sent while parked never arrived";
  EXPECT_EQ(access.load(), plugins::kPluginFree);
}

// A bypassed effect is not called and is reset at once; a hung one is left
// out at once: neither holds the render's reset up to the park's limit.
TEST(PluginReset, BypassedAndHungInstancesDoNotHoldTheResetUp) {
  Host h;
  h.load(plugins::PluginHostKind::LoadVst3Insert, "bypassed", vst3_bundle("KvRing"), "KV Echo");
  h.load(plugins::PluginHostKind::LoadVst3Insert, "hung", vst3_bundle("KvGain"), "");
  h.load(plugins::PluginHostKind::LoadClapInsert, "clap bypassed", testing::fixture("ring"), "kv.test.activation-echo");
  h.load(plugins::PluginHostKind::LoadClapInsert, "clap hung", testing::fixture("gain"), "kv.test.gain");
  for (const char* track : {"bypassed", "hung", "clap bypassed", "clap hung"}) {
    ASSERT_TRUE(h.inserts.contains(track) && h.inserts.at(track)) << track;
  }
  for (const char* track : {"bypassed", "clap bypassed"}) {
    h.inserts.at(track)->set_bypassed(true);
    std::vector<float> l(64, 0.0F), r(64, 0.0F);
    h.inserts.at(track)->process(l.data(), r.data(), 64);
  }
  // As the call pool marks an instance whose call never came back.
  h.registries.vst3_inserts.at({"hung", "fx"}).instance->hung.store(true);
  h.registries.clap_inserts.at({"clap hung", "fx"}).instance->hung.store(true);

  auto ticket = std::make_shared<plugins::PluginResetTicket>();
  const auto began = std::chrono::steady_clock::now();
  std::jthread host([&] { h.run(reset_command(ticket)); });
  // Device blocks go on (the CLAP reset epoch waits for one); they call no
  // plug-in, as none is called while bypassed or hung.
  ASSERT_TRUE(testing::eventually([&] {
    plugins::begin_plugin_block_rt();
    return ticket->done.load();
  }));
  host.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, plugins::kPluginParkLimit);
  EXPECT_EQ(ticket->reset.load(), 2U);
  EXPECT_EQ(ticket->left_out.load(), 2U);
}

// How the steered CLAP fixtures come back from their next activations
// (test_plugins.cpp).
enum Steer : int { kComesBack = 0, kActivateRefuses = 1, kStartRefuses = 2, kActivateWaits = 3 };

struct SteeredFixture {
  void (*steer)(int) = clap_fault_fn<void (*)(int)>("kv_test_steer");
  int (*waiting)() = clap_fault_fn<int (*)()>("kv_test_steer_waiting");
  int (*calls)() = clap_fault_fn<int (*)()>("kv_test_steered_calls");
  int (*stray_calls)() = clap_fault_fn<int (*)()>("kv_test_steered_stray_calls");
  [[nodiscard]] bool loaded() const {
    return steer != nullptr && waiting != nullptr && calls != nullptr && stray_calls != nullptr;
  }
  ~SteeredFixture() {
    if (steer != nullptr) steer(kComesBack);
  }
};

// Runs `done` when it goes: what lets a thread the test holds go on, so a
// test that fails early ends instead of waiting for the fixture's own 30 s.
// Declared after the thread, so it goes before the thread is joined.
struct AtExit {
  std::function<void()> done;
  ~AtExit() { done(); }
};

// An insert on a strip's slot, played in device blocks of 128 frames.
struct SlotRig {
  InsertSlot slot;
  std::vector<float> l = std::vector<float>(128);
  std::vector<float> r = std::vector<float>(128);
  std::uint32_t switched_off = 0;

  void device_block() {
    plugins::begin_plugin_block_rt();
    std::fill(l.begin(), l.end(), 0.1F);
    std::fill(r.begin(), r.end(), 0.1F);
    process_insert_slot_rt(slot, l.data(), r.data(), 128, InsertRun{}, 128.0 / kRate, switched_off);
  }

  // Block after block over budget until the slot switches off: each call is
  // held inside the plug-in (`hold(true)`) until the block's deadline has
  // passed, whenever the clock's thread gets to move the clock, then let
  // back and waited for; the last is still held when the slot switches off.
  void overrun_until_switched_off(const std::function<void(bool)>& hold, const std::function<int()>& entries,
                                  const std::function<int()>& returns) {
    for (int block = 1; block <= kAutoBypassStreak; ++block) {
      SCOPED_TRACE(block);
      hold(true);
      const int entered = entries();
      {
        auto late = testing::TestCallTime::advance_when([&] { return entries() > entered; }, 3ms);
        device_block();
      }
      ASSERT_EQ(static_cast<int>(slot.overrun_streak), block);
      if (block < kAutoBypassStreak) {
        hold(false);
        ASSERT_TRUE(testing::eventually([&] { return returns() == entries(); }));
      }
    }
  }
};

// A switched-off insert (auto-bypassed for overrunning at its eighth block
// over budget, its last call still out) is never called again, yet it gives
// its plug-in back once that call is back, so a render's reset parks and
// reactivates it at once and does not spend its park limit on it. Each
// instance has a limit of its own: one that never lets go within it costs
// the others nothing, and one whose call is running when the park starts is
// waited for and reset.
TEST(PluginReset, ASwitchedOffInsertHoldsNoResetUpAndEachInstanceWaitsOnItsOwnLimit) {
  using K = plugins::PluginHostKind;
  Host h;
  // In the park's order: one whose audio side never lets go, the one its
  // slot switches off, one whose call is running when the park starts.
  h.load(K::LoadClapInsert, "a held", testing::fixture("gain"), "kv.test.gain");
  h.load(K::LoadClapInsert, "b slow", testing::fixture("faults"), "kv.test.slow");
  h.load(K::LoadClapInsert, "c busy", testing::fixture("faults"), "kv.test.hang");
  for (const char* track : {"a held", "b slow", "c busy"}) {
    ASSERT_TRUE(h.inserts.contains(track) && h.inserts.at(track)) << track;
  }
  auto slow_entries = clap_fault_fn<int (*)()>("kv_test_slow_entries");
  auto slow_returns = clap_fault_fn<int (*)()>("kv_test_slow_returns");
  auto hang_entries = clap_fault_fn<int (*)()>("kv_test_hang_entries");
  auto activations = clap_fault_fn<int (*)()>("kv_test_activations");
  auto release_hang = clap_fault_fn<void (*)(int)>("kv_test_release_hang");
  auto slow_hold = clap_fault_fn<void (*)(int)>("kv_test_slow_hold");
  ASSERT_TRUE(slow_entries != nullptr && slow_returns != nullptr && hang_entries != nullptr &&
              activations != nullptr && release_hang != nullptr && slow_hold != nullptr);

  // The slow insert on a strip's slot, block after block over its budget.
  SlotRig rig;
  InsertSlot& slot = rig.slot;
  slot.id = "fx";
  slot.instance = std::move(h.inserts.at("b slow"));
  const AtExit slow_back{[&] { slow_hold(0); }};
  ASSERT_NO_FATAL_FAILURE(rig.overrun_until_switched_off([&](bool held) { slow_hold(held ? 1 : 0); }, slow_entries,
                                                         slow_returns));
  ASSERT_TRUE(slot.auto_bypassed);
  ASSERT_EQ(rig.switched_off, 1U);
  slow_hold(0);  // the call it was switched off in comes back
  const int slow_calls = slow_entries();

  // A call of the busy insert is inside the plug-in, and the held one's
  // audio side has its plug-in, as if a call of its never came back.
  release_hang(0);
  const int hang_entered = hang_entries();
  std::jthread busy([&] {
    std::vector<float> bl(64, 0.0F), br(64, 0.0F);
    h.inserts.at("c busy")->process(bl.data(), br.data(), 64);
  });
  const AtExit busy_back{[&] { release_hang(1); }};
  ASSERT_TRUE(testing::eventually([&] { return hang_entries() == hang_entered + 1; }));
  std::atomic<std::uint8_t>& held = h.registries.clap_inserts.at({"a held", "fx"}).instance->access;
  std::atomic<std::uint8_t>& slow = h.registries.clap_inserts.at({"b slow", "fx"}).instance->access;
  ASSERT_EQ(held.load(), plugins::kPluginFree);
  held.store(plugins::kPluginProcessing);
  const int activated = activations();

  auto ticket = std::make_shared<plugins::PluginResetTicket>();
  std::jthread host([&] { h.run(reset_command(ticket)); });
  // Device blocks go on; the switched-off slot makes no call in them. Its
  // plug-in is parked once its last call is back.
  const bool slow_parked = testing::eventually(
      [&] {
        rig.device_block();
        return slow.load() == plugins::kPluginParked;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(2 * plugins::kPluginParkLimit));
  // Only now does the busy call come back, while the park still waits for
  // the held one.
  release_hang(1);
  busy.join();
  ASSERT_TRUE(testing::eventually([&] {
    rig.device_block();
    return ticket->done.load();
  }));
  host.join();
  held.store(plugins::kPluginFree);
  EXPECT_TRUE(slow_parked) << "the switched-off insert never gave its plug-in back";
  EXPECT_EQ(ticket->reset.load(), 2U) << "the switched-off insert and the busy one are reactivated";
  EXPECT_EQ(ticket->left_out.load(), 1U) << "only the one that never let go is left out";
  EXPECT_EQ(activations(), activated + 2);
  EXPECT_EQ(slow_entries(), slow_calls) << "the switched-off insert was called again";
  EXPECT_TRUE(slot.auto_bypassed);
  EXPECT_EQ(slow.load(), plugins::kPluginFree);
}

// The same for a VST3 insert, its calls held inside KvFaults until the test
// lets them back: switched off with its last call still out, it gives its
// processor back once that call is back, and the reset takes it at once.
TEST(PluginReset, ASwitchedOffVst3InsertIsResetAtOnce) {
  Host h;
  h.load(plugins::PluginHostKind::LoadVst3Insert, "t", vst3_bundle("KvFaults"), "");
  ASSERT_TRUE(h.inserts.contains("t") && h.inserts.at("t"));
  auto release_hang = fixture_fn<void (*)(int)>("KvFaults", "kv_vst3_release_hang");
  auto entries = fixture_fn<int (*)()>("KvFaults", "kv_vst3_hang_entries");
  auto returns = fixture_fn<int (*)()>("KvFaults", "kv_vst3_hang_returns");
  ASSERT_TRUE(release_hang != nullptr && entries != nullptr && returns != nullptr);
  plugins::PluginHostCommand hang;
  hang.kind = plugins::PluginHostKind::SetParam;
  hang.track = "t";
  hang.instance_id = "fx";
  hang.param_id = 0;
  hang.value = 0.5;  // mode 5: `process` blocks until released
  h.run(hang);

  SlotRig rig;
  InsertSlot& slot = rig.slot;
  slot.id = "fx";
  slot.instance = std::move(h.inserts.at("t"));
  const AtExit calls_back{[&] { release_hang(1); }};
  ASSERT_NO_FATAL_FAILURE(
      rig.overrun_until_switched_off([&](bool held) { release_hang(held ? 0 : 1); }, entries, returns));
  ASSERT_TRUE(slot.auto_bypassed);
  // The call it was switched off in comes back only now.
  release_hang(1);
  ASSERT_TRUE(testing::eventually([&] { return returns() == entries(); }));
  const int calls = entries();
  const int activated = vst3_activations("KvFaults");

  auto ticket = std::make_shared<plugins::PluginResetTicket>();
  std::jthread host([&] { h.run(reset_command(ticket)); });
  ASSERT_TRUE(testing::eventually([&] {
    rig.device_block();
    return ticket->done.load();
  }));
  host.join();
  EXPECT_EQ(ticket->reset.load(), 1U);
  EXPECT_EQ(ticket->left_out.load(), 0U) << "the switched-off insert never gave its processor back";
  EXPECT_EQ(vst3_activations("KvFaults"), activated + 1);
  EXPECT_EQ(entries(), calls) << "the switched-off insert was called again";
}

// Holds the thread that reads a page of its own: the read faults, the fault
// waits until the test lets it go, then the page becomes readable and the
// read is made again. A `process` handed the page (an effect's input, an
// instrument's events) stops where it first reads it: after the top of its
// block, before it takes the plug-in for its call.
class ReadHold {
 public:
  ReadHold() {
    void* page = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    page_ = page == MAP_FAILED ? nullptr : static_cast<char*>(page);
    s_page.store(page_);
    s_released.store(false);
    s_holding.store(false);
    struct sigaction action {};
    action.sa_sigaction = &on_fault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    installed_ = page_ != nullptr && ::sigaction(SIGSEGV, &action, &s_previous) == 0;
  }
  ~ReadHold() {
    let_go();
    if (installed_) ::sigaction(SIGSEGV, &s_previous, nullptr);
    if (page_ != nullptr) ::munmap(page_, kBytes);
    s_page.store(nullptr);
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  [[nodiscard]] bool ready() const { return installed_; }
  template <class T>
  [[nodiscard]] T* as() const {
    return reinterpret_cast<T*>(page_);
  }
  // From now on the first read of the page holds the reader.
  void arm() const { ::mprotect(page_, kBytes, PROT_NONE); }
  [[nodiscard]] static bool holding() { return s_holding.load(); }
  static void let_go() { s_released.store(true); }

 private:
  static constexpr std::size_t kBytes = 4096;
  static void on_fault(int, siginfo_t* info, void*) {
    char* page = s_page.load();
    char* at = static_cast<char*>(info->si_addr);
    if (page == nullptr || at < page || at >= page + kBytes) {
      // Not ours: the fault is made again under the handler before ours.
      ::sigaction(SIGSEGV, &s_previous, nullptr);
      return;
    }
    s_holding.store(true);
    const timespec step{0, 1000000};
    while (!s_released.load()) ::nanosleep(&step, nullptr);
    ::mprotect(page, kBytes, PROT_READ | PROT_WRITE);
  }
  inline static std::atomic<char*> s_page{nullptr};
  inline static std::atomic<bool> s_holding{false};
  inline static std::atomic<bool> s_released{false};
  inline static struct sigaction s_previous {};
  char* page_ = nullptr;
  bool installed_ = false;
};

// The host thread reactivates a CLAP plug-in while its audio side is on its
// way to a call: the side is held after the top of its block, before it
// takes the plug-in. The plug-in refuses to come back (its activate, or its
// start_processing), the host thread lets it go inactive, and the side then
// goes on: it makes no call to the deactivated plug-in, then or later. The
// instrument runs on a thread of its own, as on the lookahead guard's
// worker, outside any device block.
TEST(PluginReset, NoCallReachesAClapPluginThatRefusedToComeBack) {
  using K = plugins::PluginHostKind;
  struct Case {
    const char* what;
    bool instrument;
    Steer refusal;
  };
  for (const Case& c : {Case{"effect, activate refuses", false, kActivateRefuses},
                        Case{"effect, start_processing refuses", false, kStartRefuses},
                        Case{"instrument, activate refuses", true, kActivateRefuses},
                        Case{"instrument, start_processing refuses", true, kStartRefuses}}) {
    SCOPED_TRACE(c.what);
    Host h;
    h.load(c.instrument ? K::LoadClapInstrument : K::LoadClapInsert, "t", testing::fixture("faults"),
           c.instrument ? "kv.test.steeredsynth" : "kv.test.steered");
    ASSERT_TRUE(c.instrument ? h.instruments.contains("t") && h.instruments.at("t")
                             : h.inserts.contains("t") && h.inserts.at("t"));
    const SteeredFixture fixture;  // after the load: the module it asks is loaded
    ASSERT_TRUE(fixture.loaded());
    plugins::ClapInstance& instance = c.instrument ? *h.registries.clap_instruments.at("t").instance
                                                   : *h.registries.clap_inserts.at({"t", "fx"}).instance;
    const plugins::PluginMidiEvent note{0, 0.0F, 69, 100, 0, 1};
    // One block, its input (the effect's left side, the instrument's
    // events) read from `input`.
    const auto block = [&](const void* input) {
      std::vector<float> l(64, 0.25F), r(64, 0.25F);
      if (c.instrument) {
        h.instruments.at("t")->process(l.data(), r.data(), 64, static_cast<const plugins::PluginMidiEvent*>(input), 1);
      } else {
        h.inserts.at("t")->process(const_cast<float*>(static_cast<const float*>(input)), r.data(), 64);
      }
      return r[0];
    };
    std::vector<float> left(64, 0.25F);
    const void* input = c.instrument ? static_cast<const void*>(&note) : left.data();
    (void)block(input);
    const int calls = fixture.calls();
    const int stray_calls = fixture.stray_calls();  // the module's, over every case
    ASSERT_GT(calls, 0);
    ASSERT_EQ(instance.access.load(), plugins::kPluginFree);

    ReadHold hold;
    ASSERT_TRUE(hold.ready());
    if (c.instrument) {
      *hold.as<plugins::PluginMidiEvent>() = note;
    } else {
      std::fill_n(hold.as<float>(), 64, 0.25F);
    }
    hold.arm();
    fixture.steer(c.refusal);
    std::jthread audio([&] { (void)block(hold.as<void>()); });
    const AtExit audio_on{[] { ReadHold::let_go(); }};
    ASSERT_TRUE(testing::eventually([] { return ReadHold::holding(); }));

    auto ticket = std::make_shared<plugins::PluginResetTicket>();
    std::jthread host([&] { h.run(reset_command(ticket)); });
    ASSERT_TRUE(testing::eventually([&] { return ticket->done.load(); }));
    host.join();
    EXPECT_EQ(ticket->reset.load(), 0U);
    EXPECT_EQ(ticket->left_out.load(), 1U);
    EXPECT_FALSE(instance.active.load());
    EXPECT_EQ(instance.access.load(), plugins::kPluginFree) << "let go, inactive";

    ReadHold::let_go();
    audio.join();
    // Passed over: the effect's block dry, the instrument adding nothing.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(block(input), 0.25F) << "block " << b;
    EXPECT_EQ(fixture.stray_calls(), stray_calls) << "a call reached the plug-in after it refused to come back";
    EXPECT_EQ(fixture.calls(), calls) << "the inactive plug-in was called";
    EXPECT_EQ(instance.access.load(), plugins::kPluginFree) << "its audio side keeps the plug-in it does not call";
  }
}

// While the host thread reactivates a parked CLAP instrument (inactive until
// its activate comes back), the live notes sent to it are kept, as for any
// parked instrument, and reach it after.
TEST(PluginReset, NotesSentWhileAClapInstrumentIsReactivatedReachItAfter) {
  Host h;
  h.load(plugins::PluginHostKind::LoadClapInstrument, "t", testing::fixture("faults"), "kv.test.steeredsynth");
  ASSERT_TRUE(h.instruments.contains("t") && h.instruments.at("t"));
  const SteeredFixture fixture;
  ASSERT_TRUE(fixture.loaded());
  plugins::ClapInstance& instance = *h.registries.clap_instruments.at("t").instance;
  const auto play = [&](int note) {
    plugins::begin_plugin_block_rt();
    std::vector<float> l(kBlock, 0.0F), r(kBlock, 0.0F);
    const plugins::PluginMidiEvent event{0, 0.0F, 69, 100, 0, static_cast<std::uint8_t>(note > 0 ? 1 : 0)};
    h.instruments.at("t")->process(l.data(), r.data(), kBlock, note != 0 ? &event : nullptr, note != 0 ? 1 : 0);
    return *std::max_element(l.begin(), l.end());
  };
  EXPECT_GT(play(1), 0.1F) << "the instrument does not play";
  EXPECT_EQ(play(-1), 0.0F);

  fixture.steer(kActivateWaits);
  auto ticket = std::make_shared<plugins::PluginResetTicket>();
  std::jthread host([&] { h.run(reset_command(ticket)); });
  const AtExit activation_back{[&] { fixture.steer(kComesBack); }};
  ASSERT_TRUE(testing::eventually([&] { return fixture.waiting() == 1; }));
  // The host thread is inside the reactivation: the plug-in deactivated,
  // its next activate not back yet.
  EXPECT_FALSE(instance.active.load());
  EXPECT_EQ(play(1), 0.0F) << "an instrument being reactivated adds nothing";
  EXPECT_EQ(play(0), 0.0F);
  fixture.steer(kComesBack);
  ASSERT_TRUE(testing::eventually([&] {
    (void)play(0);
    return ticket->done.load();
  }));
  host.join();
  EXPECT_EQ(ticket->reset.load(), 1U);
  EXPECT_EQ(ticket->left_out.load(), 0U);
  EXPECT_GT(play(0), 0.1F) << "the note sent during the reactivation never arrived";
  EXPECT_EQ(instance.access.load(), plugins::kPluginFree);
}

}  // namespace
}  // namespace kv::audio::reset_test
