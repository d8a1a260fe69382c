#include "audio/engine/transport_commands.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include "audio/engine/render_context.hpp"
#include "audio/engine/transport.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/render_stages.hpp"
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
}

}  // namespace

bool apply_transport_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  Transport& t = ctx.transport;
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::Play>) {
          t.playing = true;
          t.resync_samples = true;
          if (ctx.mixer) {
            for (TrackStrip& s : ctx.mixer->rows) s.meters = StripMeters{};
          }
          seek_event_cursors_rt(ctx, t.position_beats);
          rederive_click_counter(t, t.position_beats);
          chase_notes_at_rt(ctx, t.position_beats, 0);
          rearm_loop(t);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::Pause> || std::is_same_v<T, AudioCommand::Stop>) {
          t.playing = false;
          release_all_voices_rt(ctx);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::Seek>) {
          t.position_beats = c.beats;
          t.position_secs = core::beats_to_seconds(*t.tempo_map, c.beats);
          t.resync_samples = true;
          release_all_voices_rt(ctx);
          seek_event_cursors_rt(ctx, c.beats);
          rederive_click_counter(t, c.beats);
          if (t.playing) chase_notes_at_rt(ctx, c.beats, 0);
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
          MetronomeSettings& m = t.metronome;
          m.on = c.on;
          m.clicks_per_beat = c.clicks_per_beat == 0 ? 1 : c.clicks_per_beat;
          m.beats_per_bar = c.beats_per_bar > 0.0 ? c.beats_per_bar : 4.0;
          m.volume = std::isnan(c.level) ? 0.0F : std::clamp(c.level, 0.0F, 1.0F);
          rederive_click_counter(t, t.position_beats);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetTimeSignature>) {
          MetronomeSettings& m = t.metronome;
          m.time_sig_num = std::max<std::uint16_t>(c.numerator, 1);
          m.time_sig_den = std::max<std::uint16_t>(c.denominator, 1);
          m.beats_per_bar = static_cast<double>(m.time_sig_num) * 4.0 / static_cast<double>(m.time_sig_den);
          rederive_click_counter(t, t.position_beats);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetSafetyLock>) {
          ctx.safety_lock = c.on;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::MarkLatencyDirty>) {
          ctx.latency_dirty = true;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetCaptureStrip>) {
          // Only the master flag is kept here; the strips' capture copies
          // are the mixer's.
          ctx.master_capture = c.target.kind == CaptureTarget::Kind::Master;
          return false;
        } else {
          return false;
        }
      },
      command.payload);
}

}  // namespace kv::audio
