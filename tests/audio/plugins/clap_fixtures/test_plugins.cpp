// Small CLAP plug-ins the host tests load. One source, several files: the
// macro KV_FIXTURE_FILE picks which descriptors a file exports.
//   1 gain: "kv.test.gain" (parameter 7 "Gain" 0..2, state = the gain as 8 bytes)
//   2 latency: "kv.test.latency" (64-sample delay; parameter 1 sets a new
//     latency and asks for a restart)
//   3 instrument: "kv.test.sine" (a sine per note, no input port, a stereo
//     main port and a mono second port). With KV_TEST_CLAP_NOTE_LOG naming
//     a file, it appends one line per note, note expression and MIDI event
//     it receives, so a test of the engine can see what reached it.
//   4 mixed: an instrument descriptor before two effects
//   5 faults: plug-ins that misbehave, one per descriptor; "kv.test.hang"
//     and "kv.test.hangsynth" block in `process` for 30 s (or until the test
//     releases them; the tests count the calls that entered and returned), "kv.test.crash" raises SIGSEGV inside `process`,
//     "kv.test.hangplaying" passes its input through while the transport
//     stands and blocks like "kv.test.hang" once it plays; "kv.test.guilock"
//     halves its input under a lock of its own, which its timer callback
//     (editor code, on the host thread) holds for as long as the test asks;
//     "kv.test.slow" passes its input through after sleeping 120 ms in
//     every `process`: over any block's budget, the largest block the
//     engine raises a stream to included, and well short of a hang; while
//     the test holds it, a call returns only once let go (the tests count
//     the calls that entered and returned); "kv.test.steered"
//     (an effect halving its input) and "kv.test.steeredsynth" (an
//     instrument adding 0.25 for each note it holds, its notes cleared on
//     activation) come back from a reactivation as the test steers them:
//     they do, their activate refuses, their start_processing refuses, or
//     their activate waits until the test steers it on; they count the
//     `process` calls that reached them while not active and processing
//   6 ring: plug-ins whose sound outlasts what played it by seconds, cleared
//     by clap_plugin.reset() and by nothing else: "kv.test.ring", an
//     instrument (a 0.25-amplitude sine per note, which dies away over a
//     4 s time constant after its note-off), and "kv.test.echo", an effect
//     (the input plus its echoes every 0.1 s, each at 0.85 of the last);
//     and the same two as many real plug-ins are, cleared by activation and
//     by nothing else, their reset() doing nothing:
//     "kv.test.activation-ring" and "kv.test.activation-echo"
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <thread>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>

#include "plugins/clap_abi.hpp"

using namespace kv::plugins::clapabi;

namespace {

std::atomic<int> g_init_count{0};
std::atomic<int> g_timer_fires{0};
std::atomic<int> g_activations{0};
std::atomic<bool> g_hang_released{false};
std::atomic<int> g_hang_entries{0};
std::atomic<int> g_hang_returns{0};
// The lock fixture: whether its timer callback is to hold the lock, whether
// it holds it now, and how many `process` calls asked for it.
std::atomic<bool> g_gui_hold{false};
std::atomic<bool> g_gui_holding{false};
std::atomic<int> g_lock_waits{0};
// The slow fixture's sleep (4096 frames last 93 ms at 44.1 kHz; a call is
// judged hung after 250 ms), whether the test holds its calls, and its
// calls entered and returned.
constexpr auto kSlowCall = std::chrono::milliseconds(120);
std::atomic<bool> g_slow_held{false};
std::atomic<int> g_slow_entries{0};
std::atomic<int> g_slow_returns{0};
// How the steered fixtures come back from their next activations (the
// modes below), whether an activation waits now, and their `process` calls:
// all, and those made while not active and processing.
constexpr int kSteerComesBack = 0;
constexpr int kSteerActivateRefuses = 1;
constexpr int kSteerStartRefuses = 2;
constexpr int kSteerActivateWaits = 3;
std::atomic<int> g_steer{kSteerComesBack};
std::atomic<bool> g_steer_waiting{false};
std::atomic<int> g_steered_calls{0};
std::atomic<int> g_steered_stray_calls{0};

// Blocks like a plug-in stuck on a lock: until released, or 30 s (far
// beyond what a test waits for its judgement, however loaded the machine).
void hang() {
  g_hang_entries.fetch_add(1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!g_hang_released.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_hang_returns.fetch_add(1);
}

enum class Kind {
  Gain,
  Latency,
  Sine,
  NonFinite,
  Silent,
  LeftOnly,
  SixChannel,
  Error,
  Wide,        // declares a 33-channel output port
  BadSynth,    // an instrument writing NaN, inf and 1e30 on both ports
  Hang,        // an effect whose `process` blocks
  HangSynth,   // an instrument whose `process` blocks
  Crash,       // an effect that raises SIGSEGV in `process`
  HangPlaying, // an effect that passes through, and blocks while the transport plays
  GuiLock,     // an effect whose `process` takes the lock its timer callback holds
  Ring,        // an instrument with a long release
  Echo,        // an effect with a long feedback tail
  Slow,        // an effect whose every `process` overruns its block
  Steered,     // an effect that comes back from a reactivation as steered
  SteeredSynth,  // an instrument that does the same
};

// The ring's release time constant and the echo's delay and feedback.
constexpr double kRingReleaseSecs = 4.0;
constexpr double kEchoDelaySecs = 0.1;
constexpr float kEchoFeedback = 0.85F;
constexpr std::size_t kEchoMaxFrames = 19200;  // the delay at up to 192 kHz

struct Plugin {
  clap_plugin clap{};
  const clap_host* host = nullptr;
  Kind kind = Kind::Gain;
  double gain = 1.0;
  std::uint32_t latency = 64;
  double sample_rate = 48000.0;
  // delay line of the latency effect
  float delay_l[8192 + 1024]{};
  float delay_r[8192 + 1024]{};
  std::uint32_t delay_pos = 0;
  // sine voices of the instrument: phase per key, -1 when off
  double phase[128]{};
  bool on[128]{};
  int note_log = -1;  // the instrument's event log, opened at activation
  std::mutex lock;    // the lock fixture's state lock
  // The ring's voices: amplitude per key (0 when silent); the echo's line.
  double level[128]{};
  float echo_l[kEchoMaxFrames]{};
  float echo_r[kEchoMaxFrames]{};
  std::size_t echo_pos = 0;
  // The ring and echo clear at activation instead of at reset().
  bool rests_on_activation = false;
  // Between activate and deactivate, and between start and stop processing.
  bool active = false;
  bool processing = false;
};

// One line through write(2): the log is written from `process`, where a
// plug-in must not allocate.
void log_line(const Plugin& s, const char* text, int length) {
  if (s.note_log < 0 || length <= 0) return;
  (void)!::write(s.note_log, text, static_cast<std::size_t>(length));
}

Plugin* self(const clap_plugin* p) { return static_cast<Plugin*>(p->plugin_data); }

const char* const kEffectFeatures[] = {"audio-effect", nullptr};
const char* const kInstrumentFeatures[] = {"  Instrument ", "synthesizer", nullptr};

constexpr clap_plugin_descriptor describe(const char* id, const char* name, const char* const* features) {
  return clap_plugin_descriptor{kHostClapVersion, id, name, "Korvel tests", "", "", "", "1.0", "", features};
}

const clap_plugin_descriptor kGain = describe("kv.test.gain", "Test Gain", kEffectFeatures);
const clap_plugin_descriptor kLatency = describe("kv.test.latency", "Test Latency", kEffectFeatures);
const clap_plugin_descriptor kSine = describe("kv.test.sine", "Test Sine", kInstrumentFeatures);
const clap_plugin_descriptor kNonFinite = describe("kv.test.nonfinite", "Test NonFinite", kEffectFeatures);
const clap_plugin_descriptor kSilent = describe("kv.test.silent", "Test Silent", kEffectFeatures);
const clap_plugin_descriptor kLeftOnly = describe("kv.test.leftonly", "Test LeftOnly", kEffectFeatures);
const clap_plugin_descriptor kSix = describe("kv.test.six", "Test Six", kEffectFeatures);
const clap_plugin_descriptor kError = describe("kv.test.error", "Test Error", kEffectFeatures);
const clap_plugin_descriptor kWide = describe("kv.test.wide", "Test Wide", kEffectFeatures);
const clap_plugin_descriptor kBadSynth = describe("kv.test.badsynth", "Test BadSynth", kInstrumentFeatures);
const clap_plugin_descriptor kHang = describe("kv.test.hang", "Test Hang", kEffectFeatures);
const clap_plugin_descriptor kHangSynth = describe("kv.test.hangsynth", "Test HangSynth", kInstrumentFeatures);
const clap_plugin_descriptor kCrash = describe("kv.test.crash", "Test Crash", kEffectFeatures);
const clap_plugin_descriptor kHangPlaying = describe("kv.test.hangplaying", "Test HangPlaying", kEffectFeatures);
const clap_plugin_descriptor kGuiLock = describe("kv.test.guilock", "Test GuiLock", kEffectFeatures);
const clap_plugin_descriptor kRing = describe("kv.test.ring", "Test Ring", kInstrumentFeatures);
const clap_plugin_descriptor kEcho = describe("kv.test.echo", "Test Echo", kEffectFeatures);
const clap_plugin_descriptor kActivationRing =
    describe("kv.test.activation-ring", "Test Activation Ring", kInstrumentFeatures);
const clap_plugin_descriptor kActivationEcho =
    describe("kv.test.activation-echo", "Test Activation Echo", kEffectFeatures);
const clap_plugin_descriptor kSlow = describe("kv.test.slow", "Test Slow", kEffectFeatures);
const clap_plugin_descriptor kSteered = describe("kv.test.steered", "Test Steered", kEffectFeatures);
const clap_plugin_descriptor kSteeredSynth =
    describe("kv.test.steeredsynth", "Test SteeredSynth", kInstrumentFeatures);

struct Listed {
  const clap_plugin_descriptor* desc;
  Kind kind;
  bool rests_on_activation = false;
};

#if KV_FIXTURE_FILE == 1
const Listed kList[] = {{&kGain, Kind::Gain}};
#elif KV_FIXTURE_FILE == 2
const Listed kList[] = {{&kLatency, Kind::Latency}};
#elif KV_FIXTURE_FILE == 3
const Listed kList[] = {{&kSine, Kind::Sine}};
#elif KV_FIXTURE_FILE == 4
const Listed kList[] = {{&kSine, Kind::Sine}, {&kGain, Kind::Gain}, {&kLatency, Kind::Latency}};
#elif KV_FIXTURE_FILE == 6
const Listed kList[] = {{&kRing, Kind::Ring},
                        {&kEcho, Kind::Echo},
                        {&kActivationRing, Kind::Ring, true},
                        {&kActivationEcho, Kind::Echo, true}};
#else
const Listed kList[] = {{&kNonFinite, Kind::NonFinite},
                        {&kSilent, Kind::Silent},
                        {&kLeftOnly, Kind::LeftOnly},
                        {&kSix, Kind::SixChannel},
                        {&kError, Kind::Error},
                        {&kWide, Kind::Wide},
                        {&kBadSynth, Kind::BadSynth},
                        {&kHang, Kind::Hang},
                        {&kHangSynth, Kind::HangSynth},
                        {&kCrash, Kind::Crash},
                        {&kHangPlaying, Kind::HangPlaying},
                        {&kGuiLock, Kind::GuiLock},
                        {&kSlow, Kind::Slow},
                        {&kSteered, Kind::Steered},
                        {&kSteeredSynth, Kind::SteeredSynth}};
#endif

// Back to rest: the ring's voices silent, the echo's line empty.
void to_rest(Plugin& s) {
  std::fill(std::begin(s.level), std::end(s.level), 0.0);
  std::fill(std::begin(s.on), std::end(s.on), false);
  std::fill(std::begin(s.echo_l), std::end(s.echo_l), 0.0F);
  std::fill(std::begin(s.echo_r), std::end(s.echo_r), 0.0F);
  s.echo_pos = 0;
}

bool steered(const Plugin& s) { return s.kind == Kind::Steered || s.kind == Kind::SteeredSynth; }

// Whether a steered fixture's activate (or, with `start`, its
// start_processing) comes back; an activate steered to wait holds the
// calling thread until the test steers it on (or 30 s).
bool steered_comes_back(bool start) {
  if (!start && g_steer.load() == kSteerActivateWaits) {
    g_steer_waiting.store(true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_steer.load() == kSteerActivateWaits && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    g_steer_waiting.store(false);
  }
  return g_steer.load() != (start ? kSteerStartRefuses : kSteerActivateRefuses);
}

bool p_init(const clap_plugin*) { return true; }
void p_destroy(const clap_plugin* p) {
  if (self(p)->note_log >= 0) ::close(self(p)->note_log);
  delete self(p);
}
bool p_activate(const clap_plugin* p, double rate, std::uint32_t, std::uint32_t) {
  if (steered(*self(p)) && !steered_comes_back(false)) return false;
  self(p)->active = true;
  self(p)->sample_rate = rate;
  if (self(p)->rests_on_activation || self(p)->kind == Kind::SteeredSynth) to_rest(*self(p));
  const char* log_path = std::getenv("KV_TEST_CLAP_NOTE_LOG");
  if (self(p)->kind == Kind::Sine && log_path != nullptr && self(p)->note_log < 0) {
    self(p)->note_log = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  g_activations.fetch_add(1);
  return true;
}
void p_deactivate(const clap_plugin* p) { self(p)->active = false; }
bool p_start(const clap_plugin* p) {
  if (steered(*self(p)) && !steered_comes_back(true)) return false;
  self(p)->processing = true;
  return true;
}
void p_stop(const clap_plugin* p) { self(p)->processing = false; }
void p_reset(const clap_plugin* p) {
  if (!self(p)->rests_on_activation) to_rest(*self(p));
}
void p_on_main_thread(const clap_plugin*) {}

void handle_event(Plugin& s, const clap_event_header* h) {
  if (h->space_id != CLAP_CORE_EVENT_SPACE_ID) return;
  if (h->type == CLAP_EVENT_PARAM_VALUE && h->size == sizeof(clap_event_param_value)) {
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    if (e->param_id == 7) s.gain = e->value;
    if (e->param_id == 1 && s.kind == Kind::Latency) {
      s.latency = static_cast<std::uint32_t>(e->value);
      s.host->request_restart(s.host);
    }
  } else if (h->type == CLAP_EVENT_NOTE_EXPRESSION && h->size == sizeof(clap_event_note_expression)) {
    const auto* e = reinterpret_cast<const clap_event_note_expression*>(h);
    char line[96];
    log_line(s, line,
             std::snprintf(line, sizeof line, "expression %d key %d value %lld\n", e->expression_id, e->key,
                           static_cast<long long>(std::llround(e->value * 1e6))));
  } else if (h->type == CLAP_EVENT_MIDI && h->size == sizeof(clap_event_midi)) {
    const auto* e = reinterpret_cast<const clap_event_midi*>(h);
    char line[48];
    log_line(s, line, std::snprintf(line, sizeof line, "midi %02X %02X %02X\n", e->data[0], e->data[1], e->data[2]));
  } else if ((h->type == CLAP_EVENT_NOTE_ON || h->type == CLAP_EVENT_NOTE_OFF) && h->size == sizeof(clap_event_note)) {
    const auto* e = reinterpret_cast<const clap_event_note*>(h);
    char line[64];
    log_line(s, line,
             std::snprintf(line, sizeof line, "note %s key %d channel %d\n",
                           h->type == CLAP_EVENT_NOTE_ON ? "on" : "off", e->key, e->channel));
    if (e->key < 0 || e->key > 127) return;
    s.on[e->key] = h->type == CLAP_EVENT_NOTE_ON;
    if (s.on[e->key]) {
      s.phase[e->key] = 0.0;
      s.level[e->key] = 0.25;
    }
  }
}

std::int32_t p_process(const clap_plugin* p, const clap_process* proc) {
  Plugin& s = *self(p);
  const std::uint32_t n = proc->frames_count;
  // Events at their times (the gain only reads them at the block start).
  const std::uint32_t count = proc->in_events->size(proc->in_events);
  std::uint32_t next = 0;
  auto events_until = [&](std::uint32_t frame) {
    while (next < count) {
      const clap_event_header* h = proc->in_events->get(proc->in_events, next);
      if (h->time > frame) break;
      handle_event(s, h);
      ++next;
    }
  };
  switch (s.kind) {
    case Kind::Gain: {
      events_until(0);
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) out.data32[c][i] = static_cast<float>(in.data32[c][i] * s.gain);
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Latency: {
      events_until(0);
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      constexpr std::uint32_t kLen = 8192 + 1024;
      for (std::uint32_t i = 0; i < n; ++i) {
        s.delay_l[s.delay_pos] = in.data32[0][i];
        s.delay_r[s.delay_pos] = in.data32[1][i];
        const std::uint32_t read = (s.delay_pos + kLen - s.latency % kLen) % kLen;
        out.data32[0][i] = s.delay_l[read];
        out.data32[1][i] = s.delay_r[read];
        s.delay_pos = (s.delay_pos + 1) % kLen;
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Sine: {
      clap_audio_buffer& main = proc->audio_outputs[0];
      clap_audio_buffer& aux = proc->audio_outputs[1];
      for (std::uint32_t i = 0; i < n; ++i) {
        events_until(i);
        double sum = 0.0;
        for (int k = 0; k < 128; ++k) {
          if (!s.on[k]) continue;
          sum += 0.25 * std::sin(s.phase[k]);
          s.phase[k] += 2.0 * 3.141592653589793 * 440.0 * std::pow(2.0, (k - 69) / 12.0) / s.sample_rate;
        }
        main.data32[0][i] = static_cast<float>(sum);
        main.data32[1][i] = static_cast<float>(sum);
        aux.data32[0][i] = static_cast<float>(0.5 * sum);
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Ring: {
      const double release = std::exp(-1.0 / (kRingReleaseSecs * s.sample_rate));
      clap_audio_buffer& main = proc->audio_outputs[0];
      for (std::uint32_t i = 0; i < n; ++i) {
        events_until(i);
        double sum = 0.0;
        for (int k = 0; k < 128; ++k) {
          if (s.level[k] == 0.0) continue;
          sum += s.level[k] * std::sin(s.phase[k]);
          s.phase[k] += 2.0 * 3.141592653589793 * 440.0 * std::pow(2.0, (k - 69) / 12.0) / s.sample_rate;
          if (!s.on[k]) s.level[k] = s.level[k] < 1e-9 ? 0.0 : s.level[k] * release;
        }
        main.data32[0][i] = static_cast<float>(sum);
        main.data32[1][i] = static_cast<float>(sum);
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Echo: {
      events_until(0);
      const std::size_t delay =
          std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(kEchoDelaySecs * s.sample_rate)), 1,
                                  kEchoMaxFrames);
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      for (std::uint32_t i = 0; i < n; ++i) {
        const float l = in.data32[0][i] + kEchoFeedback * s.echo_l[s.echo_pos];
        const float r = in.data32[1][i] + kEchoFeedback * s.echo_r[s.echo_pos];
        s.echo_l[s.echo_pos] = l;
        s.echo_r[s.echo_pos] = r;
        s.echo_pos = (s.echo_pos + 1) % delay;
        out.data32[0][i] = l;
        out.data32[1][i] = r;
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::NonFinite: {
      const float bad[4] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30F};
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) proc->audio_outputs[0].data32[c][i] = bad[i % 4];
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Silent:
      return CLAP_PROCESS_CONTINUE;
    case Kind::LeftOnly:
      for (std::uint32_t i = 0; i < n; ++i)
        proc->audio_outputs[0].data32[0][i] = 2.0F * proc->audio_inputs[0].data32[0][i];
      return CLAP_PROCESS_CONTINUE;
    case Kind::SixChannel: {
      // Every output channel written; channels 0 and 1 carry the mix of all
      // six inputs, so input channels the host left silent show as exact.
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      for (std::uint32_t i = 0; i < n; ++i) {
        float rest = 0.0F;
        for (std::uint32_t c = 2; c < 6; ++c) rest += in.data32[c][i];
        out.data32[0][i] = in.data32[0][i] + rest;
        out.data32[1][i] = in.data32[1][i] + rest;
        for (std::uint32_t c = 2; c < 6; ++c) out.data32[c][i] = 1.0F;
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Wide:
      return CLAP_PROCESS_CONTINUE;
    case Kind::BadSynth: {
      const float bad[4] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            1e30F, 0.5F};
      for (std::uint32_t p = 0; p < 2; ++p)
        for (std::uint32_t c = 0; c < proc->audio_outputs[p].channel_count; ++c)
          for (std::uint32_t i = 0; i < n; ++i) proc->audio_outputs[p].data32[c][i] = bad[i % 4];
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Hang:
    case Kind::HangSynth:
      hang();
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) proc->audio_outputs[0].data32[c][i] = 0.25F;
      return CLAP_PROCESS_CONTINUE;
    case Kind::Crash:
      std::raise(SIGSEGV);
      return CLAP_PROCESS_ERROR;
    case Kind::HangPlaying: {
      if (proc->transport != nullptr && (proc->transport->flags & CLAP_TRANSPORT_IS_PLAYING) != 0) hang();
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) out.data32[c][i] = in.data32[c][i];
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::GuiLock: {
      g_lock_waits.fetch_add(1);
      const std::lock_guard held(s.lock);
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) out.data32[c][i] = 0.5F * in.data32[c][i];
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Slow: {
      g_slow_entries.fetch_add(1);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (g_slow_held.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(kSlowCall);
      const clap_audio_buffer& in = proc->audio_inputs[0];
      clap_audio_buffer& out = proc->audio_outputs[0];
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) out.data32[c][i] = in.data32[c][i];
      g_slow_returns.fetch_add(1);
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Steered:
    case Kind::SteeredSynth: {
      g_steered_calls.fetch_add(1);
      if (!s.active || !s.processing) g_steered_stray_calls.fetch_add(1);
      clap_audio_buffer& out = proc->audio_outputs[0];
      if (s.kind == Kind::Steered) {
        const clap_audio_buffer& in = proc->audio_inputs[0];
        for (std::uint32_t c = 0; c < 2; ++c)
          for (std::uint32_t i = 0; i < n; ++i) out.data32[c][i] = 0.5F * in.data32[c][i];
        return CLAP_PROCESS_CONTINUE;
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        events_until(i);
        const auto held = static_cast<float>(std::count(std::begin(s.on), std::end(s.on), true));
        out.data32[0][i] = out.data32[1][i] = 0.25F * held;
      }
      return CLAP_PROCESS_CONTINUE;
    }
    case Kind::Error:
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < n; ++i) proc->audio_outputs[0].data32[c][i] = 0.125F;
      return CLAP_PROCESS_ERROR;
  }
  return CLAP_PROCESS_ERROR;
}

// clap.params: the gain's parameter.
std::uint32_t params_count(const clap_plugin* p) { return self(p)->kind == Kind::Gain ? 1 : 0; }
bool params_info(const clap_plugin* p, std::uint32_t index, clap_param_info* info) {
  if (self(p)->kind != Kind::Gain || index != 0) return false;
  std::memset(info, 0, sizeof(*info));
  info->id = 7;
  std::strcpy(info->name, "Gain");
  info->min_value = 0.0;
  info->max_value = 2.0;
  info->default_value = 1.0;
  return true;
}
bool params_value(const clap_plugin* p, clap_id id, double* out) {
  if (self(p)->kind != Kind::Gain || id != 7) return false;
  *out = self(p)->gain;
  return true;
}
constexpr clap_plugin_params kParams{params_count, params_info, params_value, nullptr, nullptr, nullptr};

// clap.state: the gain as 8 bytes, written in pieces of 3, 0 and 5 bytes.
bool state_save(const clap_plugin* p, const clap_ostream* stream) {
  unsigned char bytes[8];
  std::memcpy(bytes, &self(p)->gain, 8);
  return stream->write(stream, bytes, 3) == 3 && stream->write(stream, bytes + 3, 0) == 0 &&
         stream->write(stream, bytes + 3, 5) == 5;
}
bool state_load(const clap_plugin* p, const clap_istream* stream) {
  unsigned char bytes[8];
  std::int64_t got = 0;
  while (got < 8) {
    const std::int64_t r = stream->read(stream, bytes + got, 8 - static_cast<std::uint64_t>(got));
    if (r <= 0) return false;
    got += r;
  }
  unsigned char extra = 0;
  if (stream->read(stream, &extra, 1) != 0) return false;  // exactly 8 bytes
  std::memcpy(&self(p)->gain, bytes, 8);
  return true;
}
constexpr clap_plugin_state kState{state_save, state_load};

std::uint32_t latency_get(const clap_plugin* p) { return self(p)->latency; }
constexpr clap_plugin_latency kLatencyExt{latency_get};

// clap.audio-ports as each kind declares them.
std::uint32_t ports_count(const clap_plugin* p, bool is_input) {
  switch (self(p)->kind) {
    case Kind::Sine:
    case Kind::BadSynth:
      return is_input ? 0 : 2;
    case Kind::HangSynth:
    case Kind::Ring:
    case Kind::SteeredSynth:
      return is_input ? 0 : 1;
    default:
      return 1;
  }
}
bool ports_get(const clap_plugin* p, std::uint32_t index, bool is_input, clap_audio_port_info* info) {
  if (index >= ports_count(p, is_input)) return false;
  std::memset(info, 0, sizeof(*info));
  info->id = index;
  info->in_place_pair = CLAP_INVALID_ID;
  info->flags = index == 0 ? CLAP_AUDIO_PORT_IS_MAIN : 0;
  info->channel_count = self(p)->kind == Kind::SixChannel ? 6 : (index == 0 ? 2 : 1);
  if (self(p)->kind == Kind::Wide && !is_input) info->channel_count = 33;
  std::strcpy(info->name, index == 0 ? "Main" : "Aux");
  return true;
}
constexpr clap_plugin_audio_ports kPorts{ports_count, ports_get};

void timer_fired(const clap_plugin* p, clap_id) {
  g_timer_fires.fetch_add(1);
  if (self(p)->kind != Kind::GuiLock) return;
  // Editor code that keeps the state lock while it works: until the test
  // lets go, or 30 s.
  const std::lock_guard held(self(p)->lock);
  g_gui_holding.store(true);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_gui_hold.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  g_gui_holding.store(false);
}
constexpr clap_plugin_timer_support kTimers{timer_fired};

const void* p_extension(const clap_plugin* p, const char* id) {
  const std::string_view want(id);
  const Kind kind = self(p)->kind;
  if (want == CLAP_EXT_PARAMS && kind == Kind::Gain) return &kParams;
  if (want == CLAP_EXT_STATE && kind == Kind::Gain) return &kState;
  if (want == CLAP_EXT_LATENCY && kind == Kind::Latency) return &kLatencyExt;
  if (want == CLAP_EXT_TIMER_SUPPORT) return &kTimers;
  // The latency effect declares no ports: the host gives it stereo.
  if (want == CLAP_EXT_AUDIO_PORTS && kind != Kind::Latency) return &kPorts;
  return nullptr;
}

std::uint32_t f_count(const clap_plugin_factory*) { return sizeof(kList) / sizeof(kList[0]); }
const clap_plugin_descriptor* f_descriptor(const clap_plugin_factory*, std::uint32_t index) {
  return index < f_count(nullptr) ? kList[index].desc : nullptr;
}
const clap_plugin* f_create(const clap_plugin_factory*, const clap_host* host, const char* id) {
  for (const Listed& l : kList) {
    if (std::string_view(l.desc->id) != id) continue;
    auto* s = new Plugin();
    s->host = host;
    s->kind = l.kind;
    s->rests_on_activation = l.rests_on_activation;
    s->clap = clap_plugin{l.desc,    s,       p_init,    p_destroy, p_activate,  p_deactivate,
                          p_start,   p_stop,  p_reset,   p_process, p_extension, p_on_main_thread};
    return &s->clap;
  }
  return nullptr;
}
constexpr clap_plugin_factory kFactory{f_count, f_descriptor, f_create};

bool e_init(const char*) {
  g_init_count.fetch_add(1);
  return true;
}
void e_deinit() {}
const void* e_factory(const char* id) { return std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr; }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const clap_plugin_entry clap_entry;
const clap_plugin_entry clap_entry{kHostClapVersion, e_init, e_deinit, e_factory};
// How often the entry was initialised (tests check the module is shared).
__attribute__((visibility("default"))) int kv_test_init_count() { return g_init_count.load(); }
// How often any instance's timer fired.
__attribute__((visibility("default"))) int kv_test_timer_fires() { return g_timer_fires.load(); }
// How often any instance was activated (a restart reactivates).
__attribute__((visibility("default"))) int kv_test_activations() { return g_activations.load(); }
// Lets every blocked `process` call return (or, with 0, makes the next ones
// block again); how many have returned.
__attribute__((visibility("default"))) void kv_test_release_hang(int released) { g_hang_released.store(released != 0); }
__attribute__((visibility("default"))) int kv_test_hang_returns() { return g_hang_returns.load(); }
__attribute__((visibility("default"))) int kv_test_hang_entries() { return g_hang_entries.load(); }
// The lock fixture: with 1, its next timer callbacks hold the lock until
// called with 0; whether one holds it now; how many `process` calls asked
// for the lock.
__attribute__((visibility("default"))) void kv_test_gui_hold(int hold) { g_gui_hold.store(hold != 0); }
__attribute__((visibility("default"))) int kv_test_gui_holding() { return g_gui_holding.load() ? 1 : 0; }
__attribute__((visibility("default"))) int kv_test_lock_waits() { return g_lock_waits.load(); }
// With 1, the slow fixture's calls return only once called with 0 (or
// after 30 s); its calls that entered and returned.
__attribute__((visibility("default"))) void kv_test_slow_hold(int held) { g_slow_held.store(held != 0); }
__attribute__((visibility("default"))) int kv_test_slow_entries() { return g_slow_entries.load(); }
__attribute__((visibility("default"))) int kv_test_slow_returns() { return g_slow_returns.load(); }
// Steers how the steered fixtures come back from their next activations
// (0 they do, 1 activate refuses, 2 start_processing refuses, 3 activate
// waits until steered on); whether an activate waits now; their `process`
// calls, and those that reached them while not active and processing.
__attribute__((visibility("default"))) void kv_test_steer(int mode) { g_steer.store(mode); }
__attribute__((visibility("default"))) int kv_test_steer_waiting() { return g_steer_waiting.load() ? 1 : 0; }
__attribute__((visibility("default"))) int kv_test_steered_calls() { return g_steered_calls.load(); }
__attribute__((visibility("default"))) int kv_test_steered_stray_calls() { return g_steered_stray_calls.load(); }
}
