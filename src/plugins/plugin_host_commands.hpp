// The host thread's registries of loaded CLAP and VST3 instances and the handling of
// one command against them: load and unload of inserts and instruments,
// parameters and state. What leaves the thread goes through the outputs
// (install hand-overs to the audio side, event texts to the clients), so
// the handling is testable without the thread.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugins/clap_instance.hpp"
#include "plugins/plugin_host.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_seams.hpp"
#include "plugins/vst3_instance.hpp"

namespace kv::plugins {

struct PluginHostOutputs {
  std::function<void(InsertInstall)> install_insert;
  std::function<void(InstrumentInstall)> install_instrument;
  std::function<void(std::string)> send_event;
  // Asks the audio side to re-derive delay compensation; false when the
  // request could not be queued.
  std::function<bool()> mark_latency_dirty;
};

struct PluginInstanceInfo {
  std::string name;
  std::string path;
  std::string format;
  double loaded_sample_rate = 0.0;
};

struct PluginHostRegistries {
  std::map<std::pair<std::string, std::string>, LoadedClap> clap_inserts;
  std::map<std::string, LoadedClap> clap_instruments;
  std::map<std::pair<std::string, std::string>, LoadedVst3> vst3_inserts;
  std::map<std::string, LoadedVst3> vst3_instruments;
  std::map<std::pair<std::string, std::string>, PluginInstanceInfo> insert_info;
  std::map<std::string, PluginInstanceInfo> instrument_info;
};

// Handles one command on the host thread. Load kinds write the loading
// crash marker around the load.
void handle_plugin_host_command(PluginHostRegistries& registries, const PluginHostCommand& command,
                                PluginHostOutputs& outputs);

// Drains every instance's feedback ring and pending requests into report
// events, runs the due timers, and gives the smallest timer period (0 when
// no instance has timers). One pass of the host loop; host thread.
double drain_plugin_reports(PluginHostRegistries& registries, PluginHostOutputs& outputs, double now_ms);

// Reports an instance's new latency ("PLUGIN_LATENCY_CHANGED") and marks
// delay compensation for re-alignment. `instance_id` is null for an
// instrument; `format` is "CLAP" or "VST3". Host thread.
void report_plugin_latency_changed(PluginHostOutputs& outputs, const std::string& track,
                                   const std::string* instance_id, std::uint32_t samples, const char* format);

// The one identity of an insert, for the strip and the rendering marker:
// 64-bit FNV-1a over the track id, a zero byte and the instance id, 0
// replaced by 1 (the zero byte keeps "ab"+"c" apart from "a"+"bc").
[[nodiscard]] std::uint64_t insert_identity_hash(std::string_view track_id, std::string_view instance_id) noexcept;

// The loaded insert whose identity is `hash`, for the rendering marker.
[[nodiscard]] const PluginInstanceInfo* insert_info_by_identity(const PluginHostRegistries& registries,
                                                                std::uint64_t hash);

// The rendering crash marker as the host thread last wrote it. Its own lock
// serialises the host thread's passes with the closing at a clean exit.
struct RenderMarker {
  std::mutex mutex;
  bool closed = false;                                        // guarded by mutex
  std::optional<std::pair<std::string, std::string>> named;  // (path, format), guarded by mutex
};
// The engine's one.
[[nodiscard]] RenderMarker& process_render_marker();

// One pass of the host thread over the rendering-insert word: names the
// insert whose identity is `word` in "plugin-rendering.json", or removes the
// file when the word is 0 or names no loaded insert. The file is touched only
// when that changes (a failed write is not retried until then), never once
// the fatal-signal handler has written its own marker, and never after
// close_render_marker. Host thread.
void pass_render_marker(const PluginHostRegistries& registries, std::uint64_t word, RenderMarker& marker);

// A clean exit: the process does not wait for the host thread, so a marker
// its last pass wrote would name a plug-in that never crashed to the next
// start. Removes the file and ends the passes. Any thread.
void close_render_marker(RenderMarker& marker);

// Releases every instance (the thread's end): detaches each from the audio
// side first, then tears it down.
void release_all_plugins(PluginHostRegistries& registries, PluginHostOutputs& outputs);

}  // namespace kv::plugins
