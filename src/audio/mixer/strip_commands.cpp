#include "audio/mixer/strip_commands.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "audio/mixer/track_strip.hpp"
#include "plugins/plugin_midi_queue.hpp"

namespace kv::audio {

namespace {

template <class T>
constexpr bool kStripSetting =
    std::is_same_v<T, AudioCommand::SetFader> || std::is_same_v<T, AudioCommand::SetGainTrim> ||
    std::is_same_v<T, AudioCommand::SetTimeOffset> || std::is_same_v<T, AudioCommand::SetPan> ||
    std::is_same_v<T, AudioCommand::SetMute> || std::is_same_v<T, AudioCommand::SetSolo> ||
    std::is_same_v<T, AudioCommand::SetSoloSafe> || std::is_same_v<T, AudioCommand::SetPhaseInvert> ||
    std::is_same_v<T, AudioCommand::SetChannelMode> || std::is_same_v<T, AudioCommand::SetListen> ||
    std::is_same_v<T, AudioCommand::SetPluginBypass> || std::is_same_v<T, AudioCommand::InstallInsertLayout> ||
    std::is_same_v<T, AudioCommand::ReorderPlugins> || std::is_same_v<T, AudioCommand::SetInstrumentPluginFlag>;

void recompute_any_solo(MixerTopology& m) noexcept {
  m.any_solo = std::any_of(m.rows.begin(), m.rows.end(), [](const TrackStrip& s) { return !s.bus && s.solo; });
}

// The strip's gain and pan ramps start at their targets: the next block
// plays the new setting from its first frame.
void snap_gain_ramp(const MixerTopology& m, TrackStrip& s) noexcept {
  s.current = pan_gains(s.pan);
  s.current.gain = fader_gain_target(s, m.any_solo);
}

template <class T>
void apply_setting(MixerTopology& m, TrackStrip& s, T& c, bool& latency_dirty) noexcept {
  if constexpr (std::is_same_v<T, AudioCommand::InstallInsertLayout>) {
    // The previous layout goes back in the command, which the caller retires.
    std::swap(s.layout, c.layout);
    if (s.layout) s.layout->resolve_pending = true;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetFader>) {
    // A non-finite target would poison the gain ramp and every later
    // sample of the strip: the previous gain stays.
    if (std::isfinite(c.gain)) {
      s.fader = c.gain;
      s.lane_fader = c.lane;
    }
    if (c.snap) snap_gain_ramp(m, s);
  } else if constexpr (std::is_same_v<T, AudioCommand::SetGainTrim>) {
    if (std::isfinite(c.trim)) s.trim = c.trim;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetTimeOffset>) {
    set_time_offset_rt(s, c.offset_samples);
  } else if constexpr (std::is_same_v<T, AudioCommand::SetPan>) {
    s.pan = std::isnan(c.pan) ? 0.0F : std::clamp(c.pan, -1.0F, 1.0F);
    s.lane_pan = c.lane;
    if (c.snap) snap_gain_ramp(m, s);
  } else if constexpr (std::is_same_v<T, AudioCommand::SetMute>) {
    s.mute = c.on;
    s.lane_mute = c.lane;
    if (c.snap) snap_gain_ramp(m, s);
  } else if constexpr (std::is_same_v<T, AudioCommand::SetSolo>) {
    s.solo = c.on;
    recompute_any_solo(m);
  } else if constexpr (std::is_same_v<T, AudioCommand::SetSoloSafe>) {
    s.solo_safe = c.on;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetPhaseInvert>) {
    s.phase_invert = c.on;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetChannelMode>) {
    s.mono = c.mode != 0;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetListen>) {
    s.listen = c.on;
  } else if constexpr (std::is_same_v<T, AudioCommand::ReorderPlugins>) {
    // Each named insert moves, in turn, behind those already placed (its
    // first match not placed yet); the unnamed keep their order after them.
    // Rotations swap in place: nothing is allocated or freed.
    if (!c.instance_ids) return;
    std::size_t placed = 0;
    for (const std::string& id : *c.instance_ids) {
      for (std::size_t k = placed; k < s.inserts.size(); ++k) {
        if (s.inserts[k].id != id) continue;
        std::rotate(s.inserts.begin() + static_cast<std::ptrdiff_t>(placed),
                    s.inserts.begin() + static_cast<std::ptrdiff_t>(k),
                    s.inserts.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        ++placed;
        break;
      }
    }
    if (s.layout) s.layout->resolve_pending = true;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetInstrumentPluginFlag>) {
    // Notes are swallowed while an instrument is on its way, so the built-in
    // instrument does not play them meanwhile.
    if (!s.instrument && s.guard_state == GuardState::None) s.midi.instrument_pending = c.on;
  } else if constexpr (std::is_same_v<T, AudioCommand::SetPluginBypass>) {
    for (InsertSlot& slot : s.inserts) {
      if (slot.id != c.instance_id) continue;
      if (slot.bypassed == c.bypass) return;
      slot.bypassed = c.bypass;
      if (!c.bypass) {
        slot.auto_bypassed = false;
        slot.overrun_streak = 0;
      }
      if (slot.instance) slot.instance->set_bypassed(c.bypass);
      latency_dirty = true;
      return;
    }
  }
}

}  // namespace

bool apply_strip_command_rt(MixerTopology* mixer, AudioCommand& command, bool& latency_dirty) noexcept {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (kStripSetting<T>) {
          if (mixer == nullptr) return true;
          const std::size_t r = row_of(*mixer, c.track_id);
          if (r != kNoRow) apply_setting(*mixer, mixer->rows[r], c, latency_dirty);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetInsertTuningMode>) {
          // The first strip in row order that carries the id; a mode byte
          // outside the three modes changes nothing.
          if (mixer == nullptr || c.mode > static_cast<std::uint8_t>(plugins::InsertTuningMode::Off)) return true;
          for (TrackStrip& s : mixer->rows) {
            if (s.id != c.track_id) continue;
            plugins::set_plugin_tuning_mode(s.midi, static_cast<plugins::InsertTuningMode>(c.mode));
            break;
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetCaptureStrip>) {
          if (mixer == nullptr || c.stale) return true;
          for (TrackStrip& s : mixer->rows) s.capture_input = false;
          std::size_t r = kNoRow;
          if (c.target.kind == CaptureTarget::Kind::Master) r = mixer->master_row;
          if (c.target.kind == CaptureTarget::Kind::Track) r = row_of(*mixer, c.target.track_id);
          if (r != kNoRow && c.strip_capture) mixer->rows[r].capture_input = true;
          return true;
        } else {
          return false;
        }
      },
      command.payload);
}

}  // namespace kv::audio
