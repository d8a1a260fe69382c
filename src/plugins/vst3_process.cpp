// The audio side of a VST3 instance: `Vst3Insert` (an effect the strip's
// insert slot runs in place) and `Vst3Instrument` (a track's instrument),
// each making its `process` call through the plug-in call pool with a
// deadline of the block's duration.
#include "plugins/vst3_instance.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "plugins/clap_process.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/plugin_reset.hpp"
#include "plugins/vst3_host.hpp"

namespace kv::plugins {

using namespace vst3abi;

namespace {

struct BusBuffers {
  std::vector<std::vector<float>> channels;
  std::vector<std::vector<float*>> pointers;
  std::vector<AudioBusBuffers> buses;
  explicit BusBuffers(const std::vector<Vst3BusInfo>& declared) {
    for (const Vst3BusInfo& b : declared) {
      std::vector<float*> ptrs;
      for (std::uint32_t c = 0; c < b.channel_count; ++c) {
        channels.emplace_back(kVst3MaxFrames, 0.0F);
        ptrs.push_back(channels.back().data());
      }
      pointers.push_back(std::move(ptrs));
    }
    for (std::size_t i = 0; i < pointers.size(); ++i) {
      buses.push_back(AudioBusBuffers{static_cast<std::int32_t>(declared[i].channel_count), 0,
                                      pointers[i].data()});
    }
    starts = pointers;
  }
  // Points every channel `frame` frames into its buffer, for a call that
  // begins there.
  void point_at(std::uint32_t frame) noexcept {
    for (std::size_t b = 0; b < pointers.size(); ++b) {
      for (std::size_t c = 0; c < pointers[b].size(); ++c) pointers[b][c] = starts[b][c] + frame;
    }
  }
  std::vector<std::vector<float*>> starts;  // each channel's first frame
  [[nodiscard]] std::uint32_t count(std::size_t bus) const noexcept {
    return static_cast<std::uint32_t>(buses[bus].numChannels);
  }
  [[nodiscard]] float* channel(std::size_t bus, std::size_t c) noexcept { return pointers[bus][c]; }
};

}  // namespace

// Plug-ins built on the SDK's sample-accurate processing run each call in
// slices of 16 frames, and some of them (the mda instruments) hand an event
// that falls exactly on a slice's end to the slice it ends, which drops it:
// a note at a nonzero multiple of 16 frames into a call never sounds (with
// blocks of a power-of-two size, every beat at 120 bpm and 48 kHz falls on
// one). The host cuts its block there instead, so each such event opens a
// call of its own at frame 0, which every plug-in honours.
inline constexpr std::uint32_t kVst3SliceFrames = 16;
inline constexpr std::size_t kVst3MaxCuts = 64;  // beyond these the block runs uncut

// What one `process` call reads and writes, apart from the object that makes
// it: a call cut off by its deadline may still be running, so on a hang this
// is leaked with the instance rather than freed under it.
struct Vst3CallFrame {
  Vst3CallFrame(const LoadedVst3& l) : in(l.inputs), out(l.outputs) {}
  BusBuffers in;
  BusBuffers out;
  Vst3EventList events;
  Vst3EventList part_events;  // one part's events, at frames from its start
  Vst3ParamChanges changes;
  ProcessContext context{};
  ProcessData data{};
  IAudioProcessor* processor = nullptr;
  tresult status = kResultFalse;
  std::array<std::uint32_t, kVst3MaxCuts> cuts{};  // ascending frames where a part begins
  std::size_t cut_count = 0;
};

namespace {

// The frames where the block is cut: each distinct nonzero event frame on
// a slice's end, ascending.
void find_cuts(Vst3CallFrame& f, std::uint32_t n) noexcept {
  f.cut_count = 0;
  Event e{};
  for (std::int32_t i = 0; i < f.events.getEventCount(); ++i) {
    (void)f.events.getEvent(i, e);
    if (e.sampleOffset <= 0 || static_cast<std::uint32_t>(e.sampleOffset) >= n ||
        e.sampleOffset % static_cast<std::int32_t>(kVst3SliceFrames) != 0) {
      continue;
    }
    const auto at = static_cast<std::uint32_t>(e.sampleOffset);
    std::size_t k = 0;
    while (k < f.cut_count && f.cuts[k] < at) ++k;
    if ((k < f.cut_count && f.cuts[k] == at) || f.cut_count == f.cuts.size()) continue;
    std::copy_backward(f.cuts.begin() + static_cast<std::ptrdiff_t>(k),
                       f.cuts.begin() + static_cast<std::ptrdiff_t>(f.cut_count),
                       f.cuts.begin() + static_cast<std::ptrdiff_t>(f.cut_count + 1));
    f.cuts[k] = at;
    ++f.cut_count;
  }
}

// The block as one call, or as parts at its cuts: each part gets the
// events of its frames (at frames from its own start), the buffers and the
// transport from its first frame, and the first part the parameter changes.
void run_vst3_process(void* context) noexcept {
  auto* f = static_cast<Vst3CallFrame*>(context);
  if (f->cut_count == 0) {
    f->status = f->processor->process(f->data);
    return;
  }
  const ProcessData whole = f->data;
  const ProcessContext clock = f->context;
  const double beats_per_frame = clock.sampleRate > 0.0 ? clock.tempo / 60.0 / clock.sampleRate : 0.0;
  f->status = kResultOk;
  std::uint32_t begin = 0;
  for (std::size_t part = 0; part <= f->cut_count && f->status == kResultOk; ++part) {
    const std::uint32_t end = part < f->cut_count ? f->cuts[part] : static_cast<std::uint32_t>(whole.numSamples);
    f->part_events.clear();
    Event e{};
    for (std::int32_t i = 0; i < f->events.getEventCount(); ++i) {
      (void)f->events.getEvent(i, e);
      const auto at = static_cast<std::uint32_t>(std::max(e.sampleOffset, 0));
      if (at < begin || (at >= end && part < f->cut_count)) continue;
      e.sampleOffset = static_cast<std::int32_t>(at - begin);
      f->part_events.push(e);
    }
    f->in.point_at(begin);
    f->out.point_at(begin);
    f->context = clock;
    f->context.projectTimeSamples += begin;
    f->context.continousTimeSamples += begin;
    f->context.projectTimeMusic += beats_per_frame * begin;
    f->data = whole;
    f->data.numSamples = static_cast<std::int32_t>(end - begin);
    f->data.inputEvents = &f->part_events;
    if (part > 0) f->data.inputParameterChanges = nullptr;
    f->status = f->processor->process(f->data);
    begin = end;
  }
  f->in.point_at(0);
  f->out.point_at(0);
  f->data = whole;
  f->context = clock;
}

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
  bool overrun_excused = false;  // an editor call ran during the last call
  InsertCallTime last_call{};     // the last block's call, as timed where it ran
};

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
  f.data.inputParameterChanges = f.changes.fill_rt(*s.params, carry);
  carry = false;
  f.data.inputEvents = &f.events;
  f.data.processContext = &f.context;
  find_cuts(f, n);
  f.status = kResultFalse;
  PluginCallPool* pool = plugin_call_pool();
  if (pool == nullptr) {
    const auto began = std::chrono::steady_clock::now();
    run_vst3_process(&f);
    s.last_call = InsertCallTime{InsertCallTiming::Returned, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::chrono::steady_clock::now() - began)};
    return true;
  }
  const double rate = s.sample_rate > 0.0 ? s.sample_rate : 48000.0;
  const auto budget = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(n) / rate * 1e9));
  const PluginGuiCalls* gui = &s.instance->gui_calls;
  PluginGuiLook look = look_at_gui_calls(gui);
  std::chrono::nanoseconds inside{0};
  const auto result = run_plugin_call_rt(*pool, &run_vst3_process, &f, plugin_call_deadline(*pool, budget), pending,
                                         s.marker.c_str(), static_cast<std::uint32_t>(s.marker.size()), gui, &inside);
  s.overrun_excused = gui_call_ran_since(gui, look);
  switch (result) {
    case PluginCallResult::Done:
    case PluginCallResult::Direct:
      s.last_call = InsertCallTime{InsertCallTiming::Returned, inside};
      break;
    case PluginCallResult::Overdue:
      s.last_call.timing = InsertCallTiming::Late;
      break;
    case PluginCallResult::NotStarted:
      s.last_call.timing = InsertCallTiming::NotMade;
      break;
  }
  carry = result == PluginCallResult::NotStarted;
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

// A bypassed or switched-off side still gives the processor back once its
// late call came back, so a reset does not wait on a plug-in nobody calls.
// Counts no dry block (the block is bypassed, not missed).
void settle_bypassed_rt(Vst3AudioShared& s, PluginCallTicket& pending, bool& holding) noexcept {
  if (!holding || !idle_side_may_let_go_rt(s.instance->hung, pending)) return;
  leave_processing_rt(s.instance->access);
  holding = false;
}

// A hung instance's call may still be running: its frame and its share of
// the instance are leaked, never freed under it. A late call not yet judged
// is given the time the judgement takes to come back (this runs off the
// audio thread, where the audio side is dropped); one that still has not
// is disowned, and the instance counts as hung. One that came back gives
// the processor back.
void leak_if_hung(Vst3AudioShared& s, std::unique_ptr<Vst3CallFrame>& frame, PluginCallTicket& pending,
                  bool holding) {
  finish_late_call(s.instance->hung, pending);
  if (!s.instance->hung.load(std::memory_order_acquire)) {
    if (holding) leave_processing_rt(s.instance->access);
    return;
  }
  (void)frame.release();
  (void)new std::shared_ptr<Vst3Instance>(std::move(s.instance));
}

class Vst3Insert final : public PluginInsert {
 public:
  explicit Vst3Insert(const LoadedVst3& l) : shared_(shared_of(l)), frame_(std::make_unique<Vst3CallFrame>(l)) {
    note_plugin_audio_side_made();
  }
  ~Vst3Insert() override {
    leak_if_hung(shared_, frame_, pending_, holding_);
    note_plugin_audio_side_gone();
  }
  void process(float* left, float* right, std::uint32_t frames) noexcept override;
  void set_bypassed(bool bypassed) noexcept override { bypassed_ = bypassed; }
  void let_go_rt() noexcept override { settle_bypassed_rt(shared_, pending_, holding_); }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return shared_.latency->load(); }
  void set_transport(const PluginTransport& transport) noexcept override { transport_ = transport; }
  // Kept here until the block: a late call may still be reading the frame.
  void set_midi_events(const PluginMidiEvent* events, std::size_t count) noexcept override {
    midi_count_ = std::min(count, midi_.size());
    std::copy_n(events, midi_count_, midi_.begin());
  }
  [[nodiscard]] bool hung() const noexcept override { return shared_.instance->hung.load(std::memory_order_relaxed); }
  [[nodiscard]] bool overrun_excused() const noexcept override { return shared_.overrun_excused; }
  [[nodiscard]] InsertCallTime last_call_time() const noexcept override { return shared_.last_call; }

 private:
  Vst3AudioShared shared_;
  std::unique_ptr<Vst3CallFrame> frame_;
  PluginCallTicket pending_;  // a call still running past its block's deadline
  PluginTransport transport_{};
  std::array<PluginMidiEvent, kMaxPluginEvents> midi_{};
  std::size_t midi_count_ = 0;
  bool carry_ = false;  // the last call was withdrawn unmade
  bool bypassed_ = false;
  bool holding_ = false;  // the processor is this side's (Vst3Instance::access)
};

void Vst3Insert::process(float* left, float* right, std::uint32_t frames) noexcept {
  shared_.overrun_excused = false;
  shared_.last_call = InsertCallTime{};
  if (bypassed_) {
    settle_bypassed_rt(shared_, pending_, holding_);
    return;
  }
  const std::uint32_t n = std::min(frames, kVst3MaxFrames);
  if (n == 0 || shared_.instance->hung.load(std::memory_order_relaxed)) return;
  if (!settle_late_call_rt(shared_.instance->hung, pending_)) {  // a late call still owns the frame
    shared_.last_call.timing = InsertCallTiming::NotMade;
    return;
  }
  // Parked for a reset: the block passes dry.
  if (!holding_ && !enter_processing_rt(shared_.instance->access)) {
    shared_.last_call.timing = InsertCallTiming::NotMade;
    return;
  }
  holding_ = true;
  Vst3CallFrame& f = *frame_;
  // Bus 0's first two channels carry left and right (a mono bus the mid);
  // every other input channel is silent.
  for (std::size_t b = 0; b < f.in.buses.size(); ++b) {
    for (std::uint32_t c = 0; c < f.in.count(b); ++c) {
      float* dst = f.in.channel(b, c);
      if (b == 0 && f.in.count(0) == 1) {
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
      std::fill_n(f.out.channel(b, c), n, b == 0 && c < 2 ? kUnwrittenSample : 0.0F);
    }
  }
  begin_events(f.events, carry_);
  for (std::size_t i = 0; i < midi_count_; ++i) f.events.push(note_event(midi_[i]));
  midi_count_ = 0;
  const bool returned = call_rt(f, shared_, pending_, transport_, n, carry_);
  if (!pending_) {
    leave_processing_rt(shared_.instance->access);
    holding_ = false;
  }
  if (!returned) return;  // late or withdrawn: the block passes dry
  if (f.status != kResultOk) return;
  const float* out_l = f.out.channel(0, 0);
  const bool mono_out = f.out.count(0) == 1;
  const float* out_r = mono_out ? out_l : f.out.channel(0, 1);
  (void)take_written_output(out_l, out_r, mono_out, left, right, n);  // nothing written: the block passes dry
}

class Vst3Instrument final : public PluginInstrument {
 public:
  explicit Vst3Instrument(const LoadedVst3& l)
      : shared_(shared_of(l)), frame_(std::make_unique<Vst3CallFrame>(l)) {
    note_plugin_audio_side_made();
  }
  ~Vst3Instrument() override {
    leak_if_hung(shared_, frame_, pending_, holding_);
    note_plugin_audio_side_gone();
  }
  void process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
               std::size_t count) noexcept override;
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return shared_.latency->load(); }
  [[nodiscard]] std::optional<AuxOutput> aux_output(std::uint32_t port, std::uint32_t frames) noexcept override {
    (void)frames;
    if (port == 0 || bypassed_ || !rendered_ || port >= frame_->out.buses.size()) return std::nullopt;
    const float* l = frame_->out.channel(port, 0);
    const float* r = frame_->out.count(port) > 1 ? frame_->out.channel(port, 1) : l;
    return AuxOutput{l, r};
  }
  void all_notes_off() noexcept override { all_notes_off_ = true; }
  void set_transport(const PluginTransport& transport) noexcept override { transport_ = transport; }
  [[nodiscard]] bool hung() const noexcept override { return shared_.instance->hung.load(std::memory_order_relaxed); }

 private:
  Vst3AudioShared shared_;
  std::unique_ptr<Vst3CallFrame> frame_;
  PluginCallTicket pending_;  // a call still running past its block's deadline
  PluginTransport transport_{};
  std::array<std::uint16_t, 128> held_{};
  bool rendered_ = false;
  bool all_notes_off_ = false;
  bool carry_ = false;  // the last call was withdrawn unmade
  bool carry_notes_ = false;  // a parked block's notes wait in the frame's list
  bool bypassed_ = false;
  bool holding_ = false;  // the processor is this side's (Vst3Instance::access)
};

void Vst3Instrument::process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
                             std::size_t count) noexcept {
  rendered_ = false;
  if (bypassed_) {
    settle_bypassed_rt(shared_, pending_, holding_);
    return;
  }
  const std::uint32_t n = std::min(frames, kVst3MaxFrames);
  if (n == 0 || shared_.instance->hung.load(std::memory_order_relaxed)) return;
  if (!settle_late_call_rt(shared_.instance->hung, pending_)) return;  // a late call still owns the frame
  // Parked for a reset, the instrument adds nothing; the block's notes are
  // kept for the first block it plays again.
  const bool parked = !holding_ && !enter_processing_rt(shared_.instance->access);
  holding_ = !parked;
  Vst3CallFrame& f = *frame_;
  begin_events(f.events, carry_ || carry_notes_);
  carry_notes_ = false;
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
    const std::uint8_t k = m.note & 0x7F;
    const auto bit = static_cast<std::uint16_t>(1u << (m.channel & 0x0F));
    held_[k] = static_cast<std::uint16_t>(m.note_on != 0 ? (held_[k] | bit) : (held_[k] & ~bit));
  }
  if (parked) {
    carry_notes_ = true;
    return;
  }
  for (auto& ch : f.in.channels) std::fill_n(ch.data(), n, 0.0F);
  for (auto& ch : f.out.channels) std::fill_n(ch.data(), n, 0.0F);
  // Late or withdrawn: the instrument adds nothing.
  const bool returned = call_rt(f, shared_, pending_, transport_, n, carry_);
  if (!pending_) {
    leave_processing_rt(shared_.instance->access);
    holding_ = false;
  }
  if (!returned) return;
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
  rendered_ = true;
}

}  // namespace

core::Owned<PluginInsert> make_vst3_insert(const LoadedVst3& loaded) {
  return make_owned_as<PluginInsert, Vst3Insert>(loaded);
}
core::Owned<PluginInstrument> make_vst3_instrument(const LoadedVst3& loaded) {
  return make_owned_as<PluginInstrument, Vst3Instrument>(loaded);
}

}  // namespace kv::plugins
