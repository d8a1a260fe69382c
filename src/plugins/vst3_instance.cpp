/*
 * Brings a VST3 plug-in from a file on disk to a running instance, and later saves, edits,
 * restarts and tears it down. Loading follows a fixed order: create and initialise the component,
 * settle and activate the buses, set up processing, attach the controller, then activate. The
 * `running` flag is set last, and the destructor reads it to choose between a full shutdown and
 * plain releases. The audio side shares the instance through a `shared_ptr`, so restart and
 * release poll its use count until the host record is the sole holder. Latency, parameter queue
 * and feedback ring are shared objects too, so both sides see the same ones.
 */
#include "plugins/vst3_instance.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "plugins/clap_process.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/vst3_host.hpp"

namespace kv::plugins {

using namespace vst3abi;

namespace {

const char* iid_arg(const TUIDArray& iid) { return reinterpret_cast<const char*>(iid.data()); }

// Gives back a reference the caller owns and must release, or null when the object is null or
// lacks the interface. The cast from `void*` is unchecked, so `T` has to be the interface that
// `iid` names.
template <class T>
T* query(FUnknown* object, const TUIDArray& iid) {
  if (object == nullptr) return nullptr;
  void* out = nullptr;
  if (object->queryInterface(iid_arg(iid), &out) != kResultOk) return nullptr;
  return static_cast<T*>(out);
}

// Takes the pointer by reference and nulls it, so a second call on the same variable does nothing.
template <class T>
void release(T*& p) {
  if (p != nullptr) p->release();
  p = nullptr;
}

spdlog::logger& log() { return kv::core::logger(kv::core::LogTarget::Audio); }

// The channel count of an arrangement: no speakers counts as one.
std::uint32_t arrangement_channels(SpeakerArrangement arr) {
  // Each set bit of the mask is one speaker, so 0b11 gives 2 channels.
  const int n = std::popcount(arr);
  return n == 0 ? 1u : static_cast<std::uint32_t>(n);
}

}  // namespace

Vst3Instance::~Vst3Instance() {
  // Undoes the end of the load in reverse: processing stops before the component goes inactive. An
  // instance whose load failed earlier skips this.
  if (running) {
    (void)processor->setProcessing(0);
    (void)component->setActive(0);
  }
  if (controller != nullptr) {
    // The controller lets go of the handler here, before the host's own reference to it is
    // released further down.
    if (running) (void)controller->setComponentHandler(nullptr);
    // A component that is its own controller is one object: it has no connection to undo, and
    // terminating it here as well as below would terminate it twice.
    if (!single_component) {
      if (connected) {
        // The load did not keep its connection points, so they are queried again; both references
        // are dropped once the two sides are disconnected.
        auto* a = query<IConnectionPoint>(component, kIidIConnectionPoint);
        auto* b = query<IConnectionPoint>(controller, kIidIConnectionPoint);
        if (a != nullptr && b != nullptr) {
          (void)a->disconnect(b);
          (void)b->disconnect(a);
        }
        release(a);
        release(b);
      }
      if (running) (void)controller->terminate();
    }
  }
  if (running) (void)component->terminate();
  release(handler);
  release(controller);
  release(processor);
  release(component);
}

namespace {

// Holds what a load has acquired so far, so that each early return cleans up. The destructor body
// releases the factory and context first, and the member `inst` drops its share after that. A
// successful load has copied `inst` by then, so the instance lives on.
struct Loading {
  std::shared_ptr<Vst3Instance> inst = std::make_shared<Vst3Instance>();
  IPluginFactory* factory = nullptr;
  IHostApplication* context = nullptr;
  ~Loading() {
    release(factory);
    release(context);
  }
};

// Reads every audio bus of one direction as declared: name and real channel
// count. A bus whose arrangement cannot be read counts what its BusInfo says
// (2 when that fails too).
std::expected<std::vector<Vst3BusInfo>, std::string> read_buses(Vst3Instance& inst, std::int32_t dir,
                                                                const std::string& name) {
  const std::int32_t count = std::max(0, inst.component->getBusCount(kAudio, dir));
  if (count > static_cast<std::int32_t>(kVst3MaxBuses)) {
    return std::unexpected(fmt::format("'{}' declares {} audio {} buses; at most {} are hosted", name, count,
                                       dir == kInput ? "input" : "output", kVst3MaxBuses));
  }
  std::vector<Vst3BusInfo> buses;
  for (std::int32_t i = 0; i < count; ++i) {
    BusInfo info{};
    Vst3BusInfo bus;
    bus.index = static_cast<std::uint32_t>(i);
    // Fallback when the arrangement cannot be read: a BusInfo with 6 channels gives 6, while one
    // reporting 0 leaves the 2.
    std::uint32_t declared = 2;
    if (inst.component->getBusInfo(kAudio, dir, i, info) == kResultOk) {
      bus.name = string128_to_string(info.name);
      if (info.channelCount > 0) declared = static_cast<std::uint32_t>(info.channelCount);
    }
    SpeakerArrangement arr = 0;
    // The arrangement wins over the BusInfo count. During a load this runs after the stereo
    // request, so it sees what the plug-in settled on.
    bus.channel_count = inst.processor->getBusArrangement(dir, i, arr) == kResultOk ? arrangement_channels(arr)
                                                                                    : declared;
    // One bus that is too wide fails the whole read, because the audio side allocates
    // `kVst3MaxFrames` samples for each channel of each bus listed here.
    if (bus.channel_count > kVst3MaxBusChannels) {
      return std::unexpected(fmt::format("'{}' {} bus {} has {} channels; at most {} are hosted", name,
                                         dir == kInput ? "input" : "output", i, bus.channel_count,
                                         kVst3MaxBusChannels));
    }
    buses.push_back(std::move(bus));
  }
  return buses;
}

// Asks for stereo on bus 0 of each direction and keeps every other bus as
// the plug-in has it.
tresult request_stereo(Vst3Instance& inst, std::int32_t inputs, std::int32_t outputs) {
  auto current = [&](std::int32_t dir, std::int32_t n) {
    // All entries start as stereo and the loop begins at 1, so bus 0 keeps stereo. A later bus
    // whose arrangement cannot be read is asked for stereo too.
    std::vector<SpeakerArrangement> arr(static_cast<std::size_t>(n), kSpeakerStereo);
    for (std::int32_t i = 1; i < n; ++i) {
      SpeakerArrangement a = 0;
      if (inst.processor->getBusArrangement(dir, i, a) == kResultOk) arr[static_cast<std::size_t>(i)] = a;
    }
    return arr;
  };
  std::vector<SpeakerArrangement> in = current(kInput, inputs);
  std::vector<SpeakerArrangement> out = current(kOutput, outputs);
  // Only the inputs may be empty, as for a plain synth; the caller has already turned away a
  // plug-in without outputs.
  return inst.processor->setBusArrangements(in.empty() ? nullptr : in.data(), inputs, out.data(), outputs);
}

// Hands the component its own state back once its processing is set up.
// Some plug-ins derive what depends on the sample rate only when their
// state or parameters change: the mda instruments tune their oscillators
// at initialisation, for 44.1 kHz, and would play off pitch at any other
// rate until the first edit.
void reload_own_state(Vst3Instance& inst) {
  // Writing leaves the stream at its end, hence the seek back to 0 before the component reads it.
  // If the component cannot save its state, nothing is handed back.
  Vst3Stream* stream = make_vst3_stream();
  IBStream* s = vst3_stream_interface(stream);
  if (inst.component->getState(s) == kResultOk) {
    (void)s->seek(0, kIBSeekSet, nullptr);
    (void)inst.component->setState(s);
  }
  s->release();
}

}  // namespace

std::expected<LoadedVst3, std::string> load_vst3(const std::string& path, const std::string& plugin_id,
                                                 double sample_rate, bool want_instrument) {
  const std::optional<std::string> binary = resolve_vst3_binary(path);
  if (!binary) return std::unexpected(fmt::format("no VST3 binary found inside '{}'", path));
  auto module = load_vst3_module(*binary);
  if (!module) return std::unexpected(module.error());
  // Declared after `module`, so on every return it is destroyed first and the plug-in's objects
  // are released before the module handle goes.
  Loading l;
  auto factory = vst3_plugin_factory(**module, path);
  if (!factory) return std::unexpected(factory.error());
  l.factory = *factory;
  const std::optional<Vst3ClassChoice> choice = choose_vst3_class(*l.factory, plugin_id, want_instrument);
  if (!choice) return std::unexpected(fmt::format("'{}' exports no audio-effect class", path));
  const std::string& name = choice->name;
  // Only this direction is refused here; a class that is not an instrument passes this check when
  // an instrument is wanted.
  if (!want_instrument && choice->is_instrument) {
    return std::unexpected(fmt::format("'{}' ({}) {} — load it in the track's instrument slot", name, "VST3",
                                       "is an instrument, not an effect"));
  }
  Vst3Instance& inst = *l.inst;
  void* object = nullptr;
  if (l.factory->createInstance(iid_arg(choice->cid), iid_arg(kIidIComponent), &object) != kResultOk ||
      object == nullptr) {
    return std::unexpected(fmt::format("createInstance failed for '{}'", name));
  }
  // The instance takes over the reference from `createInstance`. Any failure from here on releases
  // it through the destructor, without `terminate`, since `running` is still false.
  inst.component = static_cast<IComponent*>(object);
  l.context = vst3_host_context();
  if (inst.component->initialize(l.context) != kResultOk) {
    return std::unexpected(fmt::format("component.initialize failed for '{}'", name));
  }
  inst.processor = query<IAudioProcessor>(inst.component, kIidIAudioProcessor);
  if (inst.processor == nullptr) return std::unexpected(fmt::format("'{}' has no IAudioProcessor", name));
  // The audio side's buffers are 32-bit floats and the set-up below asks for `kSample32`, so there
  // is nothing to fall back on.
  if (inst.processor->canProcessSampleSize(kSample32) != kResultOk) {
    return std::unexpected(fmt::format("'{}' does not support 32-bit float processing", name));
  }
  const std::int32_t inputs = std::max(0, inst.component->getBusCount(kAudio, kInput));
  const std::int32_t outputs = std::max(0, inst.component->getBusCount(kAudio, kOutput));
  if (outputs < 1) return std::unexpected(fmt::format("'{}' has no audio output bus", name));
  if (inputs > static_cast<std::int32_t>(kVst3MaxBuses) || outputs > static_cast<std::int32_t>(kVst3MaxBuses)) {
    return std::unexpected(fmt::format("'{}' declares {} input and {} output buses; at most {} each are hosted",
                                       name, inputs, outputs, kVst3MaxBuses));
  }
  // A refusal does not fail the load: the buses are read back next and run with the channels they
  // really have. For an effect the outcome is logged.
  const tresult stereo = request_stereo(inst, inputs, outputs);

  LoadedVst3 loaded;
  auto in_buses = read_buses(inst, kInput, name);
  if (!in_buses) return std::unexpected(in_buses.error());
  auto out_buses = read_buses(inst, kOutput, name);
  if (!out_buses) return std::unexpected(out_buses.error());
  loaded.inputs = std::move(*in_buses);
  loaded.outputs = std::move(*out_buses);
  const std::uint32_t in_ch = loaded.inputs.empty() ? 0 : loaded.inputs[0].channel_count;
  const std::uint32_t out_ch = loaded.outputs[0].channel_count;
  if (!want_instrument && (stereo != kResultOk || in_ch != 2 || out_ch != 2)) {
    log().info("VST3 '{}': stereo request {}, running {} in / {} out", name,
               stereo == kResultOk ? "accepted" : "REJECTED", in_ch, out_ch);
  }
  // Only the main input is switched on; the other input buses still get buffers, which the audio
  // side fills with silence.
  for (std::int32_t i = 0; i < inputs; ++i) (void)inst.component->activateBus(kAudio, kInput, i, i == 0 ? 1 : 0);
  // An instrument gets all its outputs because its further buses are handed out as aux outputs. An
  // effect's result is taken from bus 0 alone.
  for (std::int32_t i = 0; i < outputs; ++i) {
    (void)inst.component->activateBus(kAudio, kOutput, i, (want_instrument || i == 0) ? 1 : 0);
  }
  if (inst.component->getBusCount(kEvent, kInput) >= 1 &&
      inst.component->activateBus(kEvent, kInput, 0, 1) != kResultOk) {
    log().warn("VST3 '{}' refused to activate its event input bus — MIDI may be ignored", name);
  }
  // The maximum block size given here is the limit both `process` methods clamp to, so a plug-in
  // is not handed more frames than it was told to expect.
  ProcessSetup setup{kRealtime, kSample32, static_cast<std::int32_t>(kVst3MaxFrames), sample_rate};
  if (inst.processor->setupProcessing(setup) != kResultOk) {
    return std::unexpected(fmt::format("setupProcessing failed for '{}'", name));
  }
  reload_own_state(inst);
  loaded.latency = std::make_shared<std::atomic<std::uint32_t>>(inst.processor->getLatencySamples());
  // Both queues must exist before a controller is attached, because its handler is built from
  // them. The audio side drains `params` at the start of a call.
  loaded.params = std::make_shared<ParamQueue>(kVst3ParamQueueCapacity);
  loaded.feedback = std::make_shared<FeedbackRing>(kVst3FeedbackCapacity);

  // The edit controller: the component itself, or a separate class joined
  // through connection points and given the component's state.
  auto install_handler = [&](IEditController* controller) {
    IComponentHandler* handler = make_vst3_component_handler(loaded.params, loaded.feedback);
    // On success the instance keeps the reference and its destructor releases it; on refusal it is
    // dropped at once and the load goes on.
    if (controller->setComponentHandler(handler) == kResultOk) {
      inst.handler = handler;
    } else {
      log().warn("VST3 controller refused setComponentHandler — editor edits will not reach the DSP");
      handler->release();
    }
  };
  // The query adds a reference of its own, so `controller` and `component` are each released even
  // when they are the same object.
  if (auto* self = query<IEditController>(inst.component, kIidIEditController)) {
    inst.controller = self;
    inst.single_component = true;
    install_handler(self);
  } else {
    TUID cid{};
    void* made = nullptr;
    // The class id is used only if the component supplied one. A failure in this chain leaves the
    // controller null, which the load tolerates.
    if (inst.component->getControllerClassId(cid) == kResultOk &&
        l.factory->createInstance(cid, iid_arg(kIidIEditController), &made) == kResultOk && made != nullptr) {
      auto* controller = static_cast<IEditController*>(made);
      IHostApplication* context = vst3_host_context();
      const bool ok = controller->initialize(context) == kResultOk;
      context->release();
      if (ok) {
        inst.controller = controller;
        install_handler(controller);
        auto* a = query<IConnectionPoint>(inst.component, kIidIConnectionPoint);
        auto* b = query<IConnectionPoint>(controller, kIidIConnectionPoint);
        // Both ends are needed; `connected` then tells the destructor that there is something to
        // disconnect.
        if (a != nullptr && b != nullptr) {
          (void)a->connect(b);
          (void)b->connect(a);
          inst.connected = true;
        }
        release(a);
        release(b);
        // A separate controller starts with its own defaults, so it is given the component's state
        // to make its parameter values match the processor's.
        Vst3Stream* stream = make_vst3_stream();
        if (inst.component->getState(vst3_stream_interface(stream)) == kResultOk) {
          (void)vst3_stream_interface(stream)->seek(0, kIBSeekSet, nullptr);
          (void)controller->setComponentState(vst3_stream_interface(stream));
        }
        vst3_stream_interface(stream)->release();
      } else {
        controller->release();
      }
    }
  }
  if (inst.controller == nullptr) log().warn("VST3 '{}' exposes no edit controller — no params, no editor", name);
  if (inst.component->setActive(1) != kResultOk) {
    // Not running: the half-made instance is released without terminate.
    return std::unexpected(fmt::format("setActive failed for '{}'", name));
  }
  (void)inst.processor->setProcessing(1);
  // From here on, dropping the last reference runs the full shutdown; every return above leaves
  // this false.
  inst.running = true;

  // Copied, not moved: `l` gives up its share on return, which leaves the host record as sole
  // holder until an audio side is made.
  loaded.instance = l.inst;
  loaded.name = name;
  loaded.path = path;
  loaded.sample_rate = sample_rate;
  return loaded;
}

std::optional<std::vector<std::uint8_t>> save_vst3_state(Vst3Instance& instance) {
  Vst3Stream* stream = make_vst3_stream();
  std::optional<std::vector<std::uint8_t>> out;
  // A plug-in that fails to save gives `nullopt`, which stays distinct from a state that is empty.
  if (instance.component->getState(vst3_stream_interface(stream)) == kResultOk) out = vst3_stream_bytes(stream);
  vst3_stream_interface(stream)->release();
  return out;
}

bool load_vst3_state(Vst3Instance& instance, const std::vector<std::uint8_t>& blob) {
  Vst3Stream* stream = make_vst3_stream(blob);
  IBStream* s = vst3_stream_interface(stream);
  const bool ok = instance.component->setState(s) == kResultOk;
  // The controller reads the same bytes after a rewind, so the editor follows the restored sound.
  // Only the component's answer decides the result.
  if (ok && instance.controller != nullptr) {
    (void)s->seek(0, kIBSeekSet, nullptr);
    (void)instance.controller->setComponentState(s);
  }
  s->release();
  return ok;
}

std::vector<ClapParamInfo> list_vst3_params(Vst3Instance& instance) {
  std::vector<ClapParamInfo> out;
  if (instance.controller == nullptr) return out;
  const std::int32_t n = instance.controller->getParameterCount();
  for (std::int32_t i = 0; i < n; ++i) {
    ParameterInfo info{};
    // Unreadable entries are skipped, so a position in the list may differ from the plug-in's
    // index; the id identifies the parameter.
    if (instance.controller->getParameterInfo(i, info) != kResultOk) continue;
    out.push_back(ClapParamInfo{string128_to_string(info.title), instance.controller->getParamNormalized(info.id), 0.0,
                                1.0, info.defaultNormalizedValue, info.id});
  }
  return out;
}

void set_vst3_param(Vst3Instance& instance, ParamQueue& queue, std::uint32_t param_id, double value) {
  // This has to come before the clamp, which would let a NaN through because its comparisons are
  // all false. A finite 1.7 becomes 1.0.
  if (!std::isfinite(value)) return;
  value = std::clamp(value, 0.0, 1.0);
  if (instance.controller != nullptr) (void)instance.controller->setParamNormalized(param_id, value);
  // The controller call only updates the edit side; the processor gets the value from this queue
  // with a later block, even when there is no controller.
  push_param_change(queue, PluginParamChange{param_id, value});
}

std::uint32_t read_vst3_latency(Vst3Instance& instance) { return instance.processor->getLatencySamples(); }

bool restart_vst3(LoadedVst3& loaded, bool io_changed) {
  std::shared_ptr<Vst3Instance>& instance = loaded.instance;
  // A hung instance is given up before the wait, since its late call may still be running inside
  // the processor.
  if (instance->hung.load(std::memory_order_acquire)) return false;
  for (int attempt = 0; attempt < 6000 && instance.use_count() > 1; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (instance.use_count() > 1) return false;
  Vst3Instance& inst = *instance;
  (void)inst.processor->setProcessing(0);
  (void)inst.component->setActive(0);
  if (io_changed) {
    auto in_buses = read_buses(inst, kInput, loaded.name);
    auto out_buses = read_buses(inst, kOutput, loaded.name);
    // Inputs and outputs are replaced together or not at all, so the record cannot mix two
    // layouts. The plug-in is reactivated either way.
    if (in_buses && out_buses && !out_buses->empty()) {
      loaded.inputs = std::move(*in_buses);
      loaded.outputs = std::move(*out_buses);
    } else {
      log().warn("VST3 '{}' changed its buses to a layout this host cannot run; keeping the old one", loaded.name);
    }
  }
  (void)inst.component->setActive(1);
  (void)inst.processor->setProcessing(1);
  // Stored into the existing atomic, so an audio side holding the shared pointer reads the new
  // latency.
  loaded.latency->store(inst.processor->getLatencySamples());
  return true;
}

void release_vst3(std::shared_ptr<Vst3Instance>& instance, bool instrument) {
  if (!instance) return;
  const char* kind = instrument ? "instrument" : "effect";
  if (!instance->hung.load(std::memory_order_acquire)) {
    for (int attempt = 0; attempt < 6000 && instance.use_count() > 1; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (instance.use_count() == 1) {
      // As the last reference, this runs the destructor here, on the calling thread. A hung
      // instance skips the wait and goes straight to the leak below.
      instance.reset();
      return;
    }
  }
  log().error(
      "VST3 {} processor was never released by the audio thread — leaking the instance rather than releasing COM "
      "out from under a live render",
      kind);
  (void)new std::shared_ptr<Vst3Instance>(std::move(instance));
}

}  // namespace kv::plugins
