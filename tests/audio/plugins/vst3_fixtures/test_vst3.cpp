// Small VST3 plug-ins the host tests load, built against the host's own
// declarations. One source, several bundles: KV_VST3_FIXTURE picks what a
// module exports.
//   1 gain: class "KV Gain", an effect with a separate controller joined by
//     connection points. Parameter 0 "Gain" (normalised = gain), parameter 1
//     "Latency" (normalised × 1000 samples; the controller tells the
//     component through a message and asks for a restart with the latency
//     flag; the audio is delayed by the latency from the next activation
//     on), parameter 2 "Activations" (how often the component was made
//     active, / 1000). State: the gain as 8 bytes.
//   2 bad entry: ModuleEntry returns false.
//   3 synth: class "KV Synth", a single-component instrument with output
//     buses of 2, 1 and 2 channels; a 0.25-amplitude sine per held note on
//     every channel of every bus.
//   4 mono: class "KV Mono", a mono-only single-component effect that
//     refuses stereo and passes its one channel through at gain 1.
//   5 faults: class "KV Faults", a single-component effect with one 6-channel
//     bus each way (it refuses stereo). Parameter 0 picks what `process`
//     does (normalised × 10): 0 passes all six channels, 1 writes NaN, inf,
//     1e30, 0.5 in turn on the first two, 2 writes nothing, 3 writes 0.125
//     on the first channel only, 4 fails, 5 blocks for 30 s (or until the
//     test releases it), 6 raises SIGSEGV, 7 changes its buses to stereo
//     and asks for a restart with the bus-layout flag (then passes its
//     channels through).
//   6 ring: sound that outlasts what played it by seconds, cleared on
//     activation (IComponent::setActive) and by nothing else, as an
//     instrument keeps its voices: class "KV Ring", a single-component
//     instrument with one stereo output bus (a 0.25-amplitude sine per note,
//     which dies away over a 4 s time constant after its note-off), and
//     class "KV Echo", a single-component effect (its input plus echoes
//     every 0.1 s, each at 0.85 of the last).
// The test reads what the plug-ins saw through `kv_vst3_probe`.
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <thread>
#include <iterator>
#include <limits>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "plugins/vst3_abi.hpp"

using namespace kv::plugins::vst3abi;

namespace {

std::atomic<int> g_entries{0};
std::atomic<int> g_activations{0};
std::atomic<int> g_terminates{0};
std::atomic<int> g_connects{0};
std::atomic<int> g_disconnects{0};
std::atomic<int> g_states_to_controller{0};
std::atomic<double> g_last_processed_gain{-1.0};
// The faults effect: the channels of its input bus in its last `process`,
// and the hang's release and returns.
std::atomic<int> g_faults_channels{0};
std::atomic<bool> g_hang_released{false};
std::atomic<int> g_hang_entries{0};
std::atomic<int> g_hang_returns{0};
// The synth: how many `process` calls it has seen, and the note events of
// the last one (type, channel, pitch; at most 512 recorded, all counted).
std::atomic<int> g_synth_blocks{0};
std::atomic<int> g_synth_last_count{0};
struct SeenNote {
  int type;
  int channel;
  int pitch;
};
SeenNote g_synth_last[512];
// The bytes the controller was last given with setComponentState, and from
// which position it started reading.
std::vector<unsigned char> g_controller_bytes;
std::int64_t g_controller_start = -1;

bool same(const TUID a, const TUIDArray& b) { return a != nullptr && std::memcmp(a, b.data(), 16) == 0; }

constexpr TUIDArray kGainCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000001);
constexpr TUIDArray kGainControllerCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000002);
constexpr TUIDArray kSynthCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000003);
constexpr TUIDArray kMonoCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000004);
constexpr TUIDArray kFaultsCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000005);
constexpr TUIDArray kRingCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000006);
constexpr TUIDArray kEchoCid = make_tuid(0x4B560001, 0x00000000, 0x00000000, 0x00000007);
constexpr double kRingReleaseSecs = 4.0;
constexpr double kEchoDelaySecs = 0.1;
constexpr float kEchoFeedback = 0.85F;
constexpr std::size_t kEchoMaxFrames = 19200;  // the delay at up to 192 kHz
constexpr SpeakerArrangement k51 = 0x3F;

void put_name(char16_t* dst, std::string_view text) {
  std::memset(dst, 0, 256);
  for (std::size_t i = 0; i < text.size() && i < 127; ++i) dst[i] = static_cast<char16_t>(text[i]);
}

class RefCounted {
 public:
  std::uint32_t add() { return ++refs_; }
  template <class Self>
  std::uint32_t drop(Self* self) {
    const std::uint32_t left = --refs_;
    if (left == 0) delete self;
    return left;
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// ---- Component (all three kinds) ----

enum class Kind { Gain, Synth, Mono, Faults, Ring, Echo };

class Controller;

// The synth and the mono effect are single-component plug-ins: the
// component is its own edit controller (one parameter, "Gain"). The mono
// effect refuses the component handler.
class Component final : public IComponent, public IAudioProcessor, public IConnectionPoint, public IEditController {
 public:
  explicit Component(Kind k) : kind_(k) {}
  // FUnknown through IComponent's table.
  tresult queryInterface(const TUID iid, void** obj) override;
  std::uint32_t addRef() override { return refs_.add(); }
  std::uint32_t release() override { return refs_.drop(this); }

  tresult initialize(FUnknown* context) override {
    context_ = context;
    if (context_ != nullptr) context_->addRef();
    return kResultOk;
  }
  tresult terminate() override {
    g_terminates.fetch_add(1);
    if (context_ != nullptr) context_->release();
    context_ = nullptr;
    if (handler_ != nullptr) handler_->release();
    handler_ = nullptr;
    return kResultOk;
  }
  tresult getControllerClassId(TUID cid) override {
    if (kind_ != Kind::Gain) return kResultFalse;
    std::memcpy(cid, kGainControllerCid.data(), 16);
    return kResultOk;
  }
  tresult setIoMode(std::int32_t) override { return kResultOk; }
  std::int32_t getBusCount(std::int32_t type, std::int32_t dir) override {
    const bool instrument = kind_ == Kind::Synth || kind_ == Kind::Ring;
    if (type == kEvent) return instrument && dir == kInput ? 1 : 0;
    if (kind_ == Kind::Synth) return dir == kOutput ? 3 : 0;
    if (kind_ == Kind::Ring) return dir == kOutput ? 1 : 0;
    return 1;
  }
  tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) override {
    if (type != kAudio || index < 0 || index >= getBusCount(type, dir)) return kResultFalse;
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = static_cast<std::int32_t>(channels(dir, index));
    const char* names[] = {"Main", "Mono Aux", "Stereo Aux"};
    put_name(bus.name, kind_ == Kind::Synth ? names[index] : "Main");
    bus.busType = index == 0 ? 0 : 1;
    bus.flags = 1;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(std::int32_t, std::int32_t, std::int32_t, TBool) override { return kResultOk; }
  tresult setActive(TBool state) override {
    if (state != 0) {
      g_activations.fetch_add(1);
      latency_ = pending_latency_;
      // Activation empties what sounds: the ring's voice, the echo's line.
      ring_level_ = 0.0;
      ring_note_ = -1;
      std::fill(std::begin(echo_[0]), std::end(echo_[0]), 0.0F);
      std::fill(std::begin(echo_[1]), std::end(echo_[1]), 0.0F);
      echo_pos_ = 0;
    }
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    double g = 0.0;
    std::int32_t got = 0;
    if (state == nullptr || state->read(&g, 8, &got) != kResultOk || got != 8) return kResultFalse;
    gain_ = g;
    return kResultOk;
  }
  tresult getState(IBStream* state) override {
    std::int32_t put = 0;
    double g = gain_;
    return state != nullptr && state->write(&g, 8, &put) == kResultOk && put == 8 ? kResultOk : kResultFalse;
  }

  tresult setBusArrangements(SpeakerArrangement* inputs, std::int32_t numIns, SpeakerArrangement* outputs,
                             std::int32_t numOuts) override {
    if (kind_ == Kind::Mono || kind_ == Kind::Faults) return kResultFalse;
    if (numIns != getBusCount(kAudio, kInput) || numOuts != getBusCount(kAudio, kOutput)) return kResultFalse;
    for (std::int32_t i = 0; i < numIns; ++i) {
      if (inputs[i] != kSpeakerStereo) return kResultFalse;
    }
    for (std::int32_t i = 0; i < numOuts; ++i) {
      if (std::popcount(outputs[i]) != static_cast<int>(channels(kOutput, i))) return kResultFalse;
    }
    return kResultOk;
  }
  tresult getBusArrangement(std::int32_t dir, std::int32_t index, SpeakerArrangement& arr) override {
    if (index < 0 || index >= getBusCount(kAudio, dir)) return kInvalidArgument;
    arr = channels(dir, index) == 1 ? kSpeakerMono : channels(dir, index) == 6 ? k51 : kSpeakerStereo;
    return kResultOk;
  }
  tresult canProcessSampleSize(std::int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  std::uint32_t getLatencySamples() override { return latency_; }
  tresult setupProcessing(ProcessSetup& setup) override {
    rate_ = setup.sampleRate;
    return setup.symbolicSampleSize == kSample32 ? kResultOk : kResultFalse;
  }
  tresult setProcessing(TBool) override { return kResultOk; }
  tresult process(ProcessData& data) override;
  tresult faults(ProcessData& data);
  tresult ring(ProcessData& data);
  tresult echo(ProcessData& data);
  std::uint32_t getTailSamples() override { return 0; }

  // The edit controller of a single-component plug-in (setState and
  // getState are shared with the component's: the host uses only those).
  tresult setComponentState(IBStream*) override { return kResultOk; }
  std::int32_t getParameterCount() override { return 1; }
  tresult getParameterInfo(std::int32_t index, ParameterInfo& info) override {
    if (index != 0) return kInvalidArgument;
    info.id = 0;
    put_name(info.title, "Gain");
    info.defaultNormalizedValue = 1.0;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kNotImplemented; }
  tresult getParamValueByString(ParamID, char16_t*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override { return id == 0 ? edited_gain_ : 0.0; }
  tresult setParamNormalized(ParamID id, ParamValue value) override {
    if (id != 0) return kResultFalse;
    edited_gain_ = value;
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* handler) override {
    if (kind_ == Kind::Mono) return kResultFalse;
    if (handler != nullptr) handler->addRef();
    if (handler_ != nullptr) handler_->release();
    handler_ = handler;
    return kResultOk;
  }
  IPlugView* createView(FIDString) override { return nullptr; }

  tresult connect(IConnectionPoint* other) override {
    g_connects.fetch_add(1);
    peer_ = other;
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    g_disconnects.fetch_add(1);
    peer_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage* message) override {
    if (message == nullptr || std::string_view(message->getMessageID()) != "latency") return kResultFalse;
    std::int64_t samples = 0;
    if (message->getAttributes()->getInt("samples", samples) != kResultOk) return kResultFalse;
    pending_latency_ = static_cast<std::uint32_t>(samples);  // takes effect at the next activation
    return kResultOk;
  }

 private:
  std::uint32_t channels(std::int32_t dir, std::int32_t index) const {
    if (kind_ == Kind::Mono) return 1;
    if (kind_ == Kind::Faults) return wide_ ? 6 : 2;
    if (kind_ == Kind::Synth && dir == kOutput) return index == 1 ? 1 : 2;
    return 2;
  }
  RefCounted refs_;
  Kind kind_;
  FUnknown* context_ = nullptr;
  IComponentHandler* handler_ = nullptr;
  bool wide_ = true;  // the faults effect's buses: 6 channels, or 2 after mode 7
  IConnectionPoint* peer_ = nullptr;
  double gain_ = 1.0;
  double edited_gain_ = 1.0;
  double rate_ = 48000.0;
  double phase_ = 0.0;
  int held_note_ = -1;
  std::uint32_t latency_ = 0;
  std::uint32_t pending_latency_ = 0;
  static constexpr std::uint32_t kDelayLength = 2048;
  float delay_[2][kDelayLength]{};
  std::uint32_t delay_pos_ = 0;
  // The ring's one voice (its note, -1 after its note-off, and amplitude)
  // and the echo's line.
  int ring_note_ = -1;
  double ring_level_ = 0.0;
  double ring_hz_ = 0.0;
  float echo_[2][kEchoMaxFrames]{};
  std::size_t echo_pos_ = 0;
};

tresult Component::queryInterface(const TUID iid, void** obj) {
  if (same(iid, kIidFUnknown) || same(iid, kIidIPluginBase) || same(iid, kIidIComponent)) {
    *obj = static_cast<IComponent*>(this);
  } else if (same(iid, kIidIAudioProcessor)) {
    *obj = static_cast<IAudioProcessor*>(this);
  } else if (same(iid, kIidIConnectionPoint) && kind_ == Kind::Gain) {
    *obj = static_cast<IConnectionPoint*>(this);
  } else if (same(iid, kIidIEditController) && kind_ != Kind::Gain) {
    *obj = static_cast<IEditController*>(this);
  } else {
    *obj = nullptr;
    return kNoInterface;
  }
  addRef();
  return kResultOk;
}

tresult Component::process(ProcessData& data) {
  if (IParameterChanges* changes = data.inputParameterChanges) {
    for (std::int32_t i = 0; i < changes->getParameterCount(); ++i) {
      IParamValueQueue* q = changes->getParameterData(i);
      std::int32_t offset = 0;
      double v = 0.0;
      if (q != nullptr && q->getParameterId() == 0 && q->getPoint(q->getPointCount() - 1, offset, v) == kResultOk) {
        gain_ = v;
      }
    }
  }
  const std::int32_t n = data.numSamples;
  if (kind_ == Kind::Synth) {
    // Sample-accurate: each event takes effect at its own offset.
    IEventList* events = data.inputEvents;
    const std::int32_t count = events != nullptr ? events->getEventCount() : 0;
    for (std::int32_t i = 0; i < count && i < 512; ++i) {
      Event e{};
      if (events->getEvent(i, e) != kResultOk) continue;
      const bool on = e.type == kNoteOnEvent;
      g_synth_last[i] = SeenNote{e.type, on ? e.noteOn.channel : e.noteOff.channel,
                                 on ? e.noteOn.pitch : e.noteOff.pitch};
    }
    g_synth_last_count.store(count);
    g_synth_blocks.fetch_add(1);  // published after the record it counts
    std::int32_t next = 0;
    for (std::int32_t s = 0; s < n; ++s) {
      for (; next < count; ++next) {
        Event e{};
        if (events->getEvent(next, e) != kResultOk) continue;
        if (e.sampleOffset > s) break;
        if (e.type == kNoteOnEvent && e.noteOn.velocity > 0.0F) held_note_ = e.noteOn.pitch;
        if (e.type == kNoteOffEvent && e.noteOff.pitch == held_note_) held_note_ = -1;
      }
      const double hz = held_note_ < 0 ? 0.0 : 440.0 * std::pow(2.0, (held_note_ - 69) / 12.0);
      const float v = held_note_ < 0 ? 0.0F : static_cast<float>(0.25 * std::sin(phase_));
      phase_ += 2.0 * M_PI * hz / rate_;
      for (std::int32_t b = 0; b < data.numOutputs; ++b) {
        for (std::int32_t c = 0; c < data.outputs[b].numChannels; ++c) data.outputs[b].channelBuffers32[c][s] = v;
      }
    }
    return kResultOk;
  }
  if (kind_ == Kind::Faults) return faults(data);
  if (kind_ == Kind::Ring) return ring(data);
  if (kind_ == Kind::Echo) return echo(data);
  g_last_processed_gain.store(gain_);
  if (data.numInputs < 1 || data.numOutputs < 1) return kResultFalse;
  const AudioBusBuffers& in = data.inputs[0];
  const AudioBusBuffers& out = data.outputs[0];
  if (latency_ == 0) {
    for (std::int32_t c = 0; c < out.numChannels; ++c) {
      const float* src = in.channelBuffers32[c < in.numChannels ? c : 0];
      for (std::int32_t s = 0; s < n; ++s) out.channelBuffers32[c][s] = static_cast<float>(src[s] * gain_);
    }
    return kResultOk;
  }
  // Delayed by the latency it reports, on its first two channels.
  const std::int32_t channels = std::min<std::int32_t>(out.numChannels, 2);
  for (std::int32_t s = 0; s < n; ++s) {
    const std::uint32_t read = (delay_pos_ + kDelayLength - latency_ % kDelayLength) % kDelayLength;
    for (std::int32_t c = 0; c < channels; ++c) {
      const float* src = in.channelBuffers32[c < in.numChannels ? c : 0];
      delay_[c][delay_pos_] = static_cast<float>(src[s] * gain_);
      out.channelBuffers32[c][s] = delay_[c][read];
    }
    delay_pos_ = (delay_pos_ + 1) % kDelayLength;
  }
  return kResultOk;
}

tresult Component::faults(ProcessData& data) {
  const long mode = std::lround(gain_ * 10.0);
  const std::int32_t n = data.numSamples;
  const AudioBusBuffers& in = data.inputs[0];
  const AudioBusBuffers& out = data.outputs[0];
  g_faults_channels.store(in.numChannels);
  const std::int32_t width = wide_ ? 6 : 2;
  if (in.numChannels != width || out.numChannels != width) return kResultFalse;
  switch (mode) {
    case 0:
      for (std::int32_t c = 0; c < 6; ++c) {
        for (std::int32_t s = 0; s < n; ++s) out.channelBuffers32[c][s] = in.channelBuffers32[c][s];
      }
      return kResultOk;
    case 1: {
      const float pattern[4] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                1e30F, 0.5F};
      for (std::int32_t c = 0; c < 2; ++c) {
        for (std::int32_t s = 0; s < n; ++s) out.channelBuffers32[c][s] = pattern[s % 4];
      }
      return kResultOk;
    }
    case 2:
      return kResultOk;
    case 3:
      for (std::int32_t s = 0; s < n; ++s) out.channelBuffers32[0][s] = 0.125F;
      return kResultOk;
    case 5: {
      g_hang_entries.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!g_hang_released.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      g_hang_returns.fetch_add(1);
      return kResultOk;
    }
    case 6:
      std::raise(SIGSEGV);
      return kResultOk;
    case 7:
      if (wide_) {
        wide_ = false;
        if (handler_ != nullptr) handler_->restartComponent(kIoChanged);
      }
      for (std::int32_t c = 0; c < width; ++c) {
        for (std::int32_t s = 0; s < n; ++s) out.channelBuffers32[c][s] = in.channelBuffers32[c][s];
      }
      return kResultOk;
    default:
      return kResultFalse;
  }
}

tresult Component::ring(ProcessData& data) {
  IEventList* events = data.inputEvents;
  const std::int32_t count = events != nullptr ? events->getEventCount() : 0;
  const double release = std::exp(-1.0 / (kRingReleaseSecs * rate_));
  std::int32_t next = 0;
  for (std::int32_t s = 0; s < data.numSamples; ++s) {
    for (; next < count; ++next) {
      Event e{};
      if (events->getEvent(next, e) != kResultOk) continue;
      if (e.sampleOffset > s) break;
      if (e.type == kNoteOnEvent && e.noteOn.velocity > 0.0F) {
        ring_note_ = e.noteOn.pitch;
        ring_level_ = 0.25;
        ring_hz_ = 440.0 * std::pow(2.0, (ring_note_ - 69) / 12.0);
        phase_ = 0.0;
      }
      if (e.type == kNoteOffEvent && e.noteOff.pitch == ring_note_) ring_note_ = -1;
    }
    const float v = static_cast<float>(ring_level_ * std::sin(phase_));
    phase_ += 2.0 * M_PI * ring_hz_ / rate_;
    if (ring_note_ < 0) ring_level_ = ring_level_ < 1e-9 ? 0.0 : ring_level_ * release;
    for (std::int32_t c = 0; c < data.outputs[0].numChannels; ++c) data.outputs[0].channelBuffers32[c][s] = v;
  }
  return kResultOk;
}

tresult Component::echo(ProcessData& data) {
  if (data.numInputs < 1 || data.numOutputs < 1) return kResultFalse;
  const std::size_t delay =
      std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(kEchoDelaySecs * rate_)), 1, kEchoMaxFrames);
  const AudioBusBuffers& in = data.inputs[0];
  const AudioBusBuffers& out = data.outputs[0];
  for (std::int32_t s = 0; s < data.numSamples; ++s) {
    for (std::int32_t c = 0; c < 2 && c < out.numChannels; ++c) {
      const float x = in.channelBuffers32[c < in.numChannels ? c : 0][s] + kEchoFeedback * echo_[c][echo_pos_];
      echo_[c][echo_pos_] = x;
      out.channelBuffers32[c][s] = x;
    }
    echo_pos_ = (echo_pos_ + 1) % delay;
  }
  return kResultOk;
}

// ---- Controller of the gain effect ----

class Controller final : public IEditController, public IConnectionPoint {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, kIidFUnknown) || same(iid, kIidIPluginBase) || same(iid, kIidIEditController)) {
      *obj = static_cast<IEditController*>(this);
    } else if (same(iid, kIidIConnectionPoint)) {
      *obj = static_cast<IConnectionPoint*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    addRef();
    return kResultOk;
  }
  std::uint32_t addRef() override { return refs_.add(); }
  std::uint32_t release() override { return refs_.drop(this); }
  tresult initialize(FUnknown* context) override {
    void* host = nullptr;
    if (context != nullptr && context->queryInterface(reinterpret_cast<const char*>(kIidIHostApplication.data()),
                                                      &host) == kResultOk) {
      host_ = static_cast<IHostApplication*>(host);
    }
    return kResultOk;
  }
  tresult terminate() override {
    g_terminates.fetch_add(1);
    if (host_ != nullptr) host_->release();
    host_ = nullptr;
    return kResultOk;
  }
  tresult setComponentState(IBStream* state) override {
    g_states_to_controller.fetch_add(1);
    std::int64_t pos = -1;
    state->tell(&pos);
    g_controller_start = pos;
    g_controller_bytes.clear();
    unsigned char buf[64];
    std::int32_t got = 0;
    while (state->read(buf, sizeof buf, &got) == kResultOk && got > 0) {
      g_controller_bytes.insert(g_controller_bytes.end(), buf, buf + got);
    }
    if (g_controller_bytes.size() == 8) std::memcpy(&values_[0], g_controller_bytes.data(), 8);
    return kResultOk;
  }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }
  std::int32_t getParameterCount() override { return 3; }
  tresult getParameterInfo(std::int32_t index, ParameterInfo& info) override {
    if (index < 0 || index > 2) return kInvalidArgument;
    const char* names[] = {"Gain", "Latency", "Activations"};
    info.id = static_cast<ParamID>(index);
    put_name(info.title, names[index]);
    info.defaultNormalizedValue = index == 0 ? 1.0 : 0.0;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kNotImplemented; }
  tresult getParamValueByString(ParamID, char16_t*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID id) override {
    if (id == 2) return g_activations.load() / 1000.0;
    return id < 2 ? values_[id] : 0.0;
  }
  tresult setParamNormalized(ParamID id, ParamValue value) override {
    if (id > 1) return kResultFalse;
    values_[id] = value;
    if (id == 1) tell_latency(static_cast<std::int64_t>(std::lround(value * 1000.0)));
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* handler) override {
    if (handler != nullptr) handler->addRef();
    if (handler_ != nullptr) handler_->release();
    handler_ = handler;
    return kResultOk;
  }
  IPlugView* createView(FIDString) override { return nullptr; }
  tresult connect(IConnectionPoint* other) override {
    g_connects.fetch_add(1);
    peer_ = other;
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    g_disconnects.fetch_add(1);
    peer_ = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage*) override { return kResultOk; }

  // An edit made in the plug-in's own window, as a plug-in thread reports it.
  void edit(ParamID id, double value) {
    if (handler_ == nullptr) return;
    handler_->beginEdit(id);
    handler_->performEdit(id, value);
    handler_->endEdit(id);
  }
  static Controller* last;

 private:
  // The new latency goes to the component as a message made by the host;
  // the host then restarts us.
  void tell_latency(std::int64_t samples) {
    if (host_ == nullptr || peer_ == nullptr) return;
    TUID cid;
    TUID iid;
    std::memcpy(cid, kIidIMessage.data(), 16);
    std::memcpy(iid, kIidIMessage.data(), 16);
    void* made = nullptr;
    if (host_->createInstance(cid, iid, &made) != kResultOk || made == nullptr) return;
    auto* message = static_cast<IMessage*>(made);
    message->setMessageID("latency");
    message->getAttributes()->setInt("samples", samples);
    peer_->notify(message);
    message->release();
    if (handler_ != nullptr) handler_->restartComponent(kLatencyChanged);
  }
  RefCounted refs_;
  IHostApplication* host_ = nullptr;
  IConnectionPoint* peer_ = nullptr;
  IComponentHandler* handler_ = nullptr;
  double values_[2] = {1.0, 0.0};
};
Controller* Controller::last = nullptr;

// ---- Factory ----

struct ClassEntry {
  const TUIDArray* cid;
  const char* category;
  const char* name;
  const char* subcategories;
};

#if KV_VST3_FIXTURE == 1
constexpr ClassEntry kClasses[] = {{&kGainCid, "Audio Module Class", "KV Gain", "Fx"},
                                   {&kGainControllerCid, "Component Controller Class", "KV Gain Controller", ""}};
#elif KV_VST3_FIXTURE == 3
constexpr ClassEntry kClasses[] = {{&kSynthCid, "Audio Module Class", "KV Synth", "Instrument|Synth"}};
#elif KV_VST3_FIXTURE == 5
constexpr ClassEntry kClasses[] = {{&kFaultsCid, "Audio Module Class", "KV Faults", "Fx"}};
#elif KV_VST3_FIXTURE == 6
constexpr ClassEntry kClasses[] = {{&kRingCid, "Audio Module Class", "KV Ring", "Instrument|Synth"},
                                   {&kEchoCid, "Audio Module Class", "KV Echo", "Fx"}};
#else
constexpr ClassEntry kClasses[] = {{&kMonoCid, "Audio Module Class", "KV Mono", "Fx"}};
#endif

class Factory final : public IPluginFactory2 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, kIidFUnknown) || same(iid, kIidIPluginFactory) || same(iid, kIidIPluginFactory2)) {
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->vendor, "Korvel tests");
    return kResultOk;
  }
  std::int32_t countClasses() override { return static_cast<std::int32_t>(std::size(kClasses)); }
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, kClasses[index].cid->data(), 16);
    info->cardinality = 0x7FFFFFFF;
    std::strcpy(info->category, kClasses[index].category);
    std::strcpy(info->name, kClasses[index].name);
    return kResultOk;
  }
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, kClasses[index].cid->data(), 16);
    std::strcpy(info->category, kClasses[index].category);
    std::strcpy(info->name, kClasses[index].name);
    std::strcpy(info->subCategories, kClasses[index].subcategories);
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    FUnknown* made = nullptr;
    if (same(cid, kGainCid)) made = static_cast<IComponent*>(new Component(Kind::Gain));
    if (same(cid, kSynthCid)) made = static_cast<IComponent*>(new Component(Kind::Synth));
    if (same(cid, kMonoCid)) made = static_cast<IComponent*>(new Component(Kind::Mono));
    if (same(cid, kFaultsCid)) made = static_cast<IComponent*>(new Component(Kind::Faults));
    if (same(cid, kRingCid)) made = static_cast<IComponent*>(new Component(Kind::Ring));
    if (same(cid, kEchoCid)) made = static_cast<IComponent*>(new Component(Kind::Echo));
    if (same(cid, kGainControllerCid)) {
      auto* c = new Controller();
      Controller::last = c;
      made = static_cast<IEditController*>(c);
    }
    if (made == nullptr) return kResultFalse;
    const tresult r = made->queryInterface(iid, obj);
    made->release();
    return r;
  }
};
Factory g_factory;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) bool ModuleEntry(void*) {
  g_entries.fetch_add(1);
  return KV_VST3_FIXTURE != 2;
}
__attribute__((visibility("default"))) bool ModuleExit() { return true; }
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() { return &g_factory; }

// What the plug-ins saw, for the tests.
struct KvVst3Probe {
  int entries;
  int activations;
  int terminates;
  int connects;
  int disconnects;
  int states_to_controller;
  double last_processed_gain;
  std::int64_t controller_start;
  std::size_t controller_bytes;
  unsigned char controller_first[8];
};
__attribute__((visibility("default"))) KvVst3Probe kv_vst3_probe() {
  KvVst3Probe p{g_entries.load(),     g_activations.load(),        g_terminates.load(),
                g_connects.load(),    g_disconnects.load(),        g_states_to_controller.load(),
                g_last_processed_gain.load(), g_controller_start, g_controller_bytes.size(), {}};
  if (!g_controller_bytes.empty()) {
    std::memcpy(p.controller_first, g_controller_bytes.data(), std::min<std::size_t>(8, g_controller_bytes.size()));
  }
  return p;
}
// The synth's `process` calls so far; the note events of its last one go to
// `out` (type, channel, pitch per event, at most `max` events) and their
// count is returned through `count`.
__attribute__((visibility("default"))) int kv_vst3_synth_blocks(int* out, int max, int* count) {
  const int n = g_synth_last_count.load();
  *count = n;
  for (int i = 0; i < std::min({n, max, 512}); ++i) {
    out[3 * i] = g_synth_last[i].type;
    out[3 * i + 1] = g_synth_last[i].channel;
    out[3 * i + 2] = g_synth_last[i].pitch;
  }
  return g_synth_blocks.load();
}
// The faults effect's input channels in its last `process`.
__attribute__((visibility("default"))) int kv_vst3_faults_channels() { return g_faults_channels.load(); }
// Lets every blocked `process` return (or, with 0, makes the next ones
// block again); how many have returned.
__attribute__((visibility("default"))) void kv_vst3_release_hang(int released) { g_hang_released.store(released != 0); }
__attribute__((visibility("default"))) int kv_vst3_hang_returns() { return g_hang_returns.load(); }
__attribute__((visibility("default"))) int kv_vst3_hang_entries() { return g_hang_entries.load(); }
// An edit in the plug-in's window, made from a thread of the plug-in.
__attribute__((visibility("default"))) void kv_vst3_edit(std::uint32_t id, double value) {
  if (Controller::last != nullptr) Controller::last->edit(id, value);
}

}  // extern "C"
