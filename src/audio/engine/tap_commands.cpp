#include "audio/engine/tap_commands.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "audio/engine/chain_commands.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/taps/analysis_tap.hpp"
#include "dsp/bass/bass_tap.hpp"
#include "dsp/harm/harm_telemetry.hpp"

namespace kv::audio {

namespace {

TrackStrip* strip_of_rt(RenderContext& ctx, std::string_view track_id) noexcept {
  if (!ctx.mixer) return nullptr;
  const std::size_t row = row_of(*ctx.mixer, track_id);
  return row < ctx.mixer->rows.size() ? &ctx.mixer->rows[row] : nullptr;
}

// The strip's tap takes the command's; the previous one stays in the
// command for retirement. Without a strip the command keeps its own.
template <class Tap>
void swap_tap_rt(RenderContext& ctx, std::string_view track_id, std::shared_ptr<Tap> TrackStrip::*slot,
                 std::shared_ptr<Tap>& tap) noexcept {
  if (TrackStrip* s = strip_of_rt(ctx, track_id)) std::swap(s->*slot, tap);
}

const FxChain* first_ready_chain(const TrackStrip& s) noexcept {
  if (s.chains.empty() || !s.chains.front() || !s.chains.front()->ready) return nullptr;
  return s.chains.front().get();
}

// A harmonizer-pedal tap into the chain's keyed slots: the slot holding the
// key takes the command's tap (none empties it); a new key takes the first
// empty slot. What a slot gives up, or a tap no slot takes, stays in the
// command for retirement.
void mount_pedal_tap_rt(FxChain& chain, AudioCommand::TapMountHarmonizerPedal& c) noexcept {
  for (FxChain::PedalTapSlot& slot : chain.pedal_taps) {
    if (slot.tap && slot.key_hi == c.key_hi && slot.key_lo == c.key_lo) {
      std::swap(slot.tap, c.tap);
      return;
    }
  }
  if (!c.tap) return;
  for (FxChain::PedalTapSlot& slot : chain.pedal_taps) {
    if (slot.tap) continue;
    std::swap(slot.tap, c.tap);
    slot.key_hi = c.key_hi;
    slot.key_lo = c.key_lo;
    return;
  }
}

// The harmonizer of the pedal a tap names, when the board holds one there
// and it is switched on.
const dsp::Harmonizer* tapped_pedal(const FxChain& chain, const FxChain::PedalTapSlot& slot) noexcept {
  if (!chain.pedal_board || slot.key_hi >= dsp::kBoardStages) return nullptr;
  const auto& stage = chain.pedal_board->board.stages[slot.key_hi];
  if (slot.key_lo >= stage.size()) return nullptr;
  const dsp::Pedal& pedal = stage[slot.key_lo];
  const auto* h = std::get_if<std::unique_ptr<dsp::Harmonizer>>(&pedal.state);
  if (h == nullptr || !*h || pedal.on == 0) return nullptr;
  return h->get();
}

}  // namespace

void link_harmony_map_rt(const RenderContext& ctx, FxChain& chain) noexcept {
  chain.harmony_map = ctx.harmony_map.get();
}

bool apply_tap_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::TapMountViz>) {
          swap_tap_rt(ctx, c.track_id, &TrackStrip::viz_tap, c.tap);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::TapMountBass>) {
          swap_tap_rt(ctx, c.track_id, &TrackStrip::bass_tap, c.tap);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::TapMountPhaseAnalyzer>) {
          // The track's first chain carries the analyser (a chain parked
          // for a strip still to come takes it along); without a chain the
          // command keeps its tap for retirement.
          if (FxChain* chain = track_chain_rt(ctx, c.track_id)) std::swap(chain->phase_tap, c.tap);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::TapMountHarm>) {
          swap_tap_rt(ctx, c.track_id, &TrackStrip::harm_tap, c.tap);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::TapMountHarmonizerPedal>) {
          // The track's first chain carries the pedal taps, as the
          // analyser above.
          if (FxChain* chain = track_chain_rt(ctx, c.track_id)) mount_pedal_tap_rt(*chain, c);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetHarmonyMap>) {
          // The previous map goes back in the command: its last reference
          // is dropped by the collector, never here. Every first chain is
          // re-pointed before the next block reads it.
          std::swap(ctx.harmony_map, c.map);
          if (ctx.mixer) {
            for (TrackStrip& s : ctx.mixer->rows) {
              if (!s.chains.empty() && s.chains.front()) link_harmony_map_rt(ctx, *s.chains.front());
            }
          }
          return true;
        } else {
          return false;
        }
      },
      command.payload);
}

void walk_analysis_taps_rt(RenderContext& ctx) noexcept {
  if (!ctx.mixer) return;
  for (TrackStrip& s : ctx.mixer->rows) {
    FxChain* first = s.chains.empty() ? nullptr : s.chains.front().get();
    const bool pedal_taps = first != nullptr && (first->pedal_taps[0].tap || first->pedal_taps[1].tap);
    if (!s.bass_tap && !s.harm_tap && !pedal_taps) continue;
    const FxChain* chain = first_ready_chain(s);
    if (s.bass_tap && s.bass_tap->enabled.load(std::memory_order_relaxed) != 0) {
      fill_analysis_tap_rt(*s.bass_tap, [&](std::span<float> values) {
        std::fill(values.begin(), values.end(), 0.0F);
        if (chain && chain->bass_on) dsp::bass_tap_values(chain->bass, values);
      });
    }
    if (s.harm_tap && s.harm_tap->enabled.load(std::memory_order_relaxed) != 0) {
      fill_analysis_tap_rt(*s.harm_tap, [&](std::span<float> values) {
        std::fill(values.begin(), values.end(), 0.0F);
        if (chain && chain->harm_on) dsp::harm_telemetry(chain->harm, values);
      });
    }
    if (!pedal_taps) continue;
    for (FxChain::PedalTapSlot& slot : first->pedal_taps) {
      if (!slot.tap || slot.tap->enabled.load(std::memory_order_relaxed) == 0) continue;
      fill_analysis_tap_rt(*slot.tap, [&](std::span<float> values) {
        std::fill(values.begin(), values.end(), 0.0F);
        const dsp::Harmonizer* h = chain != nullptr ? tapped_pedal(*chain, slot) : nullptr;
        if (h != nullptr) dsp::harm_telemetry(*h, values);
      });
    }
  }
}

}  // namespace kv::audio
