#include "audio/engine/render_context.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/plugin_replies.hpp"
#include "audio/engine/stamped_automation.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/instruments/sampler/sampler_sinc.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/observer/observer_state.hpp"
#include "core/util/convert.hpp"
#include "dsp/oversample/halfband.hpp"

namespace kv::audio {

namespace {

// The recording that ran when the last stream ended goes on here if it
// still runs: its routes stay frozen and its take open, so the frames of
// this stream follow the last one's in the same take. A take carried to
// another rate is cut at this stream's first frame, the rest its own part.
void carry_input_recording(RenderContext& ctx, const InputRecordingCarry& carried, std::uint32_t rate) {
  const RecorderShared* shared = ctx.capture && ctx.capture->rings ? ctx.capture->rings.get() : nullptr;
  if (!carried.recording || shared == nullptr || shared->capture_running.load() == 0 ||
      shared->render_armed.load() != 0 || shared->capture_generation.load() != carried.generation) {
    return;
  }
  InputStageState& in = ctx.input;
  in.was_recording = true;
  in.recording_generation = carried.generation;
  in.recording_routes = carried.routes;
  if (!carried.take.take_active) return;
  in.take = carried.take;
  in.take.stream_rate = rate;
  in.take.rate_cut_due = carried.take.stream_rate != 0 && carried.take.stream_rate != rate;
}

}  // namespace

std::unique_ptr<RenderContext> build_render_context(const StreamFacts& stream, RenderHandles handles) {
  auto ctx = std::make_unique<RenderContext>();
  const float sr = stream.sample_rate;
  ctx->sample_rate = sr;
  ctx->output_channels = stream.channels;
  // Every take this context begins carries its rate, whatever the recorder
  // read when it opened the take.
  const auto rate = static_cast<std::uint32_t>(std::lround(std::max(sr, 0.0F)));
  ctx->render_capture.take.stream_rate = rate;
  ctx->input.take.stream_rate = rate;

  // Block buffers.
  ctx->frame_secs.assign(kMixerMaxBlock, 0.0);
  ctx->frame_beats.assign(kMixerMaxBlock, 0.0);
  ctx->click_buffer.assign(kMixerMaxBlock, 0.0F);
  ctx->master_l.assign(kMixerMaxBlock, 0.0F);
  ctx->master_r.assign(kMixerMaxBlock, 0.0F);
  ctx->input_planes.assign(std::size_t{kMaxCaptureChannels} * kMixerMaxBlock, 0.0F);
  ctx->input_silence.assign(kMixerMaxBlock, 0.0F);
  ctx->stop_fade = new_stop_fade(sr, kMixerMaxBlock);
  ctx->clips.edit_scratch.assign(kClipEditScratchPlanes * kMixerMaxBlock, 0.0F);
  if (stream.integer_samples) ctx->int_scratch.assign(static_cast<std::size_t>(stream.channels) * 16384, 0.0F);

  // Tempo: no points, 120 bpm.
  ctx->transport.tempo_map =
      std::make_shared<const core::TempoMap>(core::build_tempo_map({}, core::kDefaultTempoBpm));

  // Metronome: no click played yet, the idle click at 880 Hz.
  ctx->events.click_counter = -1;
  ctx->events.click.frequency = 880.0F;

  // Built-in synth with its tables, kick and drum kit.
  ctx->synth = new_synth_instrument(sr);
  ctx->kick.sample_rate = sr;
  init_drum_kit(ctx->drum_kit, sr);
  ctx->samplers.reserve(kTrackSamplers);
  ctx->hyper_engines.reserve(kHyperEngineSlots);
  ctx->orchestras.reserve(kOrchestraSlots);
  ensure_sinc_table();

  // Master chain parameters: defaults with every effect switched off.
  ctx->master_fx_params = make_owned<core::FxParams>(clone_fx_params(core::master_fx_params_at_startup()));
  ctx->master_chain = build_fx_state(sr);
  ctx->master_chain->latency = chain_latency_terms(*ctx->master_fx_params, {}, sr);

  // Safety limiter at factor 1.
  const std::vector<float> taps = dsp::design_halfband_fir();
  ctx->limiter = dsp::new_master_limiter(sr, taps);
  dsp::set_limiter_oversampling(*ctx->limiter, 1);

  // Monitor stage, visualisation, load accounting.
  ctx->monitor.fade_step = 1.0F / (std::max(sr, 1.0F) * 0.04F);
  ctx->viz.interval_frames = viz_interval_frames_for(sr);
  ctx->load = LoadAccounting{};

  // Transport resumed from what the previous stream published.
  if (handles.observer) {
    const core::TransportBlock published = core::read_transport(*handles.observer);
    Transport& t = ctx->transport;
    t.position_beats = published.position_beats;
    t.position_secs = published.position_secs;
    t.bpm = published.bpm > 0.0 ? published.bpm : core::kDefaultTempoBpm;
    t.position_samples = core::saturate_cast<std::uint64_t>(std::round(static_cast<double>(sr) * published.position_secs));
    t.playing = handles.observer->playing_flag.load(std::memory_order_acquire) != 0;
    t.chase_on_note_install = t.playing;
    // The wrap and pass counts go on, so the lane values sent for the pass
    // playing still land.
    t.loop_wraps = handles.observer->loop_wraps.load(std::memory_order_acquire);
    t.passes = handles.observer->timeline_passes.load(std::memory_order_acquire);
    // A constant map at the resumed tempo, so the first block's seconds-to-
    // beats conversion continues from the published beat position instead of
    // jumping to where 120 bpm would put it.
    if (t.bpm != core::kDefaultTempoBpm) {
      t.tempo_map = std::make_shared<const core::TempoMap>(core::build_tempo_map({}, t.bpm));
    }
  }

  // Handles. The render's automation link is made here, never on the
  // audio thread that first reads it.
  (void)stamped_automation_link();
  ctx->priority_commands = std::move(handles.commands.priority);
  ctx->general_commands = std::move(handles.commands.general);
  ctx->installs = std::move(handles.commands.installs);
  ctx->observer = std::move(handles.observer);
  ctx->control_room_settings.params = core::control_room_startup_params();
  ctx->collector = std::move(handles.collector);
  ctx->viz_link = std::move(handles.viz);
  ctx->capture = std::move(handles.capture);
  carry_input_recording(*ctx, handles.input_recording, rate);
  ctx->mixer_pools = std::move(handles.mixer_pools);
  ctx->lookahead = std::move(handles.lookahead);
  ctx->plugin_replies = std::move(handles.plugin_replies);
  ctx->midi_out = std::move(handles.midi_out);
  ctx->events.midi_out = &ctx->midi_out;
  ctx->events.midi_routes = std::move(handles.note_dispatch);
  return ctx;
}

RenderHandles release_render_handles(RenderContext& context) {
  RenderHandles out;
  out.commands.priority = std::move(context.priority_commands);
  out.commands.general = std::move(context.general_commands);
  out.commands.installs = std::move(context.installs);
  out.observer = std::move(context.observer);
  out.collector = std::move(context.collector);
  out.viz = std::move(context.viz_link);
  out.capture = std::move(context.capture);
  out.mixer_pools = std::move(context.mixer_pools);
  out.lookahead = std::move(context.lookahead);
  // The stream's strips go with it; their plug-ins wait for the next one.
  if (context.plugin_replies && context.mixer) carry_plugins_over(*context.mixer, *context.plugin_replies);
  out.plugin_replies = std::move(context.plugin_replies);
  out.midi_out = context.midi_out;
  out.note_dispatch = context.events.midi_routes;
  const InputStageState& in = context.input;
  out.input_recording = InputRecordingCarry{in.was_recording, in.recording_generation, in.recording_routes, in.take};
  context.collector.reset();
  context.viz_link.reset();
  return out;
}

void retire_or_drop_rt(RenderContext& context, RetiredObject object) noexcept {
  retire_or_drop_rt(context.collector ? &*context.collector : nullptr, std::move(object));
}

void retire_string_rt(RenderContext& context, std::string text) noexcept {
  retire_string_rt(context.collector ? &*context.collector : nullptr, std::move(text));
}

}  // namespace kv::audio
