#include "audio/engine/transport_commands.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "audio/engine/drum_commands.hpp"
#include "audio/engine/inline_str64.hpp"
#include "audio/engine/instrument_rest.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/stop_fade.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/engine/transport_chain_rest.hpp"
#include "audio/engine/transport.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::audio {

namespace {

void install_tempo_rt(RenderContext& ctx, std::shared_ptr<const core::TempoMap>& map, double bpm) noexcept {
  Transport& t = ctx.transport;
  t.bpm = std::isnan(bpm) ? 1.0 : std::max(bpm, 1.0);
  if (map) {
    std::swap(t.tempo_map, map);  // the old map goes back to the command for retirement
    t.tempo_cursor = core::TempoCursor{};
  }
  t.position_secs = core::beats_to_seconds(*t.tempo_map, t.position_beats);
  t.resync_samples = true;
  restart_clip_time_conversion_rt(ctx.clips);
  set_hyper_tempo_rt(ctx, t.bpm);
  set_orchestra_tempo_all_rt(ctx, t.bpm);
}

template <std::size_t Kind, class T>
void retire_replaced_rt(RenderContext& ctx, Owned<T>&& replaced) noexcept {
  if (replaced) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<Kind>, std::move(replaced)));
}

}  // namespace

void halt_transport_rt(RenderContext& ctx, bool stop) noexcept {
  ctx.event_targets = event_targets_of(ctx);
  on_stop_rt(ctx.events, ctx.event_targets);
  // Stop clears the echoes and reverb tails of every chain (a bounded
  // share a block, from here on); Pause lets them ring on.
  if (stop) clear_chain_tails_at_stop_rt(ctx);
}

bool apply_transport_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  Transport& t = ctx.transport;
  ctx.event_targets = event_targets_of(ctx);
  const EventTargets& targets = ctx.event_targets;
  // A start, stop or jump of the transport decides what sounds from then
  // on: a rebuilt stream's chase is no longer owed.
  const AudioCommand::Payload& p = command.payload;
  if (std::holds_alternative<AudioCommand::Play>(p) || std::holds_alternative<AudioCommand::Pause>(p) ||
      std::holds_alternative<AudioCommand::Stop>(p) || std::holds_alternative<AudioCommand::Seek>(p)) {
    t.chase_on_note_install = false;
  }
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::Play>) {
          finish_stop_fade_rt(ctx, c.render_id != 0);
          // A render's first frame: whatever sounded since its set-up (a
          // live note in the meantime, the LFO running on) is not in it.
          if (c.render_id != 0) {
            rest_instruments_rt(ctx);
            rest_chains_for_render_rt(ctx);
          } else {
            release_chain_holds_rt(ctx);
          }
          t.playing = true;
          t.resync_samples = true;
          t.start_at_position = true;
          if (ctx.mixer) {
            for (TrackStrip& s : ctx.mixer->rows) s.meters = StripMeters{};
          }
          on_play_rt(ctx.events, targets, t.position_beats);
          rearm_loop(t);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::Pause> || std::is_same_v<T, AudioCommand::Stop>) {
          // The transport stops here; halt_transport_rt follows once the
          // output has faded out.
          begin_stop_fade_rt(ctx, std::is_same_v<T, AudioCommand::Stop>);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::Seek>) {
          finish_stop_fade_rt(ctx);
          t.position_beats = c.beats;
          t.position_secs = core::beats_to_seconds(*t.tempo_map, c.beats);
          t.resync_samples = true;
          t.start_at_position = true;
          on_seek_rt(ctx.events, targets, c.beats, t.playing);
          rearm_loop(t);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetBpm> || std::is_same_v<T, AudioCommand::SetTempoMap>) {
          install_tempo_rt(ctx, c.map, c.bpm);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetLooping>) {
          t.loop_enabled = c.enabled;
          t.loop_start_beats = c.start_beats;
          t.loop_end_beats = c.end_beats;
          rearm_loop(t);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetMetronome>) {
          set_metronome_rt(ctx.events, c.beats_per_bar, c.clicks_per_beat, c.level, c.on, t.position_beats);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetTimeSignature>) {
          set_time_signature_rt(ctx.events, c.numerator, c.denominator, t.position_beats);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::InstallNoteSchedule>) {
          retire_replaced_rt<7>(ctx,
                                install_note_schedule_rt(ctx.events, targets, std::move(c.schedule), t.position_beats));
          if (t.chase_on_note_install && ctx.events.notes) {
            t.chase_on_note_install = false;
            if (t.playing) chase_notes_at_rt(ctx.events, targets, t.position_beats, 0);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::InstallControllerSchedule>) {
          retire_replaced_rt<9>(ctx, install_controller_schedule_rt(ctx.events, targets, std::move(c.schedule),
                                                                     t.position_beats, t.playing));
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::InstallDrumSchedule>) {
          const std::int32_t before = ctx.events.drum_track_strip;
          retire_replaced_rt<8>(ctx, install_drum_schedule_rt(ctx.events, targets, std::move(c.schedule),
                                                               t.position_beats, c.drum_track_id));
          // Sample pads without a track of their own follow the drum track.
          if (ctx.events.drum_track_strip != before) relink_drum_samplers_rt(ctx);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::InstallClipPlayers>) {
          RetiredClipPlayers old = install_clip_players_rt(ctx.clips, std::move(c.players), std::move(c.player_indices),
                                                           strip_resolver_of(ctx), clips_sounding(ctx));
          if (old.players || old.player_indices) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<10>, std::move(old)));
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetSafetyLock>) {
          ctx.safety_lock = c.on;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::MarkLatencyDirty>) {
          ctx.latency_dirty = true;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetCaptureStrip>) {
          finish_stop_fade_rt(ctx);
          RenderCaptureSource& sel = ctx.render_capture;
          if (c.target.kind == CaptureTarget::Kind::None && c.render_id != 0 && sel.render_id != c.render_id) {
            c.stale = true;  // another render's target has taken its place
            return false;
          }
          // Only the master flag is kept here; the strips' capture copies
          // are the mixer's.
          ctx.master_capture = c.target.kind == CaptureTarget::Kind::Master;
          sel.render_id = c.render_id;
          switch (c.target.kind) {
            case CaptureTarget::Kind::None: sel.kind = RenderCaptureSource::Kind::None; break;
            case CaptureTarget::Kind::Master: sel.kind = RenderCaptureSource::Kind::Master; break;
            case CaptureTarget::Kind::Track: sel.kind = RenderCaptureSource::Kind::Track; break;
          }
          sel.track_id = inline_str64(c.target.track_id);
          sel.strip_capture = c.strip_capture;
          if (c.target.kind == CaptureTarget::Kind::None) release_chain_holds_rt(ctx);
          if (c.target.kind != CaptureTarget::Kind::None && c.render_id != 0) {
            // A render's set-up: its instruments start from rest now, before
            // the hosted plug-ins are reset, so no tail of the last render or
            // of live playing can excite a plug-in or an echo again. The
            // chains come to rest too: every kind's lines, envelopes and
            // phases, whatever ran since the stop before the set-up.
            rest_instruments_rt(ctx);
            owe_chain_rests_rt(ctx);
          }
          return false;
        } else {
          return false;
        }
      },
      command.payload);
}

}  // namespace kv::audio
