// The host thread's command handling against the test plug-ins: what the
// audio side is handed, in which order, and what the clients are told.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/track_strip.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/plugin_host_commands.hpp"
#include "plugins/quarantine.hpp"
#include "../support/plugin_call_fixture.hpp"
#include "../support/plugin_call_time.hpp"

namespace kv::audio {
namespace {

using testing::fixture;

// Stands in for the audio side: holds what it is handed and lets go when
// told to, as the strips do. Its blocks are waited for (the call pool's
// clock is held): what the plug-in does in a block is measured, not
// whether the machine ran its call in time. Its end unloads what is left
// through `outputs`: whatever a test's own callbacks there capture must be
// declared before the harness.
struct Harness {
  testing::TestCallTime time{plugins::ensure_plugin_call_pool()};
  plugins::PluginHostRegistries registries;
  plugins::PluginHostOutputs outputs;
  std::map<std::pair<std::string, std::string>, Owned<plugins::PluginInsert>> inserts;
  std::map<std::string, Owned<plugins::PluginInstrument>> instruments;
  std::vector<nlohmann::json> events;
  std::vector<std::string> log;  // "insert+", "insert-", "event:<name>" in order

  Harness() {
    // Crash markers go to a data folder of this process alone: tests that
    // load in other processes write and remove their own markers meanwhile.
    const auto data = std::filesystem::temp_directory_path() / ("kv-plugin-host-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data);
    ::setenv("LOCALAPPDATA", data.c_str(), 1);
    outputs.install_insert = [this](plugins::InsertInstall i) {
      log.push_back(i.insert ? "insert+" : "insert-");
      inserts[{i.track_id, i.instance_id}] = std::move(i.insert);
    };
    outputs.install_instrument = [this](plugins::InstrumentInstall i) {
      log.push_back(i.instrument ? "instrument+" : "instrument-");
      instruments[i.track_id] = std::move(i.instrument);
    };
    outputs.send_event = [this](std::string text) {
      events.push_back(nlohmann::json::parse(text));
      log.push_back("event:" + events.back().at("event").get<std::string>());
    };
  }
  ~Harness() { plugins::release_all_plugins(registries, outputs); }
  void run(plugins::PluginHostCommand c) { plugins::handle_plugin_host_command(registries, c, outputs); }
};

plugins::PluginHostCommand insert_load(const std::string& path, const char* id = "") {
  plugins::PluginHostCommand c;
  c.kind = plugins::PluginHostKind::LoadClapInsert;
  c.sample_rate = 48000.0;
  c.track = "t1";
  c.instance_id = "fx1";
  c.path = path;
  c.plugin_id = id;
  return c;
}
plugins::PluginHostCommand on_slot(plugins::PluginHostKind kind) {
  plugins::PluginHostCommand c;
  c.kind = kind;
  c.track = "t1";
  c.instance_id = "fx1";
  return c;
}

TEST(PluginHostCommands, InsertLifecycleParamsAndState) {
  Harness h;
  h.run(insert_load(fixture("gain")));
  ASSERT_EQ(h.log, (std::vector<std::string>{"insert+", "event:PLUGIN_LOADED"}));
  const auto& loaded = h.events.at(0);
  EXPECT_EQ(loaded.at("ok"), true);
  EXPECT_EQ(loaded.at("format"), "CLAP");
  EXPECT_EQ(loaded.at("plugin_id"), "kv.test.gain");
  EXPECT_EQ(loaded.at("name"), "Test Gain");
  EXPECT_EQ(loaded.at("latency_samples"), 0);
  EXPECT_FALSE(std::filesystem::exists(plugins::quarantine_file_path().replace_filename("plugin-loading.json")));

  plugins::PluginHostCommand set = on_slot(plugins::PluginHostKind::SetParam);
  set.param_id = 7;
  set.value = 0.5;
  h.run(set);
  std::vector<float> l(32, 0.5F), r(32, 0.5F);
  h.inserts.at({"t1", "fx1"})->process(l.data(), r.data(), 32);
  EXPECT_EQ(l[3], 0.25F);

  h.run(on_slot(plugins::PluginHostKind::SaveState));
  ASSERT_EQ(h.events.back().at("event"), "PLUGIN_STATE");
  EXPECT_EQ(h.events.back().at("state"), "AAAAAAAA4D8=");  // 0.5 as 8 little-endian bytes

  set.value = 2.0;
  h.run(set);
  h.inserts.at({"t1", "fx1"})->process(l.data(), r.data(), 32);
  plugins::PluginHostCommand restore = on_slot(plugins::PluginHostKind::LoadState);
  restore.state = {0, 0, 0, 0, 0, 0, 0xE0, 0x3F};
  h.run(restore);
  ASSERT_EQ(h.events.back().at("event"), "PLUGIN_PARAMS");
  EXPECT_EQ(h.events.back().at("params").at(0).at("value"), 0.5);
  EXPECT_EQ(h.events.back().at("params").at(0).at("id"), 7);

  h.log.clear();
  h.run(on_slot(plugins::PluginHostKind::UnloadInsert));
  EXPECT_EQ(h.log, (std::vector<std::string>{"insert-", "event:PLUGIN_UNLOADED"}));
  EXPECT_TRUE(h.registries.clap_inserts.empty());
  h.run(on_slot(plugins::PluginHostKind::UnloadInsert));  // an empty slot still answers ok
  EXPECT_EQ(h.events.back().at("ok"), true);
  h.run(on_slot(plugins::PluginHostKind::GetParams));
  EXPECT_TRUE(h.events.back().at("params").empty());
}

TEST(PluginHostCommands, RefusedLoadsSayWhyAndLeaveTheSlotEmpty) {
  Harness h;
  h.run(insert_load(fixture("gain")));
  h.log.clear();
  h.run(insert_load(fixture("instrument")));
  // The old insert is detached before the new load is tried.
  EXPECT_EQ(h.log, (std::vector<std::string>{"insert-", "event:PLUGIN_LOADED"}));
  EXPECT_EQ(h.events.back().at("ok"), false);
  EXPECT_EQ(h.events.back().at("reason"), "instrument_on_insert");
  EXPECT_TRUE(h.registries.clap_inserts.empty());
  EXPECT_TRUE(h.registries.insert_info.empty());
  // A failed load removes its crash marker too.
  EXPECT_FALSE(std::filesystem::exists(plugins::quarantine_file_path().replace_filename("plugin-loading.json")));

  h.run(insert_load(fixture("gain"), "kv.test.nothing"));
  EXPECT_TRUE(h.events.back().at("reason").is_null());
  EXPECT_EQ(h.events.back().at("plugin_id"), "kv.test.nothing");

  plugins::PluginHostCommand vst3 = insert_load("/x/y.vst3");
  vst3.kind = plugins::PluginHostKind::LoadVst3Insert;
  h.run(vst3);
  EXPECT_EQ(h.events.back().at("error"), "no VST3 binary found inside '/x/y.vst3'");
  EXPECT_EQ(h.events.back().at("format"), "VST3");
}

TEST(PluginHostCommands, InstrumentLoadListsItsOutputBuses) {
  Harness h;
  plugins::PluginHostCommand c;
  c.kind = plugins::PluginHostKind::LoadClapInstrument;
  c.sample_rate = 48000.0;
  c.track = "t2";
  c.path = fixture("instrument");
  h.run(c);
  ASSERT_EQ(h.log, (std::vector<std::string>{"instrument+", "event:INSTRUMENT_LOADED"}));
  const auto& e = h.events.back();
  EXPECT_EQ(e.at("ok"), true);
  EXPECT_EQ(e.at("output_buses"), nlohmann::json::parse(R"([{"channels":2,"index":0,"name":"Main"},
                                                            {"channels":1,"index":1,"name":"Aux"}])"));
  plugins::PluginHostCommand unload;
  unload.kind = plugins::PluginHostKind::UnloadInstrument;
  unload.track = "t2";
  h.run(unload);
  EXPECT_EQ(h.events.back().at("event"), "INSTRUMENT_UNLOADED");
  EXPECT_TRUE(h.registries.clap_instruments.empty());
}

// The loading marker covers the plug-in's own load code only: once the
// instance is handed to the audio thread, its first block may crash the
// process, and a loading marker left then would make the next start
// quarantine the plug-in as one that crashes while loading.
TEST(PluginHostCommands, TheLoadingMarkerIsGoneWhenTheInstanceIsHandedToTheAudioThread) {
  const auto loading = [] { return plugins::quarantine_file_path().replace_filename("plugin-loading.json"); };
  struct Case {
    plugins::PluginHostKind kind;
    const char* fixture;
  };
  for (const Case c : {Case{plugins::PluginHostKind::LoadClapInsert, "gain"},
                       Case{plugins::PluginHostKind::LoadClapInstrument, "instrument"}}) {
    // Declared before the harness: its end unloads the plug-in through the
    // callbacks below, which still write here.
    std::vector<bool> marker_at_install;
    Harness h;
    h.outputs.install_insert = [&](plugins::InsertInstall i) {
      marker_at_install.push_back(std::filesystem::exists(loading()));
      h.inserts[{i.track_id, i.instance_id}] = std::move(i.insert);
    };
    h.outputs.install_instrument = [&](plugins::InstrumentInstall i) {
      marker_at_install.push_back(std::filesystem::exists(loading()));
      h.instruments[i.track_id] = std::move(i.instrument);
    };
    plugins::PluginHostCommand load = insert_load(fixture(c.fixture));
    load.kind = c.kind;
    h.run(load);
    EXPECT_EQ(marker_at_install, std::vector<bool>{false}) << c.fixture;
    EXPECT_FALSE(std::filesystem::exists(loading())) << c.fixture;
  }
}

// A stream change reports every instance loaded at another rate, each time
// the check runs, until it is reloaded; half a hertz or less is no change.
TEST(PluginHostCommands, ASampleRateCheckReportsEveryInstanceStillAtItsOldRate) {
  Harness h;
  h.run(insert_load(fixture("gain")));
  plugins::PluginHostCommand synth;
  synth.kind = plugins::PluginHostKind::LoadClapInstrument;
  synth.sample_rate = 48000.0;
  synth.track = "t2";
  synth.path = fixture("instrument");
  h.run(synth);
  const auto check = [&](double rate) {
    h.events.clear();
    plugins::PluginHostCommand c;
    c.kind = plugins::PluginHostKind::CheckSampleRate;
    c.sample_rate = rate;
    h.run(c);
    return h.events;
  };
  for (const double same : {48000.0, 48000.5, 47999.5}) EXPECT_TRUE(check(same).empty()) << same;

  for (int pass = 0; pass < 2; ++pass) {
    const auto ev = check(44100.0);
    ASSERT_EQ(ev.size(), 2u) << "pass " << pass;
    EXPECT_EQ(ev[0], nlohmann::json::parse(R"({"event":"PLUGIN_SAMPLE_RATE_STALE","track_id":"t1",
        "instance_id":"fx1","name":"Test Gain","format":"CLAP","path":")" + fixture("gain") + R"(",
        "loaded_sample_rate":48000.0,"stream_sample_rate":44100.0})"));
    EXPECT_EQ(ev[1].at("track_id"), "t2");
    EXPECT_FALSE(ev[1].contains("instance_id")) << "an instrument is named by its track";
    EXPECT_EQ(ev[1].at("loaded_sample_rate"), 48000.0);
    EXPECT_EQ(ev[1].at("path"), fixture("instrument"));
  }
  // A rate that cannot be compared counts as changed and is written as null.
  const auto nan = check(std::nan(""));
  ASSERT_EQ(nan.size(), 2u);
  EXPECT_TRUE(nan[0].at("stream_sample_rate").is_null());

  // Reloaded at the new rate, the insert is no longer reported.
  plugins::PluginHostCommand reload = insert_load(fixture("gain"));
  reload.sample_rate = 44100.0;
  h.run(reload);
  const auto after = check(44100.0);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].at("track_id"), "t2");
}

}  // namespace
}  // namespace kv::audio

namespace kv::audio {
namespace {

TEST(PluginHostReports, EditsLatencyAndRestartBecomeEventsAndReAlignDelay) {
  int dirty = 0;  // outlives the harness, whose callbacks count into it
  Harness h;
  h.outputs.mark_latency_dirty = [&] {
    ++dirty;
    return true;
  };
  h.run(insert_load(fixture("latency")));
  plugins::PluginHostCommand instr;
  instr.kind = plugins::PluginHostKind::LoadClapInstrument;
  instr.track = "t9";
  instr.sample_rate = 48000.0;
  instr.path = fixture("instrument");
  h.run(instr);
  h.events.clear();

  plugins::LoadedClap& fx = h.registries.clap_inserts.at({"t1", "fx1"});
  plugins::PluginFeedbackEvent edit{plugins::PluginFeedbackKind::ParamEdit, 3, std::nan(""), 0, 0};
  ASSERT_TRUE(fx.feedback->try_push(edit));
  const plugins::clapabi::clap_host* host = &fx.instance->host;
  static_cast<const plugins::clapabi::clap_host_latency*>(host->get_extension(host, "clap.latency"))->changed(host);
  plugins::LoadedClap& synth = h.registries.clap_instruments.at("t9");
  synth.instance->host.request_restart(&synth.instance->host);

  EXPECT_EQ(plugins::drain_plugin_reports(h.registries, h.outputs, 0.0), 0.0);  // no timers
  ASSERT_EQ(h.events.size(), 3u);
  EXPECT_EQ(h.events[0], nlohmann::json::parse(R"({"event":"PLUGIN_PARAM_EDIT","format":"CLAP","instance_id":"fx1",
                                                   "param_id":3,"track_id":"t1","value":null})"));
  EXPECT_EQ(h.events[1].at("event"), "PLUGIN_LATENCY_CHANGED");
  EXPECT_EQ(h.events[1].at("latency_samples"), 64.0);
  EXPECT_EQ(dirty, 1);
  EXPECT_EQ(h.events[2].at("event"), "PLUGIN_RESTART_REQUESTED");
  EXPECT_TRUE(h.events[2].at("instance_id").is_null());  // an instrument's report
  EXPECT_EQ(h.events[2].at("track_id"), "t9");
}

TEST(PluginHostReports, RestartRequestReactivatesWithTheNewLatencyAndReAttaches) {
  int dirty = 0;  // outlives the harness, whose callbacks count into it
  Harness h;
  h.outputs.mark_latency_dirty = [&] {
    ++dirty;
    return true;
  };
  h.run(insert_load(fixture("latency")));
  void* lib = dlopen(fixture("latency").c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto* activations = reinterpret_cast<int (*)()>(dlsym(lib, "kv_test_activations"));
  const int activated = activations();
  plugins::PluginHostCommand set = on_slot(plugins::PluginHostKind::SetParam);
  set.param_id = 1;
  set.value = 100.0;
  h.run(set);
  // The plug-in takes the change in its next block and asks for a restart.
  std::vector<float> l(32, 0.0F), r(32, 0.0F);
  h.inserts.at({"t1", "fx1"})->process(l.data(), r.data(), 32);
  h.log.clear();
  h.events.clear();

  (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
  EXPECT_EQ(h.log, (std::vector<std::string>{"event:PLUGIN_RESTART_REQUESTED", "insert-", "insert+",
                                             "event:PLUGIN_LATENCY_CHANGED"}));
  EXPECT_EQ(activations(), activated + 1);
  ASSERT_FALSE(h.events.empty());
  EXPECT_EQ(h.events.back().at("latency_samples"), 100.0);
  EXPECT_EQ(dirty, 1);
  plugins::PluginInsert& fresh = *h.inserts.at({"t1", "fx1"});
  EXPECT_EQ(fresh.latency_samples(), 100u);
  // The reattached plug-in runs with its new delay: an impulse comes out
  // 100 samples late.
  std::vector<float> out;
  for (int block = 0; block < 4; ++block) {
    std::vector<float> bl(32, 0.0F), br(32, 0.0F);
    if (block == 0) bl[0] = br[0] = 1.0F;
    fresh.process(bl.data(), br.data(), 32);
    out.insert(out.end(), bl.begin(), bl.end());
  }
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i == 100 ? 1.0F : 0.0F) << i;

  // A restart that leaves the latency as it was reactivates and re-attaches
  // without a latency report.
  h.log.clear();
  h.registries.clap_inserts.at({"t1", "fx1"}).instance->host.request_restart(
      &h.registries.clap_inserts.at({"t1", "fx1"}).instance->host);
  (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
  EXPECT_EQ(h.log, (std::vector<std::string>{"event:PLUGIN_RESTART_REQUESTED", "insert-", "insert+"}));
  EXPECT_EQ(activations(), activated + 2);
  EXPECT_EQ(dirty, 1);
  dlclose(lib);
}

TEST(PluginHostReports, TheRenderingMarkerFollowsTheInsertTheAudioSideIsIn) {
  Harness h;
  h.run(insert_load(fixture("gain")));
  plugins::PluginHostCommand second = insert_load(fixture("latency"));
  second.instance_id = "fx2";
  h.run(second);
  const auto marker = plugins::quarantine_file_path().replace_filename("plugin-rendering.json");
  std::filesystem::remove(marker);
  const auto read = [&] {
    std::ifstream in(marker, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  plugins::RenderMarker state;
  plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx1"), state);
  EXPECT_EQ(read(), plugins::plugin_crash_marker_text(fixture("gain"), "CLAP"));
  // Deleted by hand while the same insert runs: not written again until
  // the insert changes.
  std::filesystem::remove(marker);
  plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx1"), state);
  EXPECT_FALSE(std::filesystem::exists(marker));
  plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx2"), state);
  EXPECT_EQ(read(), plugins::plugin_crash_marker_text(fixture("latency"), "CLAP"));
  // Outside every insert, or inside one the host does not know: no marker.
  for (const std::uint64_t word : {std::uint64_t{0}, plugins::insert_identity_hash("t1", "gone")}) {
    plugins::RenderMarker fresh;
    plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx2"), fresh);
    ASSERT_TRUE(std::filesystem::exists(marker));
    plugins::pass_render_marker(h.registries, word, fresh);
    EXPECT_FALSE(std::filesystem::exists(marker)) << word;
  }
  // A clean exit takes the marker away for good: a pass the host thread
  // makes after it writes nothing.
  plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx1"), state);
  ASSERT_TRUE(std::filesystem::exists(marker));
  plugins::close_render_marker(state);
  EXPECT_FALSE(std::filesystem::exists(marker));
  plugins::pass_render_marker(h.registries, plugins::insert_identity_hash("t1", "fx2"), state);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(PluginHostReports, InsertIdentitySeparatesTrackFromInstance) {
  EXPECT_NE(plugins::insert_identity_hash("ab", "c"), plugins::insert_identity_hash("a", "bc"));
  EXPECT_EQ(plugins::insert_identity_hash("", ""), 0xaf63bd4c8601b7dfULL);  // FNV-1a of one zero byte
  Harness h;
  h.run(insert_load(fixture("gain")));
  const plugins::PluginInstanceInfo* info = plugins::insert_info_by_identity(h.registries, plugins::insert_identity_hash("t1", "fx1"));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->path, fixture("gain"));
  EXPECT_EQ(info->format, "CLAP");
  EXPECT_EQ(plugins::insert_info_by_identity(h.registries, 0), nullptr);
  EXPECT_EQ(plugins::insert_info_by_identity(h.registries, plugins::insert_identity_hash("t1", "fx2")), nullptr);
}


TEST(ClapRealTime, TenThousandBlocksOfFourInsertsAndAnInstrumentAllocateNothing) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "allocation guard not built";
  Harness h;
  const char* ids[] = {"a", "b", "c", "d"};
  const char* files[] = {"gain", "latency", "gain", "faults"};
  for (int i = 0; i < 4; ++i) {
    plugins::PluginHostCommand load = insert_load(fixture(files[i]), i == 3 ? "kv.test.leftonly" : "");
    load.instance_id = ids[i];
    h.run(load);
  }
  plugins::PluginHostCommand instr;
  instr.kind = plugins::PluginHostKind::LoadClapInstrument;
  instr.track = "t1";
  instr.sample_rate = 48000.0;
  instr.path = fixture("instrument");
  h.run(instr);
  plugins::PluginInstrument* synth = h.instruments["t1"].get();
  ASSERT_NE(synth, nullptr);
  // The inserts run in strip slots, as the mixer runs them, with the
  // rendering word written around each call.
  std::vector<InsertSlot> slots;
  for (const char* id : ids) {
    ASSERT_TRUE(static_cast<bool>(h.inserts[{"t1", id}])) << id;
    InsertSlot slot;
    slot.id = id;
    slot.identity = plugins::insert_identity_hash("t1", id);
    slot.instance = std::move(h.inserts[{"t1", id}]);
    slots.push_back(std::move(slot));
  }
  plugins::PluginHostCommand set = on_slot(plugins::PluginHostKind::SetParam);
  set.instance_id = "a";
  set.param_id = 7;
  std::vector<float> l(128, 0.1F), r(128, 0.1F), dl(128), dr(128);
  const plugins::PluginMidiEvent notes[2] = {{3, 0.0F, 60, 100, 0, 1}, {90, 25.0F, 64, 100, 2, 1}};
  std::uint32_t bypassed = 0;
  for (int block = 0; block < 10000; ++block) {
    if (block % 100 == 0) {
      set.value = (block % 200) / 100.0;
      h.run(set);  // the host side, off the guard
      (void)plugins::drain_plugin_reports(h.registries, h.outputs, 0.0);
    }
    RtGuardScope guard;
    for (InsertSlot& slot : slots) {
      slot.instance->set_midi_events(notes, 2);
      const InsertRun run{0.5F, SlotStereoMode::MidSide, dl.data(), dr.data()};
      process_insert_slot_rt(slot, l.data(), r.data(), 128, run, 1.0, bypassed);
    }
    synth->process(l.data(), r.data(), 128, notes, block % 50 == 0 ? 2 : 0);
    if (block % 1000 == 500) synth->all_notes_off();
  }
  EXPECT_EQ(bypassed, 0U);
  for (InsertSlot& slot : slots) h.inserts[{"t1", slot.id}] = std::move(slot.instance);
}

}  // namespace
}  // namespace kv::audio
