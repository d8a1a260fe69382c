#include "audio/engine/command_apply.hpp"

#include <type_traits>

#include "audio/engine/audition.hpp"
#include "audio/engine/chain_commands.hpp"
#include "audio/engine/drum_commands.hpp"
#include "audio/engine/guitar_commands.hpp"
#include "audio/engine/harmonizer_commands.hpp"
#include "audio/engine/live_notes.hpp"
#include "audio/engine/loop_wrap_values.hpp"
#include "audio/engine/monitor_slot.hpp"
#include "audio/engine/plugin_stages.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/engine/tap_commands.hpp"
#include "audio/engine/transport_commands.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/instruments/hyper_stage.hpp"
#include "audio/instruments/orchestra_stage.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/instruments/synth_stage.hpp"
#include "audio/mixer/automation/lane_fx_params.hpp"
#include "audio/mixer/render_stages.hpp"
#include "audio/mixer/strip_commands.hpp"

namespace kv::audio {

namespace {

template <std::size_t Kind, class T>
void retire_as(RenderContext& ctx, T& part) noexcept {
  if (!part) return;
  retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<Kind>, std::move(part)));
}

// Plain values own nothing. A member that owns heap memory and has no
// overload below would be freed with the command on the audio thread, so it
// does not compile.
template <class T>
void retire_part(RenderContext& /*ctx*/, T& /*plain*/) noexcept {
  static_assert(std::is_trivially_destructible_v<T>,
                "a command member that owns memory needs a retire_part overload");
}

// Every owned object: under its own kind, or the generic kind when its type
// has none (the audition request), so nothing owned is ever freed here.
template <class T>
void retire_part(RenderContext& ctx, Owned<T>& p) noexcept {
  retire_owned_rt(ctx, std::move(p));
}

void retire_part(RenderContext& ctx, std::string& text) noexcept { retire_string_rt(ctx, std::move(text)); }
void retire_part(RenderContext& ctx, CaptureTarget& target) noexcept { retire_part(ctx, target.track_id); }

void retire_part(RenderContext& ctx, std::shared_ptr<const core::TempoMap>& p) noexcept { retire_as<11>(ctx, p); }
void retire_part(RenderContext& ctx, std::shared_ptr<PhaseAnalyzerTap>& p) noexcept { retire_as<17>(ctx, p); }
void retire_part(RenderContext& ctx, std::shared_ptr<VizTap>& p) noexcept { retire_as<21>(ctx, p); }
void retire_part(RenderContext& ctx, std::shared_ptr<AnalysisTap>& p) noexcept { retire_as<23>(ctx, p); }
void retire_part(RenderContext& ctx, std::shared_ptr<const NoteDispatchTable>& p) noexcept { retire_as<35>(ctx, p); }
void retire_part(RenderContext& ctx, std::shared_ptr<const HarmonyMap>& p) noexcept { retire_as<6>(ctx, p); }

// The clip players and their index list travel together as kind 10.
void retire_part(RenderContext& ctx, Owned<ClipPlayerList>& p) noexcept {
  if (p) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<10>, RetiredClipPlayers{std::move(p), nullptr}));
}
void retire_part(RenderContext& ctx, Owned<std::vector<std::uint32_t>>& p) noexcept {
  if (p) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<10>, RetiredClipPlayers{nullptr, std::move(p)}));
}

}  // namespace

// Every heap-owning member of a payload, by name; members a payload lacks
// are skipped at compile time and plain members own nothing.
#define KV_RETIRE_MEMBER(name)                             \
  if constexpr (requires { payload.name; }) {              \
    retire_part(ctx, payload.name);                        \
  }

void retire_command_parts_rt(RenderContext& ctx, AudioCommand&& command) noexcept {
  std::visit(
      [&](auto& payload) {
        KV_RETIRE_MEMBER(track_id)
        KV_RETIRE_MEMBER(event)
        KV_RETIRE_MEMBER(instance_id)
        KV_RETIRE_MEMBER(target)
        KV_RETIRE_MEMBER(params)
        KV_RETIRE_MEMBER(eq_kernel)
        KV_RETIRE_MEMBER(map)
        KV_RETIRE_MEMBER(schedule)
        KV_RETIRE_MEMBER(players)
        KV_RETIRE_MEMBER(player_indices)
        KV_RETIRE_MEMBER(request)
        KV_RETIRE_MEMBER(sampler)
        KV_RETIRE_MEMBER(topology)
        KV_RETIRE_MEMBER(chain)
        KV_RETIRE_MEMBER(layout)
        KV_RETIRE_MEMBER(processor)
        KV_RETIRE_MEMBER(engine)
        KV_RETIRE_MEMBER(rack)
        KV_RETIRE_MEMBER(routes)
        KV_RETIRE_MEMBER(instance_ids)
        KV_RETIRE_MEMBER(ir)
        KV_RETIRE_MEMBER(model)
        KV_RETIRE_MEMBER(board)
        KV_RETIRE_MEMBER(update)
        KV_RETIRE_MEMBER(patch)
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(payload)>, AudioCommand::TapMountBass>) {
          retire_as<22>(ctx, payload.tap);  // a bass tap has its own kind
        } else {
          KV_RETIRE_MEMBER(tap)
        }
        KV_RETIRE_MEMBER(measurement)
        KV_RETIRE_MEMBER(table)
        KV_RETIRE_MEMBER(values)
      },
      command.payload);
}

#undef KV_RETIRE_MEMBER

void apply_audio_cmd_rt(RenderContext& ctx, AudioCommand&& command) noexcept {
  if (lane_value_from_another_pass_rt(ctx, command)) {
    retire_command_parts_rt(ctx, std::move(command));
    return;
  }
  if (auto* held = std::get_if<AudioCommand::SetLoopStartValues>(&command.payload)) {
    // The set it replaces stays in the command and is retired with it.
    std::swap(ctx.loop_start_values, held->values);
    retire_command_parts_rt(ctx, std::move(command));
    return;
  }
  begin_pass_at_jump_rt(ctx, command);
  (void)apply_transport_cmd_rt(ctx, command);
  (void)apply_chain_cmd_rt(ctx, command);
  if (apply_live_note_cmd_rt(ctx, command)) return;  // plain values: nothing to retire
  if (apply_harmonizer_cmd_rt(ctx, command)) return;  // plain values as well
  (void)apply_tap_cmd_rt(ctx, command);  // what it replaces is retired below
  if (auto* start = std::get_if<AudioCommand::StartAudition>(&command.payload); start && start->request) {
    SharedDecodedAudio previous = start_audition_rt(ctx.audition, *start->request, ctx.sample_rate);
    if (previous) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<26>, std::move(previous)));
  }
  if (std::holds_alternative<AudioCommand::StopAudition>(command.payload)) stop_audition_rt(ctx.audition);
  if (auto* master = std::get_if<AudioCommand::SetMasterFxParams>(&command.payload)) {
    // The previous record stays in the command and is retired with it.
    if (master->params) {
      if (master->lane_params.any() && ctx.master_fx_params) {
        // A lane's record sets only what its lanes drive: a command handled
        // after it was copied keeps the rest (lane_fx_params.hpp).
        (void)copy_lane_params(*ctx.master_fx_params, *master->params, master->lane_params);
      } else {
        // Resolved once here (allocation-free) when the sender did not.
        if (!master->params->resolved.valid) core::resolve_fx_params(*master->params, master->params->resolved);
        std::swap(ctx.master_fx_params, master->params);
      }
      if (ctx.master_chain && master->eq_kernel) (void)install_eq_kernel_rt(*ctx.master_chain, *master->eq_kernel);
      if (ctx.master_chain && master->snap) snap_fx_chain_levels_rt(*ctx.master_chain, *ctx.master_fx_params);
      if (ctx.master_chain) {
        // The master chain's latency places every master capture on the timeline.
        ctx.master_chain->latency = chain_latency_terms(*ctx.master_fx_params, {}, ctx.sample_rate);
      }
    }
  }
  if (auto* install = std::get_if<AudioCommand::InstallMixerTopology>(&command.payload)) {
    install_mixer_topology_rt(ctx, std::move(install->topology));
    relink_clip_players_rt(ctx.clips, strip_resolver_of(ctx));
    // Rows move with every mixer: what sounds for a track finds the track's
    // row again by its id (the pad samplers follow the drum track's new row).
    const LostEventTracks lost = relink_event_tracks_rt(ctx.events, event_targets_of(ctx));
    if (lost.drum) silence_drum_track_voices_rt(ctx);
    relink_synth_voices_rt(ctx);
    relink_samplers_rt(ctx);
    relink_hyper_engines_rt(ctx);
    relink_orchestras_rt(ctx);
    relink_drum_samplers_rt(ctx);
    apply_pending_chain_mounts_rt(ctx);
    reoffer_plugin_host_replies(ctx);
    rebuild_monitor_routes_rt(ctx);
    return;
  }
  if (auto* routes = std::get_if<AudioCommand::SetMonitorRoutes>(&command.payload)) {
    install_monitor_routes_rt(ctx, std::move(routes->routes));
    return;
  }
  if (auto* dispatch = std::get_if<AudioCommand::SetNoteDispatchTable>(&command.payload)) {
    // The previous table stays in the command and is retired with it: the
    // command is retired here, never dropped, or its last reference to the
    // old table would free it on this thread.
    dispatch->table = install_note_dispatch_table_rt(ctx.events, std::move(dispatch->table));
    retire_command_parts_rt(ctx, std::move(command));
    return;
  }
  if (auto* install = std::get_if<AudioCommand::InstallMeasurement>(&command.payload)) {
    // The run it replaces stays in the command and is retired with it.
    std::swap(ctx.measurement, install->measurement);
  }
  if (auto* swap = std::get_if<AudioCommand::SwapPreviewSlot>(&command.payload)) {
    // The displaced processor stays in the command and is retired with it.
    swap->processor = swap_preview_slot(ctx.monitor, std::move(swap->processor));
  }
  if (auto* guard = std::get_if<AudioCommand::SetLookaheadGuard>(&command.payload)) {
    ctx.lookahead_enabled = guard->on;
    return;
  }
  (void)apply_sampler_cmd_rt(ctx, command);
  (void)apply_hyper_cmd_rt(ctx, command);
  (void)apply_orchestra_cmd_rt(ctx, command);
  (void)apply_drum_cmd_rt(ctx, command);
  (void)apply_guitar_cmd_rt(ctx, command);
  // Strip settings take effect; their strings are retired below.
  (void)apply_strip_command_rt(ctx.mixer.get(), command, ctx.latency_dirty);
  // The application of each variant comes with the subsystem it drives;
  // until then a command takes no effect and only its heap parts are
  // retired, so receiving it stays free of allocation and freeing. An
  // application that cannot use a part (a strip row out of range, a missing
  // chain, a consumed request) retires it too (retire_owned_rt), never
  // freeing it here.
  retire_command_parts_rt(ctx, std::move(command));
}

}  // namespace kv::audio
