#include "audio/engine/render_entry.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "audio/engine/command_apply.hpp"
#include "audio/engine/input_capture.hpp"
#include "audio/engine/install_mailbox.hpp"
#include "audio/engine/instrument_rest.hpp"
#include "audio/engine/live_notes.hpp"
#include "audio/engine/loop_wrap_values.hpp"
#include "audio/engine/master_stage.hpp"
#include "audio/engine/monitor_slot.hpp"
#include "audio/engine/observer_publish.hpp"
#include "audio/engine/plugin_stages.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_stages.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/settled_frames.hpp"
#include "audio/engine/stamped_automation.hpp"
#include "audio/engine/stop_fade.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/engine/transport.hpp"
#include "audio/engine/transport_chain_rest.hpp"
#include "audio/instruments/drum_kit.hpp"
#include "audio/instruments/kick_voice.hpp"
#include "audio/instruments/render_stages.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/mixer/lookahead_guard.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/render_stages.hpp"
#include "audio/recorder/recorder.hpp"
#include "audio/recorder/render_capture.hpp"
#include "core/observer/observer_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/engine_clock.hpp"
#include "platform/thread.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "plugins/plugin_reset.hpp"

namespace kv::audio {

namespace {

// Per-thread set-up, done once on every thread that runs the entry.
thread_local bool scheduling_joined = false;

void drain_commands_rt(RenderContext& ctx) noexcept {
  for (std::size_t i = 0; i < kPriorityDrainPerBlock; ++i) {
    auto command = ctx.priority_commands.try_recv();
    if (!command) break;  // empty or disconnected
    apply_audio_cmd_rt(ctx, std::move(*command));
  }
  for (std::size_t i = 0; i < kGeneralDrainPerBlock; ++i) {
    auto command = ctx.general_commands.try_recv();
    if (!command) break;
    // A topology or schedule ticket brings its slot's newest replacement.
    if (!resolve_install_ticket_rt(ctx.installs.get(), *command)) continue;
    apply_audio_cmd_rt(ctx, std::move(*command));
  }
}

void flush_diagnostics_rt(RenderContext& ctx) noexcept {
  core::ObserverState& obs = *ctx.observer;
  core::add_saturating(obs.instrument_events_dropped, ctx.pending.instrument_events_dropped);
  core::add_saturating(obs.instrument_events_dropped, ctx.events.note_ons_dropped);
  ctx.events.note_ons_dropped = 0;
  core::add_saturating(obs.notes_unfollowed, ctx.events.started.unrecorded);
  core::add_saturating(obs.notes_unfollowed, ctx.events.live_started.dropped);
  ctx.events.started.unrecorded = 0;
  ctx.events.live_started.dropped = 0;
  core::add_saturating(obs.rt_refused, ctx.pending.rt_refused);
  ctx.pending = PendingDiagnostics{};
}

void update_device_latency_rt(RenderContext& ctx, const CallbackTiming& timing) noexcept {
  if (!timing.valid || !(timing.playback_secs >= timing.callback_secs)) return;
  const double d = (timing.playback_secs - timing.callback_secs) * 1000.0;
  if (ctx.device_latency_ms <= 0.0) {
    ctx.device_latency_ms = d;
  } else {
    ctx.device_latency_ms += (d - ctx.device_latency_ms) * 0.125;
  }
}

void publish_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  core::ObserverState& obs = *ctx.observer;
  const double processing_ms =
      static_cast<double>(processing_latency_samples_rt(ctx) + master_path_latency(ctx)) /
      static_cast<double>(ctx.sample_rate) * 1000.0;
  const std::uint64_t total = obs.engine_samples.fetch_add(frames, std::memory_order_relaxed) + frames;
  const Transport& t = ctx.transport;
  core::TransportBlock block{};
  block.position_secs = t.position_secs;
  block.position_beats = t.position_beats;
  block.host_time_ms = core::engine_clock_ms();
  block.output_latency_ms = processing_ms + ctx.device_latency_ms;
  block.engine_samples = total;
  block.bpm = t.bpm;
  block.playing = t.playing ? 1 : 0;
  obs.transport.write(block);
  // After the position: a reader that sees a wrap's or a pass's count then
  // reads a position from after it.
  obs.loop_wraps.store(t.loop_wraps, std::memory_order_release);
  obs.timeline_passes.store(t.passes, std::memory_order_release);
  obs.playing_flag.store(t.playing ? 1 : 0, std::memory_order_release);

  run_viz_block_rt(ctx.viz, ctx.viz_link ? &*ctx.viz_link : nullptr, frames, total);
  publish_analysis_frames_rt(ctx);
  publish_meter_table_rt(obs, meter_strip_count_rt(ctx), [&](std::size_t i) { return meter_row_of_rt(ctx, i); });
  publish_synth_stats_table_rt(obs, synth_engine_count_rt(ctx),
                            [&](std::size_t i) { return synth_engine_stats_of_rt(ctx, i); });
}

// Where the schedule's note, controller and hit lists stand: a frame that
// leaves them as they were dispatched nothing.
struct EventCursors {
  std::uint64_t notes = 0;
  std::uint64_t controllers = 0;
  std::uint64_t drums = 0;
  bool operator==(const EventCursors&) const = default;
};

EventCursors event_cursors_of(const TransportEvents& ev) noexcept {
  return {ev.note_cursor, ev.controller_cursor, ev.drum_cursor};
}

// The block as the clip stage sees it, taken after the transport's block
// start; the loop in seconds lets stretched clips prime ahead of the wrap.
ClipBlock clip_block_of(const RenderContext& ctx, std::uint32_t frames) noexcept {
  const Transport& t = ctx.transport;
  // Through a stop's fade the clips play on from where the transport stopped.
  const bool coasting = !t.playing && ctx.stop_fade.coasting;
  ClipBlock block{coasting ? ctx.stop_fade.coast_secs : t.position_secs, frames, ctx.sample_rate,
                  t.playing || coasting, t.loop_enabled};
  block.loop_armed = t.loop_armed;
  if (t.loop_enabled) {
    block.loop_start_secs = core::beats_to_seconds(*t.tempo_map, t.loop_start_beats);
    block.loop_end_secs = core::beats_to_seconds(*t.tempo_map, t.loop_end_beats);
  }
  return block;
}

struct PoolItems {
  void (*item)(void* arg, std::size_t index) noexcept;
  void* arg;
};

void pool_item(void* context, std::uint64_t index) noexcept {
  const auto& items = *static_cast<const PoolItems*>(context);
  items.item(items.arg, static_cast<std::size_t>(index));
}

void run_on_resident(void* pool, std::size_t n, void (*item)(void*, std::size_t) noexcept, void* arg) noexcept {
  PoolItems items{item, arg};
  static_cast<RtWorkerPool*>(pool)->run_rt(&pool_item, &items, n);
}

void run_on_data_parallel(void* pool, std::size_t n, void (*item)(void*, std::size_t) noexcept,
                          void* arg) noexcept {
  PoolItems items{item, arg};
  static_cast<DataParallelPool*>(pool)->run(&pool_item, &items, n);
}

// The mixer's worker pool as the stretch pass uses it (none: serial).
ParallelRunner clip_pool_of(const RenderContext& ctx) noexcept {
  const MixerPools* pools = ctx.mixer_pools.get();
  if (pools == nullptr) return {};
  if (pools->resident && pools->resident->worker_count() >= 1) {
    return {pools->resident.get(), pools->resident->worker_count(), &run_on_resident};
  }
  if (pools->data_parallel && pools->data_parallel->thread_count() >= 2) {
    return {pools->data_parallel.get(), pools->data_parallel->thread_count(), &run_on_data_parallel};
  }
  return {};
}

// The first late value of the running render, at the take frame of its
// block.
void note_automation_late_rt(StampedAutomationLink& link, std::uint32_t render_id, std::uint64_t take_frame) noexcept {
  if (link.late_render.load(std::memory_order_relaxed) == render_id) return;
  link.late_take_frame.store(take_frame, std::memory_order_relaxed);
  link.late_render.store(render_id, std::memory_order_release);
}

// A render's stamped automation values (stamped_automation.hpp) for one
// pass whose frames' beats are in ctx.frame_beats: run after the transport
// has stepped the pass and before the mixer plays it.
void apply_stamped_automation_rt(RenderContext& ctx, std::uint32_t frames) noexcept {
  if (!ctx.capture || !ctx.capture->rings) return;
  StampedAutomationLink& link = stamped_automation_link();
  StampedAutomationState& st = link.state;
  const RecorderShared& shared = *ctx.capture->rings;
  const std::uint32_t generation = shared.capture_generation.load(std::memory_order_acquire);
  const bool armed = shared.render_armed.load(std::memory_order_relaxed) != 0;
  if (st.render_id != generation) {
    // A value the last render left waiting is given up with it.
    if (st.waiting) retire_command_parts_rt(ctx, std::move(st.waiting->command));
    st.waiting.reset();
    st.stamped = false;
    st.known_through = -std::numeric_limits<double>::infinity();
    st.rendered_through = std::numeric_limits<double>::quiet_NaN();
    st.render_id = generation;
  }
  const std::size_t n = std::min<std::size_t>(frames, ctx.frame_beats.size());
  // The render's own frames: its target is set and its transport plays.
  const bool capturing =
      armed && ctx.render_capturing && ctx.render_capture.render_id == generation && ctx.transport.playing && n > 0;
  const double last_beat = capturing ? ctx.frame_beats[n - 1] : 0.0;
  const std::uint64_t take_frame = ctx.render_capture.take.take_active ? ctx.render_capture.take.frames : 0;

  for (std::uint32_t i = 0; i < kStampedDrainPerPass; ++i) {
    if (!st.waiting) {
      auto taken = link.receiver.try_recv();
      if (!taken) break;
      st.waiting.emplace(std::move(*taken));
      if (st.waiting->render_id == generation && armed) {
        st.known_through = std::max(st.known_through, st.waiting->beat);
        st.stamped = true;
      }
    }
    StampedAutomation& s = *st.waiting;
    if (s.render_id != generation || !armed) {
      // A finished or superseded render's value: never played.
      retire_command_parts_rt(ctx, std::move(s.command));
      st.waiting.reset();
      continue;
    }
    if (s.horizon) {
      st.waiting.reset();
      continue;
    }
    // Held until the render plays the pass that reaches its beat.
    if (!capturing || !(s.beat <= last_beat)) break;
    if (!std::isnan(st.rendered_through) && s.beat <= st.rendered_through) {
      note_automation_late_rt(link, generation, take_frame);
    }
    apply_audio_cmd_rt(ctx, std::move(s.command));
    st.waiting.reset();
  }
  if (!capturing) return;
  // A frame past everything sent may have missed a value meant for it.
  if (st.stamped && !(last_beat < st.known_through)) note_automation_late_rt(link, generation, take_frame);
  st.rendered_through = last_beat;
}

// Stages 7 to 24 for one pass of at most kMixerMaxBlock frames.
// `pass_ms`: the engine clock of the pass's first frame (a later pass's
// frames come after the earlier ones'), where its live notes are placed from.
void render_pass_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames, double now_ms,
                    double pass_ms) noexcept {
  run_live_note_queue_rt(ctx, pass_ms, frames);
  drain_plugin_host_replies(ctx);
  hand_over_instruments(ctx, now_ms);
  run_lookahead_steps_rt(ctx, now_ms);
  prepare_synth_block_rt(ctx, frames);
  read_control_room_rt(ctx);
  run_input_monitoring_rt(ctx, frames);
  // This block's share of a render's rest; the render waits for the whole
  // of it before it plays. Published every block, so a new stream's
  // context clears what an old one left.
  const bool instruments_rested = continue_instrument_rest_rt(ctx);
  const bool chains_rested = continue_chain_rest_rt(ctx);
  ctx.observer->render_rest_owed.store(instruments_rested && chains_rested ? 0 : 1, std::memory_order_relaxed);
  render_synth_engines_rt(ctx, frames);
  render_orchestras_rt(ctx, frames);
  clear_strip_inputs_rt(ctx, frames);
  transport_at_block_start_rt(ctx);
  prepare_plugin_transport_rt(ctx);
  ctx.event_targets = event_targets_of(ctx);
  const StripInputs strips = strip_inputs_of(ctx);
  const std::size_t fallback_row = fallback_row_of(ctx);
  convert_clip_times_rt(ctx.clips, *ctx.transport.tempo_map);
  const ClipBlock clip_block = clip_block_of(ctx, frames);
  prepare_clip_players_rt(ctx.clips, clip_block);

  const bool settled = frame_loop_settled_rt(ctx) || run_quiet_playing_frames_rt(ctx, frames);
  if (settled && !ctx.transport.playing) run_settled_frames_rt(ctx, frames);
  // Built-in synth and drum-kit voices silent at the loop's start stay so
  // until a frame dispatches a note or hit, wraps the loop (which chases
  // notes) or plays a live note; up to then their frames skip the voices.
  bool builtin_silent = ctx.settled_fast_paths && !settled && builtin_voices_silent_rt(ctx);
  for (std::uint64_t f = 0; !settled && f < frames; ++f) {
    const EventCursors before = event_cursors_of(ctx.events);
    if (ctx.transport.playing) {
      transport_step_rt(ctx, f);
      builtin_silent = builtin_silent && ctx.transport.steps_since_origin != 0;
    } else {
      ctx.frame_beats[f] = ctx.transport.position_beats;  // a stopped frame sits at the position
    }
    builtin_silent = builtin_silent && before == event_cursors_of(ctx.events) && !live_note_due_rt(ctx, f);
    render_instruments_frame_rt(ctx, f, builtin_silent);
    sound_kick_frame_rt(ctx.kick, ctx.events.kick_owner_strip, fallback_row, strips, f);
    if (builtin_silent) {
      ctx.drum_kit.scheduled_hits_this_frame = 0;
    } else {
      render_drum_kit_frame_rt(ctx.drum_kit, strips, ctx.events.drum_track_strip, fallback_row, f);
    }
    render_samplers_frame_rt(ctx, strips, f);
    ctx.click_buffer[f] = render_click_sample_rt(ctx.events.click, ctx.sample_rate);
  }

  coast_frame_times_rt(ctx, frames);
  const std::span<const double> frame_secs(ctx.frame_secs.data(), frames);
  const ParallelRunner pool = clip_pool_of(ctx);
  pull_stretched_clips_rt(ctx.clips, clip_block, frame_secs, &pool);
  const StripClipReads strip_clips = run_clip_stage_rt(ctx, strips, frame_secs, frames);
  render_audition_block_rt(ctx, frames);
  run_input_stage_rt(ctx, frames);
  transport_at_block_end_rt(ctx);
  retire_finished_audition_rt(ctx);
  update_delay_compensation_rt(ctx, frames);
  apply_stamped_automation_rt(ctx, frames);
  // The pass starts at a wrap (the passes are cut there): its frames play
  // the loop start's lane values.
  apply_loop_wrap_values_rt(ctx);
  run_mixing_stage_rt(ctx, frames, strip_clips);
  flush_diagnostics_rt(ctx);
  run_master_bus_rt(ctx, frames);
  run_stop_fade_rt(ctx, frames);
  capture_render_block_rt(ctx, frames);
  run_output_stage_rt(ctx, output, frames);
  run_measurement_stage_rt(ctx, output, frames);
  publish_monitor_excursion_rt(ctx.monitor, *ctx.observer);
  publish_block_rt(ctx, frames);
}

}  // namespace

void render_output_block_rt(RenderContext& ctx, float* output, std::uint64_t sample_count,
                         const CallbackTiming& timing) noexcept {
  const auto block_start = std::chrono::steady_clock::now();
  // In guard builds any allocation or free inside the block aborts.
  const RtGuardScope realtime;

  // Every block: a plug-in may have reset the floating-point mode in the
  // last one, and denormals would come back with it.
  platform::enable_flush_to_zero();
  if (!scheduling_joined) {
    scheduling_joined = true;  // a failure is not retried on this thread
    (void)platform::raise_realtime_priority(platform::RtRank::Output);
  }

  core::ObserverState& obs = *ctx.observer;
  const double now_ms = core::engine_clock_ms();
  obs.heartbeat_ms.store(now_ms, std::memory_order_release);

  const std::uint64_t channels = std::max<std::uint64_t>(ctx.output_channels, 1);
  const std::uint64_t frames = sample_count / channels;
  obs.block_frames.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX)),
                         std::memory_order_relaxed);

  // The plug-in host's installs before the block's commands: the host
  // answers a load once its insert is on the way, and a command naming
  // that insert (a bypass sent right after the answer) must find it on its
  // strip instead of passing it by.
  drain_plugin_host_replies(ctx);
  drain_commands_rt(ctx);
  ctx.render_capturing = render_capturing_rt(ctx);
  const bool render_armed =
      ctx.capture && ctx.capture->rings && ctx.capture->rings->render_armed.load(std::memory_order_relaxed) != 0;
  // From the moment a render is armed, not only once it captures: the blocks
  // that settle it must not switch off a slow plug-in the render then plays
  // without.
  plugins::set_render_call_wait_rt(ctx.render_capturing || render_armed);
  // A plug-in reset asked for before this block holds for all of it: every
  // hosted instance meets it in the same block (plugin_reset.hpp).
  plugins::begin_plugin_block_rt();
  obs.render_armed.store(render_armed ? 1 : 0, std::memory_order_relaxed);
  std::fill_n(output, sample_count, 0.0F);
  update_device_latency_rt(ctx, timing);

  // Passes of at most kMixerMaxBlock frames cover the whole device block.
  for (std::uint64_t done = 0; done < frames;) {
    // A loop wrap inside the pass starts the next one instead, so that its
    // lane values begin on its frame.
    const std::uint64_t n = frames_before_loop_wrap_rt(
        ctx, static_cast<std::uint32_t>(std::min<std::uint64_t>(frames - done, kMixerMaxBlock)));
    std::span<float> pass(output + done * channels, static_cast<std::size_t>(n * channels));
    const double pass_ms = now_ms + static_cast<double>(done) * 1000.0 / static_cast<double>(ctx.sample_rate);
    ctx.frames_after_pass = static_cast<std::uint32_t>(frames - done - n);
    render_pass_rt(ctx, pass, static_cast<std::uint32_t>(n), now_ms, pass_ms);
    done += n;
  }
  if (frames == 0) publish_block_rt(ctx, 0);

  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - block_start;
  account_callback_load_rt(ctx.load, obs, elapsed.count(), frames, ctx.sample_rate);
}

}  // namespace kv::audio
