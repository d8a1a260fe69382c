// One running VST3 instance: loading (component, audio processor, edit
// controller, buses, processing set-up, activation) on the host thread, the
// host-side operations (state, parameters, teardown), and the audio-side
// halves `Vst3Insert` and `Vst3Instrument` the strips run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/clap_instance.hpp"
#include "plugins/plugin_gui_calls.hpp"
#include "plugins/plugin_seams.hpp"
#include "plugins/vst3_abi.hpp"

namespace kv::plugins {

inline constexpr std::uint32_t kVst3MaxFrames = 8192;
inline constexpr std::uint32_t kVst3MaxBuses = 16;
inline constexpr std::uint32_t kVst3MaxBusChannels = 32;

// The plug-in's objects, shared by the host record and the audio side.
// Whoever drops the last reference tears the plug-in down (processing off,
// inactive, handler and connections undone, terminated, released); a load
// that failed half-way only releases what it holds.
struct Vst3Instance {
  Vst3Instance() = default;
  Vst3Instance(const Vst3Instance&) = delete;
  Vst3Instance& operator=(const Vst3Instance&) = delete;
  ~Vst3Instance();

  vst3abi::IComponent* component = nullptr;
  vst3abi::IAudioProcessor* processor = nullptr;
  vst3abi::IEditController* controller = nullptr;
  vst3abi::IComponentHandler* handler = nullptr;
  bool single_component = false;  // the component is its own controller
  bool connected = false;         // connection points joined
  bool running = false;           // set up, active and processing
  // A `process` call did not come back by its deadline: never called again,
  // never torn down.
  std::atomic<bool> hung{false};
  // Who may call into the processor now (plugin_access.hpp).
  std::atomic<std::uint8_t> access{kPluginFree};
  // Marked by the host thread around every call into the plug-in's editor.
  PluginGuiCalls gui_calls;
};

struct Vst3BusInfo {
  std::string name;
  std::uint32_t index = 0;
  std::uint32_t channel_count = 0;
};

// Everything a successful load hands over (the host record).
struct LoadedVst3 {
  std::shared_ptr<Vst3Instance> instance;
  std::string name;  // the chosen class name: the instance's plugin_id
  std::string path;
  std::shared_ptr<std::atomic<std::uint32_t>> latency;
  std::vector<Vst3BusInfo> inputs;   // audio buses as declared, real channel counts
  std::vector<Vst3BusInfo> outputs;
  double sample_rate = 0.0;
  std::shared_ptr<ParamQueue> params;
  std::shared_ptr<FeedbackRing> feedback;
};

// Loads `path` (bundle or module file) and runs the chosen class. Host
// thread; allocates.
[[nodiscard]] std::expected<LoadedVst3, std::string> load_vst3(const std::string& path, const std::string& plugin_id,
                                                               double sample_rate, bool want_instrument);

// Host-side operations (host thread).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> save_vst3_state(Vst3Instance& instance);
[[nodiscard]] bool load_vst3_state(Vst3Instance& instance, const std::vector<std::uint8_t>& blob);
[[nodiscard]] std::vector<ClapParamInfo> list_vst3_params(Vst3Instance& instance);
// Non-finite values are dropped, others clamped to [0, 1], before the
// controller and the processor see them.
void set_vst3_param(Vst3Instance& instance, ParamQueue& queue, std::uint32_t param_id, double value);
// Re-reads the latency after a restart request with the latency flag.
[[nodiscard]] std::uint32_t read_vst3_latency(Vst3Instance& instance);

// The standard's restart for a changed latency or bus layout, once the
// caller has detached the audio side: waits (6000 × 1 ms) to be the sole
// holder, then processing off, inactive, active, processing on; the latency
// and, with `io_changed`, the buses are read again. False when the audio
// side never let go (nothing is touched then). Host thread.
[[nodiscard]] bool restart_vst3(LoadedVst3& loaded, bool io_changed);

// Teardown after the audio side was told to let go: waits (6000 × 1 ms) to
// be the sole holder; otherwise logs the error once and leaks the instance.
void release_vst3(std::shared_ptr<Vst3Instance>& instance, bool instrument);

// Builds the audio-side object for a loaded instance. Host thread; allocates.
[[nodiscard]] core::Owned<PluginInsert> make_vst3_insert(const LoadedVst3& loaded);
[[nodiscard]] core::Owned<PluginInstrument> make_vst3_instrument(const LoadedVst3& loaded);

}  // namespace kv::plugins
