// Hosted plug-ins back to rest before a render, through the host thread's
// command: our ringing CLAP and VST3 instruments and effects fall silent at
// the reset and play again after it, whether they clear on CLAP's reset() or
// only on activation; no instance is reactivated while a call is inside it;
// a parked instrument keeps the notes it was sent; a hung or bypassed
// instance does not hold the reset up. The test's thread stands in for the audio thread (its blocks begin
// with the reset epoch's block start), another for the host thread.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_host_commands.hpp"
#include "plugins/plugin_reset.hpp"
#include "../support/plugin_call_fixture.hpp"
#include "../support/plugin_call_time.hpp"

namespace kv::audio::reset_test {
namespace {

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

}  // namespace
}  // namespace kv::audio::reset_test
