// Loading a CLAP module and creating one running instance from it (host
// thread only), the instance handle shared by the host thread and the audio
// side, and the host-side operations on it: state, parameters, teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/bounded.hpp"
#include "plugins/clap_abi.hpp"
#include "plugins/plugin_access.hpp"
#include "plugins/plugin_gui_calls.hpp"

namespace kv::plugins {

inline constexpr std::uint32_t kClapMaxFrames = 8192;
inline constexpr std::uint32_t kClapMaxPorts = 16;
inline constexpr std::uint32_t kClapMaxPortChannels = 32;

struct PluginParamChange {
  std::uint32_t param_id = 0;
  double value = 0.0;
};

enum class PluginFeedbackKind : std::uint8_t {
  ParamGestureBegin = 0,
  ParamEdit = 1,
  ParamGestureEnd = 2,
  LatencyChanged = 3,
  RestartRequested = 4,
};
struct PluginFeedbackEvent {
  PluginFeedbackKind kind = PluginFeedbackKind::ParamEdit;
  std::uint32_t param_id = 0;  // gestures, edits
  double value = 0.0;          // edits
  std::uint32_t samples = 0;   // latency
  std::int32_t flags = 0;      // restart
};

using ParamQueue = kv::core::detail::BoundedRing<PluginParamChange>;
using FeedbackRing = kv::core::detail::BoundedRing<PluginFeedbackEvent>;
inline constexpr std::size_t kClapParamQueueCapacity = 256;
inline constexpr std::size_t kClapFeedbackCapacity = 256;

// Puts a change on the queue; when it is full the oldest change makes room,
// so the newest value always arrives. Host thread.
void push_param_change(ParamQueue& queue, PluginParamChange change) noexcept;

struct ClapModule;  // one loaded .clap file, initialised once

// Requests a plug-in may raise from any thread.
struct ClapHostShared {
  std::atomic<std::uint64_t> pending_resize{0};
  std::atomic<bool> restart{false};
  std::atomic<bool> process{false};
  std::atomic<bool> callback{false};
  std::atomic<bool> show{false};
  std::atomic<bool> hide{false};
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_destroyed{false};
};

struct ClapTimer {
  double period_ms = 0.0;
  double next_due_ms = 0.0;
  std::uint32_t timer_id = 0;
};

// A descriptor the plug-in asked the host loop to watch.
struct ClapFdWatch {
  int fd = -1;
  std::uint32_t flags = 0;  // CLAP_POSIX_FD_* bits
};

// Touched by the host thread only (the plug-in's main thread).
struct ClapHostMainThread {
  std::vector<ClapFdWatch> fds;
  std::vector<ClapTimer> timers;
  std::uint32_t next_timer_id = 1;
  bool latency_changed = false;
  // The plug-in's editor went with its X server: its descriptors and timers
  // are served no more, and its editor is never taken down (both would
  // only meet the dead connection).
  bool gui_lost = false;
};

// One audio port as the plug-in declared it.
struct ClapPortInfo {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t channel_count = 0;  // at least 1
};

// The instance handle. Whoever drops the last reference stops, deactivates
// and destroys the plug-in, then releases the module.
struct ClapInstance {
  ClapInstance() = default;
  ClapInstance(const ClapInstance&) = delete;
  ClapInstance& operator=(const ClapInstance&) = delete;
  ~ClapInstance();

  std::shared_ptr<ClapModule> module;
  clapabi::clap_host host{};
  ClapHostShared shared;
  ClapHostMainThread main;
  const clapabi::clap_plugin* plugin = nullptr;
  const clapabi::clap_plugin_latency* latency_ext = nullptr;
  std::atomic<bool> active{false};
  std::atomic<bool> processing{false};
  // A `process` call did not come back by its deadline: the plug-in is
  // never called again and never torn down (its call may still be running).
  std::atomic<bool> hung{false};
  // Who may call into the plug-in's audio functions now (plugin_access.hpp).
  std::atomic<std::uint8_t> access{kPluginFree};
  bool destroying = false;
  // The plug-in's editor exists (created and not yet destroyed). Host thread.
  bool gui_created = false;
  // Marked by the host thread around every call into the plug-in's editor.
  PluginGuiCalls gui_calls;
};

// Everything a successful load hands over.
struct LoadedClap {
  std::shared_ptr<ClapInstance> instance;
  std::string plugin_id;
  std::string display_name;
  std::string path;
  std::shared_ptr<std::atomic<std::uint32_t>> latency;
  // Ports as declared; when the plug-in has no "clap.audio-ports" an effect
  // gets one stereo port each way and an instrument a stereo input and one
  // stereo output (with no port records for the output).
  std::vector<ClapPortInfo> inputs;
  std::vector<ClapPortInfo> outputs;
  bool ports_declared = false;
  double sample_rate = 0.0;
  std::shared_ptr<ParamQueue> params;
  std::shared_ptr<FeedbackRing> feedback;
};

// Loads `path`, chooses the descriptor, creates, initialises, activates
// (1..8192 frames) and starts the instance. Host thread; allocates.
[[nodiscard]] std::expected<LoadedClap, std::string> load_clap(const std::string& path, const std::string& plugin_id,
                                                               double sample_rate, bool want_instrument);

// Descriptor choice over a factory (exposed for tests of the rules).
[[nodiscard]] const clapabi::clap_plugin_descriptor* choose_clap_descriptor(
    const clapabi::clap_plugin_factory& factory, std::string_view plugin_id, bool want_instrument);
[[nodiscard]] bool clap_features_include_instrument(const char* const* features);
[[nodiscard]] std::string clap_plugin_not_found_error(const clapabi::clap_plugin_factory& factory,
                                                      std::string_view plugin_id, std::string_view path);

// Host-side operations (host thread).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> save_clap_state(ClapInstance& instance);
[[nodiscard]] bool load_clap_state(ClapInstance& instance, const std::vector<std::uint8_t>& blob);

struct ClapParamInfo {
  std::string name;
  double value = 0.0;
  double min = 0.0;
  double max = 0.0;
  double default_value = 0.0;
  std::uint32_t id = 0;
};
[[nodiscard]] std::vector<ClapParamInfo> list_clap_params(ClapInstance& instance);

// Queues a parameter change for the next block: non-finite values are
// dropped, others clamped to the parameter's range when the plug-in lists
// it. Host thread.
void set_clap_param(ClapInstance& instance, ParamQueue& queue, std::uint32_t param_id, double value);

// Teardown after the audio side was told to let go: waits (up to 2000 × 1 ms)
// to be the sole holder, then stops and deactivates; drops the host's share.
// A hung instance is not waited for: its share is leaked (and logged), as
// its stuck call may still use it.
void release_clap(std::shared_ptr<ClapInstance>& instance, bool instrument);

// The restart a plug-in asked for, once the caller has detached the audio
// side: waits (as release_clap does) to be the sole holder, then stops,
// deactivates, activates again at the instance's rate and starts; the
// latency is read again into the shared value only then, as a plug-in's new
// latency holds from its reactivation on. False (logged) when the audio side
// never let go, the instance is hung, or the plug-in refused to activate
// again (it stays inactive and must not be attached).
[[nodiscard]] bool restart_clap(LoadedClap& loaded);

// Stops processing, deactivates, activates again at the instance's rate
// and starts processing; reads the latency again into the shared value.
// Parameters and state stay with the plug-in. The caller has made sure no
// audio-side call can be made meanwhile (detached or parked). False (logged,
// with `after` naming the occasion) when the plug-in refused to come back:
// it is then left inactive, so its audio side passes it over.
[[nodiscard]] bool reactivate_clap(LoadedClap& loaded, std::string_view after);

// Serves pending plug-in requests; one report per call, none when nothing
// is pending. Host thread.
[[nodiscard]] std::optional<PluginFeedbackEvent> poll_clap_requests(ClapInstance& instance,
                                                                    std::atomic<std::uint32_t>& latency);

struct ClapTimerPass {
  bool has_timers = false;
  double smallest_period_ms = 0.0;
};
// Fires the due timers once each (a late timer is rescheduled from now, no
// catch-up). `now_ms` is the engine clock. Host thread.
ClapTimerPass run_clap_timers(ClapInstance& instance, double now_ms);

}  // namespace kv::plugins
