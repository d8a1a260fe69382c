/*
 * Runs a CLAP plug-in's audio calls, either as an insert that replaces a stereo block or as an
 * instrument that adds to one. Each block is laid out in a heap frame holding port buffers, event
 * lists and transport; ClapCallSide takes the instance's access, has the frame processed under a
 * deadline, and hands the access back unless the call is late. Parameter changes come in from the
 * host thread through a queue, and edits the plug-in reports go back through a ring. A late call
 * keeps both frame and access, so it must be settled before the frame is filled again.
 */
#include "plugins/clap_process.hpp"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "core/log/log.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/plugin_reset.hpp"

namespace kv::plugins {

using namespace clapabi;

namespace {

// The list is found through `ctx`, which its constructor sets to its own address, so a
// ClapEventList must stay where it was built for as long as a plug-in may read it.
std::uint32_t list_size(const clap_input_events* list) {
  return static_cast<const ClapEventList*>(list->ctx)->count;
}
// The index goes through `order`, so the plug-in sees the events sorted by time although the slots
// themselves never move. An index past the end gives null.
const clap_event_header* list_get(const clap_input_events* list, std::uint32_t index) {
  const auto* self = static_cast<const ClapEventList*>(list->ctx);
  if (index >= self->count) return nullptr;
  return reinterpret_cast<const clap_event_header*>(self->slots[self->order[index]].bytes);
}

// Called by the plug-in from inside its process call. Only core parameter values of the expected
// size are kept, copied because the plug-in owns the event; other events are accepted and ignored.
// False means a null event or a full edit array.
bool out_push(const clap_output_events* list, const clap_event_header* event) {
  auto* self = static_cast<ClapOutputList*>(list->ctx);
  if (event == nullptr) return false;
  if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE &&
      event->size == sizeof(clap_event_param_value)) {
    if (self->edit_count == self->edits.size()) return false;
    clap_event_param_value value;
    std::memcpy(&value, event, sizeof(value));
    self->edits[self->edit_count++] = PluginParamChange{value.param_id, value.value};
  }
  return true;
}

// Converts beats or seconds to CLAP's fixed point with 31 fraction bits: 1.5 becomes 3221225472.
// NaN becomes 0 and values out of range saturate, since casting them to an integer would be
// undefined. The upper limit as a double is exactly 2^63, hence the `>=`.
std::int64_t fixed_time(double v) noexcept {
  if (std::isnan(v)) return 0;
  const double r = std::round(v * CLAP_BEATTIME_FACTOR);
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

clap_event_header header(std::uint16_t type, std::uint32_t size, std::uint32_t time) {
  return clap_event_header{size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
}

// Drains the whole queue into the list at time 0, oldest first, so the last value for a parameter
// wins. The -1 fields address the parameter as a whole and no single note, port, channel or key.
// Changes that meet a full list are lost, as they have already been popped.
void add_param_changes(ParamQueue& queue, ClapEventList& list) noexcept {
  while (auto change = queue.try_pop()) {
    if (change->param_id == CLAP_INVALID_ID) continue;
    clap_event_param_value e{header(CLAP_EVENT_PARAM_VALUE, sizeof(clap_event_param_value), 0),
                             change->param_id, nullptr, -1, -1, -1, -1, change->value};
    (void)list.push(&e.header);
  }
}

// Notes go to port 0, channel 0 without a note id, so a note-off finds its note by key. Velocity
// is scaled to 0..1: 127 gives 1.0 and 64 about 0.504.
void add_note(ClapEventList& list, bool on, std::uint32_t time, std::int16_t key, std::uint8_t velocity) noexcept {
  clap_event_note e{header(on ? CLAP_EVENT_NOTE_ON : CLAP_EVENT_NOTE_OFF, sizeof(clap_event_note), time), -1, 0, 0,
                    key, velocity / 127.0};
  (void)list.push(&e.header);
}

void add_midi(ClapEventList& list, std::uint32_t time, std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
  clap_event_midi e{header(CLAP_EVENT_MIDI, sizeof(clap_event_midi), time), 0, {a, b, c}};
  (void)list.push(&e.header);
}

// Parameter edits the plug-in reported go to the host thread; a full ring
// drops them.
void forward_edits(ClapOutputList& out, FeedbackRing& ring) noexcept {
  for (std::uint32_t i = 0; i < out.edit_count; ++i) {
    PluginFeedbackEvent e;
    e.kind = PluginFeedbackKind::ParamEdit;
    e.param_id = out.edits[i].param_id;
    e.value = out.edits[i].value;
    (void)ring.try_push(e);
  }
  // Emptied once the edits are handed over, which makes room for out_push again. Edits from a call
  // that came back late stay here and go out after the next call that returns in time.
  out.edit_count = 0;
}

// The success codes lie in one unbroken range from continue to sleep, so the error code and any
// unknown value both count as failure.
bool succeeded(std::int32_t status) noexcept { return status >= CLAP_PROCESS_CONTINUE && status <= CLAP_PROCESS_SLEEP; }

std::vector<std::uint32_t> channel_counts(const std::vector<ClapPortInfo>& ports) {
  std::vector<std::uint32_t> counts;
  counts.reserve(ports.size());
  for (const ClapPortInfo& p : ports) counts.push_back(p.channel_count);
  return counts;
}

ClapAudioShared shared_of(const LoadedClap& loaded) {
  (void)ensure_plugin_call_pool();
  // The copied instance pointer is the share that release_clap and restart_clap wait to see
  // dropped. The call pool is readied just before, while still off the audio path, because
  // call_clap_process_rt only looks it up.
  return ClapAudioShared{loaded.instance,         loaded.latency,
                         loaded.params,           loaded.feedback,
                         loaded.display_name,     plugin_crash_marker_text(loaded.path, "CLAP"),
                         loaded.sample_rate};
}

// The call's record, in the frame so a call cut off by its deadline never
// reads the caller's stack.
void fill_call(ClapCallFrame& f, const PluginTransport& transport, std::uint64_t steady_time,
               std::uint32_t n) noexcept {
  f.transport = clap_transport_event(transport);
  f.proc = clap_process{};
  f.proc.steady_time = static_cast<std::int64_t>(steady_time);
  // Both callers cap the count at kClapMaxFrames, which is the size of every channel buffer and
  // the largest block promised to the plug-in when it was activated.
  f.proc.frames_count = n;
  f.proc.transport = &f.transport;
  f.proc.audio_inputs = f.in.buffers.data();
  f.proc.audio_inputs_count = static_cast<std::uint32_t>(f.in.buffers.size());
  f.proc.audio_outputs = f.out.buffers.data();
  f.proc.audio_outputs_count = static_cast<std::uint32_t>(f.out.buffers.size());
  f.proc.in_events = &f.in_events.input;
  f.proc.out_events = &f.out_events.output;
}

// The function handed to the call pool, so it touches nothing but the frame. An owed reset runs
// right before process on the same thread, with no block in between. A plug-in without a process
// function reports an error, and its block is treated as failed.
void run_clap_process(void* context) noexcept {
  auto* f = static_cast<ClapCallFrame*>(context);
  if (f->reset_first && f->plugin->reset != nullptr) f->plugin->reset(f->plugin);
  f->status = f->plugin->process != nullptr ? f->plugin->process(f->plugin, &f->proc) : CLAP_PROCESS_ERROR;
}

// A hung instance's call may still be running: its frame and its share of
// the instance are leaked, never freed under it. A late call not yet judged
// is given the time the judgement takes to come back (this runs off the
// audio thread, where the audio side is dropped); one that still has not
// is disowned, and the instance counts as hung. One that came back gives
// the instance's access back.
void leak_if_hung(ClapAudioShared& shared, std::unique_ptr<ClapCallFrame>& frame, PluginCallTicket& pending,
                  bool holding) {
  finish_late_call(shared.instance->hung, pending);
  if (!shared.instance->hung.load(std::memory_order_acquire)) {
    // A side that was waiting on a late call still holds the access; it must go back here, or
    // drop_audio_side could not take it to stop processing.
    if (holding) leave_processing_rt(shared.instance->access);
    return;
  }
  (void)frame.release();
  (void)new std::shared_ptr<ClapInstance>(std::move(shared.instance));
}

// The audio side lets go: processing stops here, where it ran. Not while
// the host thread has the instance parked: it is inside the plug-in then,
// and whatever stops the instance later stops its processing too.
void drop_audio_side(ClapAudioShared& shared) noexcept {
  // Null once leak_if_hung has moved a hung instance's share away, so a hung plug-in gets no stop
  // call from here.
  if (!shared.instance) return;
  ClapInstance& inst = *shared.instance;
  if (!enter_processing_rt(inst.access)) return;
  // The exchange lets just one party stop the plug-in: release_clap and reactivate_clap test the
  // same flag and skip the call when it is already down.
  if (inst.processing.exchange(false) && inst.plugin->stop_processing != nullptr) {
    inst.plugin->stop_processing(inst.plugin);
  }
  leave_processing_rt(inst.access);
}

}  // namespace

ClapCallFrame::ClapCallFrame(const std::vector<std::uint32_t>& inputs, const std::vector<std::uint32_t>& outputs,
                             std::size_t event_capacity)
    : in(inputs), out(outputs), in_events(event_capacity) {}

// Makes one process call on the frame. With a pool the call has a deadline, and an overdue one
// leaves its ticket in `pending` while it goes on using the frame. Without a pool it runs on the
// calling thread with no deadline and is timed here. `Returned` says only that the call ended;
// whether it succeeded is in the frame's status.
ClapCallOutcome call_clap_process_rt(ClapCallFrame& frame, const ClapInstance& instance, PluginCallTicket& pending,
                                     std::uint32_t frames, double sample_rate, const std::string& marker,
                                     std::chrono::nanoseconds& inside) noexcept {
  frame.plugin = instance.plugin;
  frame.status = CLAP_PROCESS_ERROR;
  PluginCallPool* pool = plugin_call_pool();
  if (pool == nullptr) {
    const auto began = std::chrono::steady_clock::now();
    run_clap_process(&frame);
    inside = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began);
    return ClapCallOutcome::Returned;
  }
  const double rate = sample_rate > 0.0 ? sample_rate : 48000.0;
  // The block's own playing time, from which the pool's deadline is derived: 512 frames at 48000
  // Hz give about 10.67 ms. A missing or negative rate falls back to 48000, which avoids dividing
  // by zero.
  const auto budget = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(frames) / rate * 1e9));
  const auto result = run_plugin_call_rt(*pool, &run_clap_process, &frame, plugin_call_deadline(*pool, budget),
                                         pending, marker.c_str(), static_cast<std::uint32_t>(marker.size()),
                                         &instance.gui_calls, &inside);
  switch (result) {
    case PluginCallResult::Overdue:
      return ClapCallOutcome::Late;
    case PluginCallResult::NotStarted:
      return ClapCallOutcome::Skipped;
    case PluginCallResult::Done:
    case PluginCallResult::Direct:
      break;
  }
  return ClapCallOutcome::Returned;
}

// All slots are allocated here, so pushing and sorting on the audio thread never allocate.
ClapEventList::ClapEventList(std::size_t capacity) : slots(capacity), order(capacity) {
  input = clap_input_events{this, list_size, list_get};
}

// Appends a copy and gives it the next place in `order`. False, with nothing stored, when the list
// is full or the event is larger than a slot. This also holds after a sort: slots 0 to count-1 are
// in use, so slot `count` is free.
bool ClapEventList::push(const clap_event_header* event) noexcept {
  if (count == slots.size() || event->size > sizeof(Slot::bytes)) return false;
  std::memcpy(slots[count].bytes, event, event->size);
  order[count] = count;
  ++count;
  return true;
}

// Carried events have offsets that belong to an earlier block, so they are moved to the start of
// this one. `order` is left alone, which keeps their sequence.
void ClapEventList::carry_to_block_start() noexcept {
  for (std::uint32_t i = 0; i < count; ++i) reinterpret_cast<clap_event_header*>(slots[i].bytes)->time = 0;
}

// A stable insertion sort over `order` that needs no memory. Times 0, 64, 32 turn the order 0, 1,
// 2 into 0, 2, 1. The strict comparison keeps events of equal time in the order they were pushed,
// which the instrument relies on for releases before new notes and for a pitch bend before its
// note-on.
void ClapEventList::sort_by_time() noexcept {
  auto time_of = [&](std::uint32_t slot) {
    return reinterpret_cast<const clap_event_header*>(slots[slot].bytes)->time;
  };
  for (std::uint32_t i = 1; i < count; ++i) {
    const std::uint32_t v = order[i];
    std::uint32_t j = i;
    while (j > 0 && time_of(order[j - 1]) > time_of(v)) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = v;
  }
}

ClapOutputList::ClapOutputList() { output = clap_output_events{this, out_push}; }

// Builds the three levels CLAP expects: samples, a pointer table per port, and a buffer record per
// port. Counts {2, 1} give three channels of 8192 samples and tables of two and one pointers. The
// pointers lead to each channel's own heap block, which stays put while the outer containers grow.
ClapPortBuffers::ClapPortBuffers(const std::vector<std::uint32_t>& channel_counts) {
  for (std::uint32_t n : channel_counts) {
    std::vector<float*> ptrs;
    for (std::uint32_t c = 0; c < n; ++c) {
      channels.emplace_back(kClapMaxFrames, 0.0F);
      ptrs.push_back(channels.back().data());
    }
    pointers.push_back(std::move(ptrs));
  }
  for (std::size_t p = 0; p < pointers.size(); ++p) {
    buffers.push_back(clap_audio_buffer{pointers[p].data(), nullptr, channel_counts[p], 0, 0});
  }
}

clap_event_transport clap_transport_event(const PluginTransport& t) noexcept {
  clap_event_transport e{};
  e.header = header(CLAP_EVENT_TRANSPORT, sizeof(clap_event_transport), 0);
  e.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE |
            CLAP_TRANSPORT_HAS_TIME_SIGNATURE;
  if (t.playing != 0) e.flags |= CLAP_TRANSPORT_IS_PLAYING;
  if (t.loop_enabled != 0) e.flags |= CLAP_TRANSPORT_IS_LOOP_ACTIVE;
  // The loop is known in beats only, so its seconds assume the current tempo throughout: at 120 a
  // beat lasts 0.5 s and a loop end at beat 8 becomes 4 s. A tempo of zero or less is counted as
  // 120 here.
  const double secs_per_beat = t.tempo > 0.0 ? 60.0 / t.tempo : 0.5;
  e.song_pos_beats = fixed_time(t.position_beats);
  e.song_pos_seconds = fixed_time(t.position_secs);
  e.tempo = t.tempo;
  e.tempo_inc = 0.0;
  e.loop_start_beats = fixed_time(t.loop_start_beats);
  e.loop_end_beats = fixed_time(t.loop_end_beats);
  e.loop_start_seconds = fixed_time(t.loop_start_beats * secs_per_beat);
  e.loop_end_seconds = fixed_time(t.loop_end_beats * secs_per_beat);
  e.bar_start = fixed_time(t.bar_start_beats);
  // A bar's length in quarter notes: 6/8 gives 6 * 4 / 8 = 3, so position 7.5 lies in bar 2,
  // counted from 0. A zero denominator is taken as 1, a zero numerator leaves the bar at 0, and
  // the clamp keeps the later cast in range.
  const double beats_per_bar = t.time_sig_num * 4.0 / std::max<std::uint16_t>(t.time_sig_den, 1);
  double bar = 0.0;
  if (beats_per_bar > 0.0) {
    const double q = std::floor(t.position_beats / beats_per_bar);
    if (!std::isnan(q)) bar = std::clamp(q, -2147483648.0, 2147483647.0);
  }
  e.bar_number = static_cast<std::int32_t>(bar);
  e.tsig_num = t.time_sig_num;
  e.tsig_denom = t.time_sig_den;
  return e;
}

// ---- The audio side's call ----

ClapCallSide::ClapCallSide(const LoadedClap& loaded, const std::vector<ClapPortInfo>& outputs,
                           std::size_t event_capacity)
    : shared(shared_of(loaded)),
      frame(std::make_unique<ClapCallFrame>(channel_counts(loaded.inputs), channel_counts(outputs), event_capacity)),
      in(frame->in),
      out(frame->out),
      in_events(frame->in_events),
      out_events(frame->out_events),
      reset_epoch(plugin_reset_epoch_rt()) {
  // The reset epoch was read during construction, so only resets raised from then on are owed to
  // the plug-in.
  note_plugin_audio_side_made();
}

ClapCallSide::~ClapCallSide() {
  // This must come first: it settles or disowns a late call and returns its access, which
  // drop_audio_side then has to take again.
  leak_if_hung(shared, frame, pending, holding);
  drop_audio_side(shared);
  note_plugin_audio_side_gone();
}

// Records that a reset is owed and leaves it to the next call that is really made. Several resets
// between two calls merge into one.
void ClapCallSide::note_reset_epoch_rt() noexcept {
  const std::uint64_t epoch = plugin_reset_epoch_rt();
  if (epoch == reset_epoch) return;
  reset_epoch = epoch;
  reset_owed = true;
}

// Run before anything is pushed for a block. After a skipped call the old events stay in front of
// the new ones; otherwise the list starts empty.
void ClapCallSide::begin_events() noexcept {
  if (carry_events) {
    in_events.carry_to_block_start();
  } else {
    in_events.clear();
  }
}

// Takes the access, checks that the plug-in is active, and makes the call. The caller must have
// settled any late call and filled buffers and events first, because the frame is handed over
// here.
ClapCallOutcome ClapCallSide::call(std::uint32_t n, const PluginTransport& transport,
                                   std::uint64_t steady_time) noexcept {
  ClapInstance& inst = *shared.instance;
  // The access may still be held from an earlier call that came back late; taking it a second time
  // would fail.
  if (!holding) {
    // Parked for a reset, or being reactivated: no call, as for a withdrawn
    // one; the block's events wait for the next.
    if (!enter_processing_rt(inst.access)) {
      carry_events = true;
      return ClapCallOutcome::Skipped;
    }
    holding = true;
  }
  // Read once the access is ours, never before: the host thread stores the
  // plug-in's state before it lets a parked instance go, so a reactivation
  // refused while this side was on its way here is seen, and the plug-in,
  // deactivated, is not called.
  if (!inst.active.load(std::memory_order_acquire)) {
    leave_processing_rt(inst.access);
    holding = false;
    // Events for an inactive plug-in are dropped, so they do not pile up or sound in a burst once
    // it runs again.
    carry_events = false;
    return ClapCallOutcome::Inactive;
  }
  fill_call(*frame, transport, steady_time, n);
  frame->reset_first = reset_owed;
  const ClapCallOutcome outcome =
      call_clap_process_rt(*frame, inst, pending, n, shared.sample_rate, shared.marker, inside);
  // While a late call is pending the access stays taken, which keeps the host thread from
  // reactivating the plug-in underneath it.
  if (!pending) {
    leave_processing_rt(inst.access);
    holding = false;
  }
  carry_events = outcome == ClapCallOutcome::Skipped;
  // A withdrawn call was never made: its reset still waits for the next.
  if (outcome != ClapCallOutcome::Skipped) reset_owed = false;
  return outcome;
}

// For blocks that make no call, such as bypassed ones. They never reach call(), so without this
// the access kept for a late call would stay taken after that call had ended.
void ClapCallSide::let_go_once_settled_rt() noexcept {
  if (!holding || !idle_side_may_let_go_rt(shared.instance->hung, pending)) return;
  leave_processing_rt(shared.instance->access);
  holding = false;
}

// ---- Insert ----

ClapInsert::ClapInsert(const LoadedClap& loaded) : side_(loaded, loaded.outputs, 512) {}

ClapInsert::~ClapInsert() = default;

// Replaces the batch kept for the next process call; events beyond the fixed array's size are
// dropped.
void ClapInsert::set_midi_events(const PluginMidiEvent* events, std::size_t count) noexcept {
  midi_count_ = std::min(count, midi_.size());
  std::copy_n(events, midi_count_, midi_.begin());
}

// Works in place: each early return leaves left and right untouched, which is what passes the
// block dry.
void ClapInsert::process(float* left, float* right, std::uint32_t frames) noexcept {
  overrun_excused_ = false;
  last_call_ = InsertCallTime{};
  side_.note_reset_epoch_rt();
  const std::uint32_t n = std::min(frames, kClapMaxFrames);
  ClapInstance& inst = *side_.shared.instance;
  // Whether the plug-in is active is read once its access is taken (in the
  // call), not here: the host thread may park and reactivate it meanwhile.
  if (bypassed_ || n == 0 || inst.hung.load(std::memory_order_relaxed)) {
    side_.let_go_once_settled_rt();
    return;
  }
  // A late call still owns the frame: the block passes dry, its MIDI and
  // parameter changes wait for the next one.
  if (!settle_late_call_rt(inst.hung, side_.pending)) {
    last_call_.timing = InsertCallTiming::NotMade;
    return;
  }

  // Inputs as declared: the main port's first two channels carry left and
  // right (a mono main port the mid), every other channel is silent.
  for (std::size_t p = 0; p < side_.in.buffers.size(); ++p) {
    for (std::uint32_t c = 0; c < side_.in.port_channels(p); ++c) {
      float* dst = side_.in.channel(p, c);
      if (p == 0 && side_.in.port_channels(0) == 1) {
        for (std::uint32_t i = 0; i < n; ++i) dst[i] = (left[i] + right[i]) * 0.5F;
      } else if (p == 0 && c < 2) {
        std::copy_n(c == 0 ? left : right, n, dst);
      } else {
        std::fill_n(dst, n, 0.0F);
      }
    }
  }
  for (std::size_t p = 0; p < side_.out.buffers.size(); ++p) {
    for (std::uint32_t c = 0; c < side_.out.port_channels(p); ++c) {
      // The main pair is filled with a marker value so that take_written_output can tell a plug-in
      // that wrote nothing from one that wrote silence. Extra channels simply start silent.
      std::fill_n(side_.out.channel(p, c), n, p == 0 && c < 2 ? kUnwrittenSample : 0.0F);
    }
  }

  // Carried events and parameter changes all stand at time 0, so they must go in before the notes.
  // Nothing sorts the list here, so the MIDI batch has to arrive in order of frame offset.
  side_.begin_events();
  add_param_changes(*side_.shared.params, side_.in_events);
  for (std::size_t i = 0; i < midi_count_; ++i) {
    const PluginMidiEvent& m = midi_[i];
    add_note(side_.in_events, m.note_on != 0, m.frame_offset, static_cast<std::int16_t>(m.note & 0x7F), m.velocity);
  }
  // Cleared before the call, as the notes now live in the event list. If the call is skipped they
  // are carried over there and are not sent twice.
  midi_count_ = 0;
  if (call_plugin(n) != ClapCallOutcome::Returned) return;  // not made, or late: the block passes dry
  // Read only after a returned call; a late one may still be writing to the frame.
  const std::int32_t status = side_.frame->status;
  forward_edits(side_.out_events, *side_.shared.feedback);
  if (!succeeded(status) || side_.out.buffers.empty()) return;

  const float* out_l = side_.out.channel(0, 0);
  const bool mono_out = side_.out.port_channels(0) == 1;
  const float* out_r = mono_out ? out_l : side_.out.channel(0, 1);
  if (!take_written_output(out_l, out_r, mono_out, left, right, n)) return;  // nothing written: the block passes dry
  steady_time_ += n;
}

// Compares the editor-call marks from before and after the call, so an overrun during which the
// host was inside the plug-in's editor can be excused. The time spent inside is recorded only for
// a call that returned.
ClapCallOutcome ClapInsert::call_plugin(std::uint32_t n) noexcept {
  const PluginGuiCalls* gui = &side_.shared.instance->gui_calls;
  PluginGuiLook look = look_at_gui_calls(gui);
  const ClapCallOutcome outcome = side_.call(n, transport_, steady_time_);
  overrun_excused_ = gui_call_ran_since(gui, look);
  switch (outcome) {
    case ClapCallOutcome::Returned:
      last_call_ = InsertCallTime{InsertCallTiming::Returned, side_.inside};
      break;
    case ClapCallOutcome::Late:
      last_call_.timing = InsertCallTiming::Late;
      break;
    case ClapCallOutcome::Skipped:
    case ClapCallOutcome::Inactive:
      last_call_.timing = InsertCallTiming::NotMade;
      break;
  }
  return outcome;
}

// ---- Instrument ----

namespace {
// Guarantees at least one output port, since process reads port 0 without checking that it exists.
std::vector<ClapPortInfo> instrument_outputs(const LoadedClap& loaded) {
  if (loaded.outputs.empty()) return {ClapPortInfo{"", 0, 2}};
  return loaded.outputs;
}
}  // namespace

ClapInstrument::ClapInstrument(const LoadedClap& loaded) : side_(loaded, instrument_outputs(loaded), 3842) {}

ClapInstrument::~ClapInstrument() = default;

void ClapInstrument::process(float* left, float* right, std::uint32_t frames, const PluginMidiEvent* events,
                             std::size_t count) noexcept {
  // Lowered before any early return, so aux_output cannot hand out an older block's samples.
  rendered_ = false;
  side_.note_reset_epoch_rt();
  const std::uint32_t n = std::min(frames, kClapMaxFrames);
  ClapInstance& inst = *side_.shared.instance;
  // Whether the plug-in is active is read once its access is taken (in the
  // call), not here: while the host thread reactivates it, it is parked,
  // and the block's notes are kept for its first call after.
  if (bypassed_ || n == 0 || inst.hung.load(std::memory_order_relaxed)) {
    side_.let_go_once_settled_rt();
    return;
  }
  if (!settle_late_call_rt(inst.hung, side_.pending)) return;  // a late call still owns the frame
  for (auto& ch : side_.in.channels) std::fill_n(ch.data(), n, 0.0F);
  for (auto& ch : side_.out.channels) std::fill_n(ch.data(), n, 0.0F);

  side_.begin_events();
  add_param_changes(*side_.shared.params, side_.in_events);
  // Releases go in ahead of this block's notes, so a note starting at offset 0 survives them. Bit
  // c of `held_[k]` means key k is down on channel c: a value of 5 for key 60 sends a CLAP
  // note-off for channel 0 and the MIDI bytes 0x82, 60, 0 for channel 2. These also serve a
  // plug-in that does not act on the wildcard.
  if (all_notes_off_) {
    all_notes_off_ = false;
    clap_event_note wildcard{header(CLAP_EVENT_NOTE_OFF, sizeof(clap_event_note), 0), -1, -1, -1, -1, 0.0};
    (void)side_.in_events.push(&wildcard.header);
    for (int k = 0; k < 128; ++k) {
      for (int c = 0; c < 16; ++c) {
        if ((held_[k] & (1u << c)) == 0) continue;
        if (c == 0) {
          add_note(side_.in_events, false, 0, static_cast<std::int16_t>(k), 0);
        } else {
          add_midi(side_.in_events, 0, static_cast<std::uint8_t>(0x80 + c), static_cast<std::uint8_t>(k), 0);
        }
      }
      held_[k] = 0;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const PluginMidiEvent& m = events[i];
    const std::uint8_t c = m.channel & 0x0F;
    const std::uint8_t k = m.note & 0x7F;
    if (m.note_on != 0) {
      held_[k] = static_cast<std::uint16_t>(held_[k] | (1u << c));
      // Channel 0 uses CLAP notes with a tuning expression in semitones, so 25 cents become 0.25.
      // Other channels use raw MIDI, where pitch bend tunes the whole channel.
      if (m.channel == 0) {
        add_note(side_.in_events, true, m.frame_offset, k, m.velocity);
        if (m.tuning_cents != 0.0F) {
          clap_event_note_expression e{header(CLAP_EVENT_NOTE_EXPRESSION, sizeof(clap_event_note_expression),
                                              m.frame_offset),
                                       CLAP_NOTE_EXPRESSION_TUNING, -1, 0, 0, k, m.tuning_cents / 100.0};
          (void)side_.in_events.push(&e.header);
        }
      } else {
        // Controllers 101 and 100 select the bend range, and 6 and 38 set it to 48 semitones and 0
        // cents. Range and bend come before the note-on, so the note starts at its final pitch.
        const auto t = m.frame_offset;
        add_midi(side_.in_events, t, static_cast<std::uint8_t>(0xB0 + c), 101, 0);
        add_midi(side_.in_events, t, static_cast<std::uint8_t>(0xB0 + c), 100, 0);
        add_midi(side_.in_events, t, static_cast<std::uint8_t>(0xB0 + c), 6, 48);
        add_midi(side_.in_events, t, static_cast<std::uint8_t>(0xB0 + c), 38, 0);
        // Maps ±4800 cents to 1..16383 around the centre 8192. 100 cents give 8362.65, rounded to
        // 8363 and sent as low 7 bits 43 and high 7 bits 65.
        const double bend = std::clamp(m.tuning_cents / 100.0 / 48.0, -1.0, 1.0) * 8191.0 + 8192.0;
        const auto v = static_cast<std::uint32_t>(std::clamp(std::round(bend), 0.0, 16383.0));
        add_midi(side_.in_events, t, static_cast<std::uint8_t>(0xE0 + c), static_cast<std::uint8_t>(v & 0x7F),
                 static_cast<std::uint8_t>((v >> 7) & 0x7F));
        add_midi(side_.in_events, t, static_cast<std::uint8_t>(0x90 + c), k,
                 static_cast<std::uint8_t>(m.velocity & 0x7F));
      }
    } else {
      held_[k] = static_cast<std::uint16_t>(held_[k] & ~(1u << c));
      if (m.channel == 0) {
        add_note(side_.in_events, false, m.frame_offset, k, m.velocity);
      } else {
        add_midi(side_.in_events, m.frame_offset, static_cast<std::uint8_t>(0x80 + c), k, 0);
      }
    }
  }
  if (side_.in_events.count > 1) side_.in_events.sort_by_time();

  // Not made, or late: the instrument adds nothing this block.
  if (side_.call(n, transport_, steady_time_) != ClapCallOutcome::Returned) return;
  const std::int32_t status = side_.frame->status;
  forward_edits(side_.out_events, *side_.shared.feedback);
  if (!succeeded(status)) return;
  // Nothing unchecked leaves the instance, aux ports included.
  for (auto& ch : side_.out.channels) {
    // Every port is checked before `rendered_` is raised, because aux_output hands out pointers to
    // these same buffers.
    for (std::uint32_t i = 0; i < n; ++i) ch[i] = checked_plugin_sample(ch[i]);
  }
  const float* main_l = side_.out.channel(0, 0);
  const float* main_r = side_.out.port_channels(0) > 1 ? side_.out.channel(0, 1) : main_l;
  for (std::uint32_t i = 0; i < n; ++i) {
    left[i] += main_l[i];
    right[i] += main_r[i];
  }
  rendered_ = true;
  steady_time_ += n;
}


// Port 0 is refused because process has already mixed it in. The pointers lead into the frame and
// hold only until the next process call; a mono port gives the same pointer for both sides.
std::optional<AuxOutput> ClapInstrument::aux_output(std::uint32_t port, std::uint32_t frames) noexcept {
  (void)frames;
  if (port == 0 || bypassed_ || !rendered_ || port >= side_.out.buffers.size()) return std::nullopt;
  const float* l = side_.out.channel(port, 0);
  const float* r = side_.out.port_channels(port) > 1 ? side_.out.channel(port, 1) : l;
  return AuxOutput{l, r};
}

// Building an insert or instrument allocates its frame and readies the call pool, so it belongs
// off the audio thread.
core::Owned<PluginInsert> make_clap_insert(const LoadedClap& loaded) {
  return make_owned_as<PluginInsert, ClapInsert>(loaded);
}
core::Owned<PluginInstrument> make_clap_instrument(const LoadedClap& loaded) {
  return make_owned_as<PluginInstrument, ClapInstrument>(loaded);
}

}  // namespace kv::plugins
