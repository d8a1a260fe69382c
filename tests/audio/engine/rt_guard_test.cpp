// The real-time guard over every engine command: one command of each of the
// 96 kinds, with every heap-owning member filled, is applied in one block of
// its own on a thread marked real-time. Any part the audio thread would free
// in place (instead of retiring it) aborts the guard build.
#include "audio/engine/rt_guard.hpp"
#include "synth/engine/hyper_engine.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "dsp/amp/nam_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "audio/engine/audition.hpp"
#include "audio/engine/loop_wrap_values.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "dsp/roomcorrect/monitor_processor.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/instruments/sampler_instrument.hpp"
#include "audio/mixer/clips/clip_player.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/taps/analysis_tap.hpp"
#include "audio/taps/viz_tap.hpp"
#include "dsp/harm/harmony_map.hpp"
#include "render_harness.hpp"
#include "stand_ins.hpp"

namespace kv::audio {
namespace {

using testing::heap_shared_stand_in;
using testing::heap_stand_in;
using testing::RenderHarness;
using testing::stand_ins_destroyed;

// Longer than any inline string buffer: every text owns heap memory.
const std::string kHeapText(80, 'h');

int stand_ins_made = 0;
int real_records_made = 0;

template <class T>
void fill(T& /*plain*/) {}
void fill(std::string& text) { text = kHeapText; }
template <std::size_t N>
void fill(std::array<std::string, N>& texts) {
  for (std::string& t : texts) fill(t);
}
void fill(CaptureTarget& target) {
  target.kind = CaptureTarget::Kind::Track;
  fill(target.track_id);
}
// Effect-parameter records travel by pointer; the master's stays installed.
void fill(Owned<core::FxParams>& params) {
  params = make_owned<core::FxParams>();
  ++real_records_made;
}
void fill(std::shared_ptr<const core::TempoMap>& map) {
  map = std::make_shared<const core::TempoMap>(core::build_tempo_map({}, 100.0));
}
// Records whose subsystem is built are real: the audio thread uses them.
void fill(Owned<MixerTopology>& topology) {
  topology = build_mixer_topology({}, 48000).topology;
  ++real_records_made;
}
// Schedules and clip players are installed and kept: empty real records.
template <class T>
  requires(std::is_same_v<T, NoteSchedule> || std::is_same_v<T, ControllerSchedule> ||
           std::is_same_v<T, DrumSchedule> || std::is_same_v<T, ClipPlayerList> ||
           std::is_same_v<T, std::vector<std::uint32_t>>)
void fill(Owned<T>& record) {
  record = make_owned<T>();
  ++real_records_made;
}
void fill(Owned<AuditionRequest>& request) {
  request = make_owned<AuditionRequest>(AuditionRequest{make_decoded_audio(std::vector<float>(64, 0.1F), 48000, 2)});
  ++real_records_made;
}
void fill(Owned<SamplerInstrument>& sampler) {
  sampler = std::move(*build_sampler_instrument(kHeapText, std::make_shared<const SamplerPatchData>()));
  ++real_records_made;
}
// A whole chain with kinds switched on; it waits for its track's strip.
void fill(Owned<FxChain>& chain) {
  core::FxParams p = core::fx_params_all_off();
  p.comp_on = p.gain_on = p.notch_on = 1;
  chain = build_fx_chain(48000.0F, clone_fx_params(p));
  ++real_records_made;
}
// The monitor slot plays the processor it is handed: a real, empty one.
void fill(Owned<dsp::MonitorProcessor>& processor) {
  processor = make_owned<dsp::MonitorProcessor>();
  ++real_records_made;
}
void fill(Owned<MeasurementIo>& measurement) {
  measurement = make_owned<MeasurementIo>(
      MeasurementIo{*build_measurement_capture(std::vector<float>(4800, 0.5F), 48000, {.mic = 0, .out = 0, .ref = 1})});
  ++real_records_made;
}
// A real table: the audio thread reads it while dispatching.
void fill(std::shared_ptr<const NoteDispatchTable>& table) {
  table = std::make_shared<const NoteDispatchTable>(make_note_dispatch_table({{kHeapText, 3}}));
  ++real_records_made;
}
// The harmony map stays installed; taps wait for a strip of their track and
// are retired with their command.
void fill(std::shared_ptr<const HarmonyMap>& map) {
  auto built = std::make_shared<dsp::HarmonyMap>(dsp::new_harmony_map());
  const std::vector<float> rows{0.0F, 2.0F, 2741.0F, 0.0F, 2741.0F, 145.0F};
  dsp::load_harmony_map(*built, rows);
  map = std::move(built);
  ++real_records_made;
}
void fill(std::shared_ptr<AnalysisTap>& tap) {
  tap = new_analysis_tap(AnalysisTapKind::Harmonizer);
  ++real_records_made;
}
void fill(std::shared_ptr<VizTap>& tap) {
  tap = new_viz_tap("both", "both", 2048, 48000);
  ++real_records_made;
}
// A real cabinet pair, retired whole since its track has no strip.
void fill(Owned<CabinetIr>& ir) {
  ir = make_owned<CabinetIr>();
  ir->pair = *dsp::load_cab_ir(std::vector<float>(3000, 0.01F), {});
  ++real_records_made;
}
// A real amplifier model with its bridge set for another rate than the
// engine's, retired whole since its track has no strip.
void fill(Owned<AmpModel>& model) {
  model = make_owned<AmpModel>();
  model->model = dsp::read_nam_model(
      R"({"architecture":"LSTM","config":{"hidden_size":1,"num_layers":1},"weights":[)"
      R"(0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"sample_rate":44100})");
  if (model->model) dsp::nam_set_host_rate(*model->model, 48000.0F);
  ++real_records_made;
}
// A real quantum-rhythm engine, retired whole since its track has no strip.
void fill(Owned<QrEngine>& engine) {
  engine = new_chain_qr_engine(48000.0F);
  ++real_records_made;
}
// A real pedal board with pedals that own separate states, and a real
// parameter block; retired whole since their track has no strip.
void fill(Owned<PedalBoard>& board) {
  dsp::BoardLayout layout;
  layout.kinds[2] = {dsp::PedalKind::delay, dsp::PedalKind::spring, dsp::PedalKind::reverb, dsp::PedalKind::chorus};
  layout.counts[2] = 4;
  board = make_owned<PedalBoard>(PedalBoard{dsp::build_pedalboard(layout, 48000.0F)});
  ++real_records_made;
}
void fill(Owned<PedalBoardUpdate>& update) {
  update = make_owned<PedalBoardUpdate>();
  ++real_records_made;
}
// A real synth engine: installed by its track id and kept.
void fill(Owned<HyperEngine>& engine) {
  engine = Owned<HyperEngine>(synth::new_hyper_engine("hyper", 48000.0F, 256, {}).engine.release(),
                              OwnedDeleter<HyperEngine>{[](HyperEngine* p) noexcept { delete p; }});
  ++real_records_made;
}
// A real orchestra: installed by its track id and kept.
void fill(Owned<OrchestraRack>& rack) {
  rack = Owned<OrchestraRack>(orchestra::new_orchestra_rack("orchestra", 48000.0F, 2, 8).release(),
                              OwnedDeleter<OrchestraRack>{[](OrchestraRack* p) noexcept { delete p; }});
  ++real_records_made;
}
// A real section list: an orchestra of the track would read it.
void fill(Owned<std::vector<float>>& values) {
  values = make_owned<std::vector<float>>(1431, 0.5F);
  ++real_records_made;
}
// A loop start's values, held until a wrap: a fader setting under a heap
// text.
void fill(Owned<LoopStartValues>& values) {
  values = make_owned<LoopStartValues>();
  values->commands.emplace_back(AudioCommand::SetFader{kHeapText, 0.5F, true});
  ++real_records_made;
}
template <class T>
void fill(Owned<T>& owned) {
  owned = heap_stand_in<T>();
  ++stand_ins_made;
}
template <class T>
void fill(std::shared_ptr<T>& shared) {
  shared = heap_shared_stand_in<T>();
  ++stand_ins_made;
}

#define KV_FILL_MEMBER(name)                  \
  if constexpr (requires { payload.name; }) { \
    fill(payload.name);                       \
  }

// Variant I with every member that can own memory filled.
template <std::size_t I>
AudioCommand filled_command() {
  std::variant_alternative_t<I, AudioCommand::Payload> payload{};
  KV_FILL_MEMBER(track_id)
  KV_FILL_MEMBER(instance_id)
  KV_FILL_MEMBER(state)
  KV_FILL_MEMBER(fields)
  KV_FILL_MEMBER(target)
  KV_FILL_MEMBER(params)
  KV_FILL_MEMBER(map)
  KV_FILL_MEMBER(schedule)
  KV_FILL_MEMBER(players)
  KV_FILL_MEMBER(player_indices)
  KV_FILL_MEMBER(request)
  KV_FILL_MEMBER(sampler)
  KV_FILL_MEMBER(topology)
  KV_FILL_MEMBER(chain)
  KV_FILL_MEMBER(layout)
  KV_FILL_MEMBER(processor)
  KV_FILL_MEMBER(engine)
  KV_FILL_MEMBER(rack)
  KV_FILL_MEMBER(routes)
  KV_FILL_MEMBER(instance_ids)
  KV_FILL_MEMBER(ir)
  KV_FILL_MEMBER(model)
  KV_FILL_MEMBER(board)
  KV_FILL_MEMBER(update)
  KV_FILL_MEMBER(patch)
  KV_FILL_MEMBER(tap)
  KV_FILL_MEMBER(measurement)
  KV_FILL_MEMBER(table)
  KV_FILL_MEMBER(event)
  KV_FILL_MEMBER(values)
  return AudioCommand(std::move(payload));
}

#undef KV_FILL_MEMBER

template <std::size_t... I>
std::array<AudioCommand (*)(), sizeof...(I)> command_makers(std::index_sequence<I...>) {
  return {&filled_command<I>...};
}

// Names the command being applied when the guard aborts the process.
volatile std::sig_atomic_t current_variant = -1;
void name_the_variant(int sig) {
  char text[] = "while applying AudioCommand variant   \n";
  const int v = current_variant;
  if (v >= 0) {
    text[sizeof(text) - 4] = static_cast<char>('0' + v / 10);
    text[sizeof(text) - 3] = static_cast<char>('0' + v % 10);
    (void)!::write(2, text, sizeof(text) - 1);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

TEST(RealTimeGuard, EveryCommandKindWithHeapPartsRendersWithoutFreeing) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  const auto makers = command_makers(std::make_index_sequence<kAudioCommandVariants>{});
  RenderHarness h(48000.0F, 2, /*playing=*/true);
  stand_ins_made = 0;
  real_records_made = 0;
  stand_ins_destroyed = 0;
  const auto previous = std::signal(SIGABRT, name_the_variant);
  std::size_t retired = 0;
  for (std::size_t n = 0; n < makers.size(); ++n) {
    AudioCommand command = makers[n]();
    ASSERT_EQ(command.number(), n);
    ASSERT_TRUE(try_send_cmd(h.senders(), std::move(command))) << n;
    current_variant = static_cast<int>(n);
    h.render(256);  // the render entry marks its thread real-time
    current_variant = -1;
    EXPECT_EQ(h.ctx->priority_commands.len() + h.ctx->general_commands.len(), 0U) << "not applied: " << n;
    while (h.collector.receiver.try_recv()) ++retired;  // freed here, off the marked thread
  }
  std::signal(SIGABRT, previous);
  EXPECT_EQ(stand_ins_made + real_records_made, 33);  // owned or shared payloads among the 96 kinds
  // The chain mount names a track without a strip: it waits for a topology,
  // and the analyser taps sent for that track wait on it.
  const auto parked = static_cast<int>(h.ctx->pending_chain_mounts.count);
  ASSERT_EQ(parked, 1);
  const FxChain& parked_chain = *h.ctx->pending_chain_mounts.entries[0].chain;
  const int waiting_analyzer = parked_chain.phase_tap ? 1 : 0;  // a stand-in
  EXPECT_EQ(waiting_analyzer, 1);
  EXPECT_NE(parked_chain.pedal_taps[0].tap, nullptr) << "the pedal tap (a real one)";
  // The input route list stays installed until a later list replaces it.
  const int installed = h.ctx->monitor_route_specs ? 1 : 0;
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(stand_ins_destroyed.load() + installed + waiting_analyzer, stand_ins_made)
      << "a retired part was leaked or kept";
  EXPECT_GE(retired, static_cast<std::size_t>(stand_ins_made));
  EXPECT_EQ(h.collector.link.gc_overflow_count->load(), 0U);
  EXPECT_EQ(h.observer->refused_commands->load(), 0U);
}

// Clip notes and controllers of a routed track go to its MIDI port from the
// block, under the guard: the dispatch table arrives by command, the sends
// are non-blocking offers to the MIDI output channel.
TEST(RealTimeGuard, RoutedNotesAndControllersReachTheMidiOutputFromTheBlock) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  auto [midi_tx, midi_rx] = core::bounded_channel<MidiOutMessage>(64);
  h.ctx->midi_out = midi_tx;
  auto notes = make_owned<NoteSchedule>();
  for (const auto& [beat, on] : {std::pair{0.0, true}, std::pair{0.01, false}}) {
    NoteEvent e;
    e.track_id = kHeapText;
    e.beat = beat;
    e.note_on = on ? 1 : 0;
    e.note = 60;
    e.velocity = 100;
    e.channel = 2;
    notes->events.push_back(e);
  }
  auto controllers = make_owned<ControllerSchedule>();
  ControllerEvent cc;
  cc.track_id = kHeapText;
  cc.beat = 0.005;
  cc.controller = 7;
  cc.value = 64;
  cc.channel = 2;
  controllers->events.push_back(cc);
  build_controller_chase_index(*controllers);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::SetNoteDispatchTable{
                                            std::make_shared<const NoteDispatchTable>(
                                                make_note_dispatch_table({{kHeapText, 5}}))})));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::InstallNoteSchedule{std::move(notes)})));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::InstallControllerSchedule{std::move(controllers)})));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Play{})));
  for (int i = 0; i < 8; ++i) h.render(256);  // 2048 frames: past beat 0.01 at 120 bpm
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Stop{})));
  h.render(256);
  std::vector<std::vector<int>> got;
  while (auto m = midi_rx.try_recv()) {
    std::vector<int> bytes{midi_out_port(*m)};
    for (int i = 0; i < midi_out_length(*m); ++i) bytes.push_back(midi_out_byte(*m, i));
    got.push_back(bytes);
  }
  EXPECT_EQ(got, (std::vector<std::vector<int>>{
                     {5, 0x92, 60, 100}, {5, 0xB2, 7, 64}, {5, 0x82, 60, 0}, {5, 0xB0, 123, 0}}));
  EXPECT_EQ(h.ctx->events.midi_routes->routes.size(), 1U);
}

}  // namespace
}  // namespace kv::audio
