/*
 * Loads a VST3 plug-in, looks after its state, parameters and restarts, and renders it block by
 * block as an insert or an instrument. Loading builds an instance through the module's factory,
 * settles its buses, joins an edit controller where there is one and starts processing. The insert
 * and the instrument hold their own shares of that instance and hand a prepared call frame to the
 * plug-in call pool, which waits no longer than a deadline. The instance's `hung` flag and its
 * share count govern teardown: restart and release first wait for the other shares to go, and a
 * hung instance is leaked, not destroyed under a running call.
 */
#include "audio/plugins/vst3_instance.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "audio/plugins/clap_process.hpp"
#include "audio/plugins/plugin_call_runner.hpp"
#include "audio/plugins/plugin_crash_signal.hpp"
#include "audio/plugins/vst3_host.hpp"
#include "core/log/log.hpp"

namespace kv::audio {

using namespace vst3abi;

namespace {

// The pointer leads into the caller's array, so it is valid no longer than that array.
const char* iid_arg(const TUIDArray& iid) { return reinterpret_cast<const char*>(iid.data()); }

// A non-null result carries a reference the caller must release. A null object and an unsupported
// interface both give null, so callers need one check.
template <class T>
T* query(FUnknown* object, const TUIDArray& iid) {
  if (object == nullptr) return nullptr;
  void* out = nullptr;
  if (object->queryInterface(iid_arg(iid), &out) != kResultOk) return nullptr;
  return static_cast<T*>(out);
}

// Takes the pointer by reference and nulls it, so a second release, or one on a member a failed
// load never filled, does nothing.
template <class T>
void release(T*& p) {
  if (p != nullptr) p->release();
  p = nullptr;
}

spdlog::logger& log() { return kv::core::logger(kv::core::LogTarget::Audio); }

// The channel count of an arrangement: no speakers counts as one.
std::uint32_t arrangement_channels(SpeakerArrangement arr) {
  // A speaker is one bit of the mask, so an arrangement with two bits set gives 2 channels.
  const int n = std::popcount(arr);
  return n == 0 ? 1u : static_cast<std::uint32_t>(n);
}

}  // namespace

// Undoes load_vst3 in order: stop processing, deactivate, detach and terminate the controller,
// terminate the component, then drop the references. An instance whose load failed part way skips
// the stop and terminate calls and has its references dropped.
Vst3Instance::~Vst3Instance() {
  // `running` is set at the very end of a successful start, so processor and component are both
  // non-null here.
  if (running) {
    (void)processor->setProcessing(0);
    (void)component->setActive(0);
  }
  if (controller != nullptr) {
    // The controller lets go of the handler before the host drops its own reference to it below.
    if (running) (void)controller->setComponentHandler(nullptr);
    // A single component is its own controller: the component's terminate below covers both roles,
    // and one here would terminate the same object twice.
    if (!single_component) {
      if (connected) {
        // load_vst3 released its connection points after joining them, so they are queried afresh
        // and released again here.
        auto* a = query<IConnectionPoint>(component, kIidIConnectionPoint);
        auto* b = query<IConnectionPoint>(controller, kIidIConnectionPoint);
        if (a != nullptr && b != nullptr) {
          (void)a->disconnect(b);
          (void)b->disconnect(a);
        }
        release(a);
        release(b);
      }
      // A separate controller had an initialize of its own, so it needs its own terminate.
      if (running) (void)controller->terminate();
    }
  }
  if (running) (void)component->terminate();
  // References go last, because the terminate calls above still need live objects.
  release(handler);
  release(controller);
  release(processor);
  release(component);
}

namespace {

// Holds what load_vst3 has gathered so far, so that its error returns need no cleanup code. On
// failure the last share of `inst` goes and ~Vst3Instance cleans up; on success LoadedVst3 has
// taken a share of its own.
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
  // A negative count from the plug-in is taken as no buses.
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
    std::uint32_t declared = 2;
    if (inst.component->getBusInfo(kAudio, dir, i, info) == kResultOk) {
      bus.name = string128_to_string(info.name);
      if (info.channelCount > 0) declared = static_cast<std::uint32_t>(info.channelCount);
    }
    SpeakerArrangement arr = 0;
    // The arrangement wins over BusInfo: if BusInfo says 6 channels but the arrangement has two
    // speaker bits, the bus gets 2. An arrangement read as 0 gives one channel, not the declared
    // count.
    bus.channel_count = inst.processor->getBusArrangement(dir, i, arr) == kResultOk ? arrangement_channels(arr)
                                                                                    : declared;
    // The limit also bounds memory, since BusBuffers allocates a full-length buffer for every
    // channel counted here.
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
    // Starts with stereo everywhere; buses from 1 on are then overwritten with their current
    // arrangement, and one that cannot be read stays stereo.
    std::vector<SpeakerArrangement> arr(static_cast<std::size_t>(n), kSpeakerStereo);
    for (std::int32_t i = 1; i < n; ++i) {
      SpeakerArrangement a = 0;
      if (inst.processor->getBusArrangement(dir, i, a) == kResultOk) arr[static_cast<std::size_t>(i)] = a;
    }
    return arr;
  };
  std::vector<SpeakerArrangement> in = current(kInput, inputs);
  std::vector<SpeakerArrangement> out = current(kOutput, outputs);
  // A plug-in without inputs gets a null array with a count of 0.
  return inst.processor->setBusArrangements(in.empty() ? nullptr : in.data(), inputs, out.data(), outputs);
}

}  // namespace

// The order matters: bus arrangements, bus activation and setupProcessing come while the component
// is still inactive, and setActive then setProcessing come last. A missing controller is
// tolerated, whereas a failing component or processor ends the load with a message.
std::expected<LoadedVst3, std::string> load_vst3(const std::string& path, const std::string& plugin_id,
                                                 double sample_rate, bool want_instrument) {
  const std::optional<std::string> binary = resolve_vst3_binary(path);
  if (!binary) return std::unexpected(fmt::format("no VST3 binary found inside '{}'", path));
  auto module = load_vst3_module(*binary);
  if (!module) return std::unexpected(module.error());
  Loading l;
  auto factory = vst3_plugin_factory(**module, path);
  if (!factory) return std::unexpected(factory.error());
  l.factory = *factory;
  // `name` below refers into this choice, which therefore has to live until the function returns.
  const std::optional<Vst3ClassChoice> choice = choose_vst3_class(*l.factory, plugin_id, want_instrument);
  if (!choice) return std::unexpected(fmt::format("'{}' exports no audio-effect class", path));
  const std::string& name = choice->name;
  if (!want_instrument && choice->is_instrument) {
    return std::unexpected(fmt::format("'{}' ({}) {} — load it in the track's instrument slot", name, "VST3",
                                       "is an instrument, not an effect"));
  }
  Vst3Instance& inst = *l.inst;
  void* object = nullptr;
  // A success code with a null object is refused as well, since the component is used straight
  // away.
  if (l.factory->createInstance(iid_arg(choice->cid), iid_arg(kIidIComponent), &object) != kResultOk ||
      object == nullptr) {
    return std::unexpected(fmt::format("createInstance failed for '{}'", name));
  }
  // From here the instance owns the reference, so later error returns release it through the
  // destructor.
  inst.component = static_cast<IComponent*>(object);
  l.context = vst3_host_context();
  if (inst.component->initialize(l.context) != kResultOk) {
    return std::unexpected(fmt::format("component.initialize failed for '{}'", name));
  }
  inst.processor = query<IAudioProcessor>(inst.component, kIidIAudioProcessor);
  if (inst.processor == nullptr) return std::unexpected(fmt::format("'{}' has no IAudioProcessor", name));
  // The host's buffers hold 32-bit floats and nothing else, so a plug-in that cannot process them
  // cannot run.
  if (inst.processor->canProcessSampleSize(kSample32) != kResultOk) {
    return std::unexpected(fmt::format("'{}' does not support 32-bit float processing", name));
  }
  // Counted before the stereo request, because its arrays must have exactly one entry per bus.
  const std::int32_t inputs = std::max(0, inst.component->getBusCount(kAudio, kInput));
  const std::int32_t outputs = std::max(0, inst.component->getBusCount(kAudio, kOutput));
  if (outputs < 1) return std::unexpected(fmt::format("'{}' has no audio output bus", name));
  if (inputs > static_cast<std::int32_t>(kVst3MaxBuses) || outputs > static_cast<std::int32_t>(kVst3MaxBuses)) {
    return std::unexpected(fmt::format("'{}' declares {} input and {} output buses; at most {} each are hosted",
                                       name, inputs, outputs, kVst3MaxBuses));
  }
  // A refusal does not fail the load: the channel counts read next decide how the audio side feeds
  // the plug-in, and this result is used just for the log.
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
  // An effect with another layout still runs: a mono input is fed the mid signal, and a mono
  // output goes to both sides.
  if (!want_instrument && (stereo != kResultOk || in_ch != 2 || out_ch != 2)) {
    log().info("VST3 '{}': stereo request {}, running {} in / {} out", name,
               stereo == kResultOk ? "accepted" : "REJECTED", in_ch, out_ch);
  }
  // Only the main input is switched on. The other input buses still get buffers, which the audio
  // side fills with silence.
  for (std::int32_t i = 0; i < inputs; ++i) (void)inst.component->activateBus(kAudio, kInput, i, i == 0 ? 1 : 0);
  // An instrument has its extra outputs on too, because aux_output hands them to the mixer; an
  // effect is heard from bus 0 alone.
  for (std::int32_t i = 0; i < outputs; ++i) {
    (void)inst.component->activateBus(kAudio, kOutput, i, (want_instrument || i == 0) ? 1 : 0);
  }
  // A plug-in without an event input is not asked, and a refusal is no more than a warning, since
  // audio still works.
  if (inst.component->getBusCount(kEvent, kInput) >= 1 &&
      inst.component->activateBus(kEvent, kInput, 0, 1) != kResultOk) {
    log().warn("VST3 '{}' refused to activate its event input bus — MIDI may be ignored", name);
  }
  // kVst3MaxFrames is the largest block promised to the plug-in, and both process methods cap
  // their frame count to it.
  ProcessSetup setup{kRealtime, kSample32, static_cast<std::int32_t>(kVst3MaxFrames), sample_rate};
  if (inst.processor->setupProcessing(setup) != kResultOk) {
    return std::unexpected(fmt::format("setupProcessing failed for '{}'", name));
  }
  // A shared cell, not a plain number: the audio halves keep a pointer to it, and restart_vst3
  // stores the new latency in the same place.
  loaded.latency = std::make_shared<std::atomic<std::uint32_t>>(inst.processor->getLatencySamples());
  loaded.params = std::make_shared<ParamQueue>(kVst3ParamQueueCapacity);
  loaded.feedback = std::make_shared<FeedbackRing>(kVst3FeedbackCapacity);

  // The edit controller: the component itself, or a separate class joined
  // through connection points and given the component's state.
  auto install_handler = [&](IEditController* controller) {
    // The new handler comes with a reference. On success it passes to the instance, whose
    // destructor releases it; on refusal it is dropped at once.
    IComponentHandler* handler = make_vst3_component_handler(loaded.params, loaded.feedback);
    if (controller->setComponentHandler(handler) == kResultOk) {
      inst.handler = handler;
    } else {
      log().warn("VST3 controller refused setComponentHandler — editor edits will not reach the DSP");
      handler->release();
    }
  };
  // The query adds a second reference to the same object, which the destructor releases as
  // `controller`, apart from the component's own.
  if (auto* self = query<IEditController>(inst.component, kIidIEditController)) {
    inst.controller = self;
    inst.single_component = true;
    install_handler(self);
  } else {
    TUID cid{};
    void* made = nullptr;
    if (inst.component->getControllerClassId(cid) == kResultOk &&
        l.factory->createInstance(cid, iid_arg(kIidIEditController), &made) == kResultOk && made != nullptr) {
      auto* controller = static_cast<IEditController*>(made);
      IHostApplication* context = vst3_host_context();
      // The host's reference to the context is dropped right after initialize, whether that
      // succeeded or not.
      const bool ok = controller->initialize(context) == kResultOk;
      context->release();
      // If initialize fails, the controller is released without terminate and inst.controller
      // stays null, so loading goes on without parameters or editor.
      if (ok) {
        inst.controller = controller;
        install_handler(controller);
        auto* a = query<IConnectionPoint>(inst.component, kIidIConnectionPoint);
        auto* b = query<IConnectionPoint>(controller, kIidIConnectionPoint);
        // Both sides must offer a connection point. `connected` records the join, so that the
        // destructor undoes it.
        if (a != nullptr && b != nullptr) {
          (void)a->connect(b);
          (void)b->connect(a);
          inst.connected = true;
        }
        release(a);
        release(b);
        // Gives the controller the component's current values so the two agree from the start.
        // getState leaves the stream position after the bytes it wrote, hence the rewind before
        // the controller reads them.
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
  // Set only once the plug-in has been started, because the destructor takes it as leave to stop
  // and terminate.
  inst.running = true;

  // Loading drops its share on return, which leaves LoadedVst3 as the sole owner; the waits on the
  // use count in restart_vst3 and release_vst3 build on that.
  loaded.instance = l.inst;
  loaded.name = name;
  loaded.path = path;
  loaded.sample_rate = sample_rate;
  return loaded;
}

// Takes the component's state alone, since load_vst3_state feeds the same bytes to component and
// controller. Returns nullopt when the plug-in fails to write it.
std::optional<std::vector<std::uint8_t>> save_vst3_state(Vst3Instance& instance) {
  Vst3Stream* stream = make_vst3_stream();
  std::optional<std::vector<std::uint8_t>> out;
  if (instance.component->getState(vst3_stream_interface(stream)) == kResultOk) out = vst3_stream_bytes(stream);
  vst3_stream_interface(stream)->release();
  return out;
}

// The component reads the state first; the controller then reads the same stream from its start.
// If the component refuses, the controller is left alone, so it does not show values the processor
// never took.
bool load_vst3_state(Vst3Instance& instance, const std::vector<std::uint8_t>& blob) {
  Vst3Stream* stream = make_vst3_stream(blob);
  IBStream* s = vst3_stream_interface(stream);
  const bool ok = instance.component->setState(s) == kResultOk;
  if (ok && instance.controller != nullptr) {
    (void)s->seek(0, kIBSeekSet, nullptr);
    (void)instance.controller->setComponentState(s);
  }
  s->release();
  return ok;
}

// Gives normalized values between 0 and 1. Unreadable parameters are skipped, so a position in the
// list need not equal the plug-in's parameter index; the id is what set_vst3_param expects.
std::vector<ClapParamInfo> list_vst3_params(Vst3Instance& instance) {
  std::vector<ClapParamInfo> out;
  if (instance.controller == nullptr) return out;
  const std::int32_t n = instance.controller->getParameterCount();
  for (std::int32_t i = 0; i < n; ++i) {
    ParameterInfo info{};
    if (instance.controller->getParameterInfo(i, info) != kResultOk) continue;
    out.push_back(ClapParamInfo{string128_to_string(info.title), instance.controller->getParamNormalized(info.id), 0.0,
                                1.0, info.defaultNormalizedValue, info.id});
  }
  return out;
}

void set_vst3_param(Vst3Instance& instance, ParamQueue& queue, std::uint32_t param_id, double value) {
  // Tested before the clamp, because std::clamp would let a NaN through.
  if (!std::isfinite(value)) return;
  value = std::clamp(value, 0.0, 1.0);
  if (instance.controller != nullptr) (void)instance.controller->setParamNormalized(param_id, value);
  push_param_change(queue, PluginParamChange{param_id, value});
}

std::uint32_t read_vst3_latency(Vst3Instance& instance) { return instance.processor->getLatencySamples(); }

// The caller must have dropped the insert or instrument first, as this needs the only share of the
// instance. False means that nothing was touched; the wait gives up after 6000 sleeps of 1 ms,
// about six seconds.
bool restart_vst3(LoadedVst3& loaded, bool io_changed) {
  std::shared_ptr<Vst3Instance>& instance = loaded.instance;
  // A hung plug-in may still be inside process, so it must not be stopped or deactivated.
  if (instance->hung.load(std::memory_order_acquire)) return false;
  for (int attempt = 0; attempt < 6000 && instance.use_count() > 1; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (instance.use_count() > 1) return false;
  Vst3Instance& inst = *instance;
  (void)inst.processor->setProcessing(0);
  (void)inst.component->setActive(0);
  // The buses are read again while the component is inactive. Both lists are replaced together or
  // not at all, since an insert or instrument made later sizes its buffers from them.
  if (io_changed) {
    auto in_buses = read_buses(inst, kInput, loaded.name);
    auto out_buses = read_buses(inst, kOutput, loaded.name);
    if (in_buses && out_buses && !out_buses->empty()) {
      loaded.inputs = std::move(*in_buses);
      loaded.outputs = std::move(*out_buses);
    } else {
      log().warn("VST3 '{}' changed its buses to a layout this host cannot run; keeping the old one", loaded.name);
    }
  }
  (void)inst.component->setActive(1);
  (void)inst.processor->setProcessing(1);
  // Read after reactivation, as the latency may have changed with the restart.
  loaded.latency->store(inst.processor->getLatencySamples());
  return true;
}

// Leaves the caller's pointer empty either way: the instance is destroyed here, or this share
// moves to the heap for good, which keeps the count above zero so the destructor can never run.
void release_vst3(std::shared_ptr<Vst3Instance>& instance, bool instrument) {
  if (!instance) return;
  const char* kind = instrument ? "instrument" : "effect";
  // A hung instance skips the wait, since its running call may never return.
  if (!instance->hung.load(std::memory_order_acquire)) {
    for (int attempt = 0; attempt < 6000 && instance.use_count() > 1; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A count of one means this pointer is the last share, so the plug-in is torn down on the
    // calling thread.
    if (instance.use_count() == 1) {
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

// ---- Audio side ----

namespace {

// Three levels that point into each other: `channels` owns the samples, `pointers` holds a row of
// channel pointers per bus, and `buses` is what the plug-in sees. Nothing may be resized after
// construction, and a copy would still point at the original's samples.
struct BusBuffers {
  std::vector<std::vector<float>> channels;
  std::vector<std::vector<float*>> pointers;
  std::vector<AudioBusBuffers> buses;
  explicit BusBuffers(const std::vector<Vst3BusInfo>& declared) {
    for (const Vst3BusInfo& b : declared) {
      std::vector<float*> ptrs;
      for (std::uint32_t c = 0; c < b.channel_count; ++c) {
        // The stored pointer survives later growth of `channels`: growing moves the inner vectors,
        // and a moved vector keeps its heap storage.
        channels.emplace_back(kVst3MaxFrames, 0.0F);
        ptrs.push_back(channels.back().data());
      }
      pointers.push_back(std::move(ptrs));
    }
    // The 0 is the silence mask, so no channel is announced as silent, not even an input that
    // holds zeros.
    for (std::size_t i = 0; i < pointers.size(); ++i) {
      buses.push_back(AudioBusBuffers{static_cast<std::int32_t>(declared[i].channel_count), 0,
                                      pointers[i].data()});
    }
  }
  [[nodiscard]] std::uint32_t count(std::size_t bus) const noexcept {
    return static_cast<std::uint32_t>(buses[bus].numChannels);
  }
  [[nodiscard]] float* channel(std::size_t bus, std::size_t c) noexcept { return pointers[bus][c]; }
};

}  // namespace

// What one `process` call reads and writes, apart from the object that makes
// it: a call cut off by its deadline may still be running, so on a hang this
// is leaked with the instance rather than freed under it.
struct Vst3CallFrame {
  Vst3CallFrame(const LoadedVst3& l) : in(l.inputs), out(l.outputs) {}
  BusBuffers in;
  BusBuffers out;
  Vst3EventList events;
  Vst3ParamChanges changes;
  // Lives in the frame because `data` points to it, and a late call may still read it after
  // process has returned.
  ProcessContext context{};
  ProcessData data{};
  IAudioProcessor* processor = nullptr;
  // Starts as a failure, so a call that was never made cannot pass for a good one.
  tresult status = kResultFalse;
};

namespace {

// Has the plain function shape the call pool takes. It touches the plug-in and the frame but never
// the insert or instrument, which may be gone before a late call ends.
void run_vst3_process(void* context) noexcept {
  auto* f = static_cast<Vst3CallFrame*>(context);
  f->status = f->processor->process(f->data);
}

// The valid bits are set in every block; the playing and cycle bits follow the transport. Project
// time and continuous time both come from the same position, so a transport jump shows in both.
ProcessContext context_of(const PluginTransport& t, double sample_rate) noexcept {
  ProcessContext c{};
  c.state = kContextValidBits | (t.playing != 0 ? kPlaying : 0u) | (t.loop_enabled != 0 ? kCycleActive : 0u);
  c.sampleRate = sample_rate;
  c.projectTimeSamples = static_cast<std::int64_t>(t.position_samples);
  c.continousTimeSamples = static_cast<std::int64_t>(t.position_samples);
  c.projectTimeMusic = t.position_beats;
  c.barPositionMusic = t.bar_start_beats;
  c.cycleStartMusic = t.loop_start_beats;
  c.cycleEndMusic = t.loop_end_beats;
  c.tempo = t.tempo;
  c.timeSigNumerator = t.time_sig_num;
  c.timeSigDenominator = t.time_sig_den;
  return c;
}

// Scales velocity from 0..127 to 0..1, so 100 becomes about 0.787. The -1 says there is no note
// id, so the plug-in pairs a note-off with its note by channel and pitch.
Event note_event(const PluginMidiEvent& m) noexcept {
  Event e{};
  e.busIndex = 0;
  e.sampleOffset = static_cast<std::int32_t>(m.frame_offset);
  e.flags = kIsLive;
  if (m.note_on != 0) {
    e.type = kNoteOnEvent;
    e.noteOn = NoteOnEvent{static_cast<std::int16_t>(m.channel), static_cast<std::int16_t>(m.note), m.tuning_cents,
                           static_cast<float>(m.velocity) / 127.0F, 0, -1};
  } else {
    e.type = kNoteOffEvent;
    e.noteOff = NoteOffEvent{static_cast<std::int16_t>(m.channel), static_cast<std::int16_t>(m.note),
                             static_cast<float>(m.velocity) / 127.0F, -1, 0.0F};
  }
  return e;
}

// Shared by both halves: the instance, its queues and the crash marker.
struct Vst3AudioShared {
  std::shared_ptr<Vst3Instance> instance;
  std::shared_ptr<std::atomic<std::uint32_t>> latency;
  std::shared_ptr<ParamQueue> params;
  std::string marker;
  double sample_rate = 0.0;
};

// Runs when an audio half is built, so the pool is requested and the marker text allocated here
// and not during a block.
Vst3AudioShared shared_of(const LoadedVst3& l) {
  (void)ensure_plugin_call_pool();
  return Vst3AudioShared{l.instance, l.latency, l.params, plugin_crash_marker_text(l.path, "VST3"), l.sample_rate};
}

// Fills the call and makes it through the plug-in call pool, waiting at
// most the block's duration. False when the block goes without it: the
// call is still running at the deadline (`pending` names it), or it was
// withdrawn before a runner took it (`carry` is then set: the frame's
// events and parameter changes were never delivered and wait for the next
// block).
bool call_rt(Vst3CallFrame& f, Vst3AudioShared& s, PluginCallTicket& pending, const PluginTransport& transport,
             std::uint32_t n, bool& carry) noexcept {
  // Overwrites fields that a running call reads, so the caller must have settled any late call
  // beforehand.
  f.processor = s.instance->processor;
  f.context = context_of(transport, s.sample_rate);
  f.data = ProcessData{};
  f.data.processMode = kRealtime;
  f.data.symbolicSampleSize = kSample32;
  f.data.numSamples = static_cast<std::int32_t>(n);
  f.data.numInputs = static_cast<std::int32_t>(f.in.buses.size());
  f.data.inputs = f.in.buses.empty() ? nullptr : f.in.buses.data();
  f.data.numOutputs = static_cast<std::int32_t>(f.out.buses.size());
  f.data.outputs = f.out.buses.data();
  // Reads `carry` as the previous block left it, and for that reason the flag is cleared only on
  // the line after.
  f.data.inputParameterChanges = f.changes.fill_rt(*s.params, carry);
  carry = false;
  f.data.inputEvents = &f.events;
  f.data.processContext = &f.context;
  // Wipes the previous block's result, which could otherwise pass for success.
  f.status = kResultFalse;
  PluginCallPool* pool = plugin_call_pool();
  // Without a pool the plug-in is called directly on this thread, with no deadline, and the frame
  // is ready on return.
  if (pool == nullptr) {
    run_vst3_process(&f);
    return true;
  }
  const double rate = s.sample_rate > 0.0 ? s.sample_rate : 48000.0;
  // 512 frames at 48000 Hz give a budget of about 10.67 ms.
  const auto budget = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(n) / rate * 1e9));
  const auto result = run_plugin_call_rt(*pool, &run_vst3_process, &f, plugin_call_deadline(*pool, budget), pending,
                                         s.marker.c_str(), static_cast<std::uint32_t>(s.marker.size()));
  // A call that missed its deadline did receive its events, so it does not set `carry`; sending
  // them again would play the notes twice.
  carry = result == PluginCallResult::NotStarted;
  // True tells the caller that the plug-in has finished with the frame, so its output and status
  // may be read.
  return result == PluginCallResult::Done || result == PluginCallResult::Direct;
}

// Starts a block's events: empty, or what a withdrawn call left undelivered.
void begin_events(Vst3EventList& events, bool carry) noexcept {
  if (carry) {
    events.carry_to_block_start();
  } else {
    events.clear();
  }
}

// A hung instance's call may still be running: its frame and its share of
// the instance are leaked, never freed under it. A late call not yet judged
// is given the time the judgement takes to come back (this runs off the
// audio thread, where the audio side is dropped); one that still has not
// is disowned, and the instance counts as hung.
void leak_if_hung(Vst3AudioShared& s, std::unique_ptr<Vst3CallFrame>& frame, PluginCallTicket& pending) {
  // May itself mark the instance as hung, so the flag has to be read after this call.
  finish_late_call(s.instance->hung, pending);
  // Without a hang, nothing runs in the frame any more, and the owner's members are destroyed in
  // the usual way.
  if (!s.instance->hung.load(std::memory_order_acquire)) return;
  (void)frame.release();
  (void)new std::shared_ptr<Vst3Instance>(std::move(s.instance));
}

// Processes in place. Transport and MIDI are stored by their setters and used by the next process;
// whenever the plug-in gives no usable result, the input stays in the buffers as the dry signal.
class Vst3Insert final : public PluginInsert {
 public:
  // The frame and its buffers are allocated here once and reused for every block, so process need
  // not build them.
  explicit Vst3Insert(const LoadedVst3& l) : shared_(shared_of(l)), frame_(std::make_unique<Vst3CallFrame>(l)) {}
  // Runs before the members are destroyed, which is the last moment the frame can still be let go
  // on a hang.
  ~Vst3Insert() override { leak_if_hung(shared_, frame_, pending_); }
  void process(float* left, float* right, std::uint32_t frames) noexcept override;
  void set_bypassed(bool bypassed) noexcept override { bypassed_ = bypassed; }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return shared_.latency->load(); }
  void set_transport(const PluginTransport& transport) noexcept override { transport_ = transport; }
  // Kept here until the block: a late call may still be reading the frame.
  void set_midi_events(const PluginMidiEvent* events, std::size_t count) noexcept override {
    // Events beyond the fixed array's size are dropped; the array spares the audio thread an
    // allocation.
    midi_count_ = std::min(count, midi_.size());
    std::copy_n(events, midi_count_, midi_.begin());
  }
  [[nodiscard]] bool hung() const noexcept override { return shared_.instance->hung.load(std::memory_order_relaxed); }

 private:
  Vst3AudioShared shared_;
  std::unique_ptr<Vst3CallFrame> frame_;
  PluginCallTicket pending_;  // a call still running past its block's deadline
  PluginTransport transport_{};
  std::array<PluginMidiEvent, kMaxPluginEvents> midi_{};
  std::size_t midi_count_ = 0;
  bool carry_ = false;  // the last call was withdrawn unmade
  bool bypassed_ = false;
};

// Writes to `left` and `right` only at the very end, after the call has returned, reported success
// and produced samples. Frames beyond kVst3MaxFrames pass dry.
void Vst3Insert::process(float* left, float* right, std::uint32_t frames) noexcept {
  if (bypassed_) return;
  const std::uint32_t n = std::min(frames, kVst3MaxFrames);
  if (n == 0 || shared_.instance->hung.load(std::memory_order_relaxed)) return;
  if (!settle_late_call_rt(shared_.instance->hung, pending_)) return;  // a late call still owns the frame
  Vst3CallFrame& f = *frame_;
  // Bus 0's first two channels carry left and right (a mono bus the mid);
  // every other input channel is silent.
  for (std::size_t b = 0; b < f.in.buses.size(); ++b) {
    for (std::uint32_t c = 0; c < f.in.count(b); ++c) {
      float* dst = f.in.channel(b, c);
      if (b == 0 && f.in.count(0) == 1) {
        // Halving keeps the mid in range: 0.5 and 0.1 give 0.3, and two full-scale sides give 1.0,
        // not 2.0.
        for (std::uint32_t i = 0; i < n; ++i) dst[i] = (left[i] + right[i]) * 0.5F;
      } else if (b == 0 && c < 2) {
        std::copy_n(c == 0 ? left : right, n, dst);
      } else {
        std::fill_n(dst, n, 0.0F);
      }
    }
  }
  for (std::size_t b = 0; b < f.out.buses.size(); ++b) {
    for (std::uint32_t c = 0; c < f.out.count(b); ++c) {
      // The marker value tells a plug-in that wrote silence from one that wrote nothing. It goes
      // into just the two channels that are examined after the call.
      std::fill_n(f.out.channel(b, c), n, b == 0 && c < 2 ? kUnwrittenSample : 0.0F);
    }
  }
  // Must come before the push, since a clear would erase the new notes, and before call_rt, which
  // overwrites `carry_`.
  begin_events(f.events, carry_);
  for (std::size_t i = 0; i < midi_count_; ++i) f.events.push(note_event(midi_[i]));
  // The notes are now in the frame. If the call is withdrawn, they return through `carry_`, so
  // keeping them here as well would send them twice.
  midi_count_ = 0;
  const bool returned = call_rt(f, shared_, pending_, transport_, n, carry_);
  if (!returned) return;  // late or withdrawn: the block passes dry
  if (f.status != kResultOk) return;
  const float* out_l = f.out.channel(0, 0);
  const bool mono_out = f.out.count(0) == 1;
  const float* out_r = mono_out ? out_l : f.out.channel(0, 1);
  bool left_written = false;
  // Stops at the first sample that differs from the marker. A NaN equals nothing, so it counts as
  // written and goes on to the sample check.
  for (std::uint32_t i = 0; i < n && !left_written; ++i) left_written = !(out_l[i] == kUnwrittenSample);
  if (!left_written) return;  // nothing written: the block passes dry
  // With a mono output `out_r` is already the left channel, so there is nothing to look for.
  bool right_written = mono_out;
  for (std::uint32_t i = 0; i < n && !right_written; ++i) right_written = !(out_r[i] == kUnwrittenSample);
  if (!right_written) out_r = out_l;  // left only: it feeds both sides
  for (std::uint32_t i = 0; i < n; ++i) {
    left[i] = checked_plugin_sample(out_l[i]);
    right[i] = checked_plugin_sample(out_r[i]);
  }
}

// Adds its main output to the mix and leaves the extra buses in the frame, where aux_output reads
// them until the next process call.
class Vst3Instrument final : public PluginInstrument {
 public:
  explicit Vst3Instrument(const LoadedVst3& l) : shared_(shared_of(l)), frame_(std::make_unique<Vst3CallFrame>(l)) {}
  ~Vst3Instrument() override { leak_if_hung(shared_, frame_, pending_); }
  void process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
               std::size_t count) noexcept override;
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return shared_.latency->load(); }
  // Port 0 is refused because process has already mixed it. The pointers lead into the frame and
  // hold until the next process call; a mono bus returns the same channel for both sides.
  [[nodiscard]] std::optional<AuxOutput> aux_output(std::uint32_t port, std::uint32_t frames) noexcept override {
    (void)frames;
    if (port == 0 || bypassed_ || !rendered_ || port >= frame_->out.buses.size()) return std::nullopt;
    const float* l = frame_->out.channel(port, 0);
    const float* r = frame_->out.count(port) > 1 ? frame_->out.channel(port, 1) : l;
    return AuxOutput{l, r};
  }
  // Only leaves a request: the note-offs are built by the next process call that gets to use the
  // frame.
  void all_notes_off() noexcept override { all_notes_off_ = true; }
  void set_transport(const PluginTransport& transport) noexcept override { transport_ = transport; }
  [[nodiscard]] bool hung() const noexcept override { return shared_.instance->hung.load(std::memory_order_relaxed); }

 private:
  Vst3AudioShared shared_;
  std::unique_ptr<Vst3CallFrame> frame_;
  PluginCallTicket pending_;  // a call still running past its block's deadline
  PluginTransport transport_{};
  // Bit c of entry k is set while note k sounds on channel c, so note 60 on channel 2 sets the
  // value 4 in held_[60].
  std::array<std::uint16_t, 128> held_{};
  bool rendered_ = false;
  bool all_notes_off_ = false;
  bool carry_ = false;  // the last call was withdrawn unmade
  bool bypassed_ = false;
};

// Adds to what the buffers hold and never overwrites it, so a block without a usable result leaves
// the mix as it was.
void Vst3Instrument::process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
                             std::size_t count) noexcept {
  // Cleared ahead of the early returns, so aux_output gives nothing for a block that was not
  // rendered.
  rendered_ = false;
  if (bypassed_) return;
  const std::uint32_t n = std::min(frames, kVst3MaxFrames);
  if (n == 0 || shared_.instance->hung.load(std::memory_order_relaxed)) return;
  if (!settle_late_call_rt(shared_.instance->hung, pending_)) return;  // a late call still owns the frame
  Vst3CallFrame& f = *frame_;
  begin_events(f.events, carry_);
  // Comes before this block's own events, so a note that starts in this block is not cut off by
  // the request.
  if (all_notes_off_) {
    all_notes_off_ = false;
    // Only the notes still held get their note-off, channel 0 included: a
    // burst of 128 offs in one block overflows the event buffers of some
    // instruments, which then drop the notes that follow.
    for (int k = 0; k < 128; ++k) {
      for (int c = 0; c < 16; ++c) {
        if ((held_[k] & (1u << c)) != 0) {
          f.events.push(note_event(PluginMidiEvent{0, 0.0F, static_cast<std::uint8_t>(k), 0,
                                                   static_cast<std::uint8_t>(c), 0}));
        }
      }
      held_[k] = 0;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const PluginMidiEvent& m = events[i];
    f.events.push(note_event(m));
    // The masks keep the index within 0..127 and the shift within 0..15, whatever the event holds.
    const std::uint8_t k = m.note & 0x7F;
    const auto bit = static_cast<std::uint16_t>(1u << (m.channel & 0x0F));
    // A bit, not a count: two note-ons of one note on one channel are cleared by a single
    // note-off, while the same note on another channel keeps its own bit.
    held_[k] = static_cast<std::uint16_t>(m.note_on != 0 ? (held_[k] | bit) : (held_[k] & ~bit));
  }
  for (auto& ch : f.in.channels) std::fill_n(ch.data(), n, 0.0F);
  // Zeros, not the insert's marker: channels the plug-in leaves unwritten then simply add silence.
  for (auto& ch : f.out.channels) std::fill_n(ch.data(), n, 0.0F);
  // Late or withdrawn: the instrument adds nothing.
  if (!call_rt(f, shared_, pending_, transport_, n, carry_)) return;
  if (f.status != kResultOk) return;
  // Nothing unchecked leaves the instance, aux buses included.
  for (auto& ch : f.out.channels) {
    for (std::uint32_t i = 0; i < n; ++i) ch[i] = checked_plugin_sample(ch[i]);
  }
  const float* main_l = f.out.channel(0, 0);
  const float* main_r = f.out.count(0) > 1 ? f.out.channel(0, 1) : main_l;
  for (std::uint32_t i = 0; i < n; ++i) {
    left[i] += main_l[i];
    right[i] += main_r[i];
  }
  // Set last, when the extra buses hold checked samples of this block.
  rendered_ = true;
}

}  // namespace

// The insert takes its own share of the instance, so it must be dropped before restart_vst3 or
// release_vst3 can get the sole share; the same holds for the instrument.
Owned<PluginInsert> make_vst3_insert(const LoadedVst3& loaded) {
  return make_owned_as<PluginInsert, Vst3Insert>(loaded);
}
Owned<PluginInstrument> make_vst3_instrument(const LoadedVst3& loaded) {
  return make_owned_as<PluginInstrument, Vst3Instrument>(loaded);
}

}  // namespace kv::audio
