#include "audio/engine/chain_commands.hpp"

#include <type_traits>
#include <utility>

#include "audio/engine/render_context.hpp"
#include "audio/engine/tap_commands.hpp"
#include "audio/engine/transport_chain_rest.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/mixer/automation/lane_fx_params.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

namespace {

constexpr std::size_t kRetiredChain = 2;

void retire_chain_rt(RenderContext& ctx, Owned<FxChain>& chain) noexcept {
  if (chain) retire_or_drop_rt(ctx, RetiredObject(std::in_place_index<kRetiredChain>, std::move(chain)));
}

void retire_chains_rt(RenderContext& ctx, TrackStrip& strip) noexcept {
  for (Owned<FxChain>& c : strip.chains) retire_chain_rt(ctx, c);
  strip.chains.clear();  // only empty owners remain: nothing is freed
  if (strip.layout) strip.layout->resolve_pending = true;
}

// The strip gets `chain` as its only chain.
void mount_on_strip_rt(RenderContext& ctx, TrackStrip& strip, Owned<FxChain>& chain) noexcept {
  // The track's phase analyser stays with the track when its chain is
  // replaced.
  if (chain && !chain->phase_tap && !strip.chains.empty() && strip.chains.front()) {
    std::swap(chain->phase_tap, strip.chains.front()->phase_tap);
  }
  // So does its pedal board: the dispatcher sends a board only when its
  // layout changes, so a board left behind here would not come back.
  if (chain && !chain->pedal_board && !strip.chains.empty() && strip.chains.front()) {
    FxChain& old = *strip.chains.front();
    std::swap(chain->pedal_board, old.pedal_board);
    // What the board played since its rest comes along: the next rest of
    // the new chain clears it as the old chain's would have.
    constexpr auto kGuitar = static_cast<std::size_t>(core::FxKind::guitar);
    if (chain->pedal_board && old.ran_since_rest[kGuitar] != 0) {
      chain->ran_since_rest[kGuitar] = 1;
      chain->ran_any_since_rest = true;
    }
  }
  // And the taps on its harmonizer pedals, which the dispatcher mounts once.
  if (chain && !chain->pedal_taps[0].tap && !chain->pedal_taps[1].tap && !strip.chains.empty() &&
      strip.chains.front()) {
    std::swap(chain->pedal_taps, strip.chains.front()->pedal_taps);
  }
  // So do the keys its harmonizer follows: they are held until released.
  if (chain && chain->harm.held_midi.count == 0 && !strip.chains.empty() && strip.chains.front()) {
    chain->harm.held_midi = strip.chains.front()->harm.held_midi;
  }
  retire_chains_rt(ctx, strip);
  if (chain) link_harmony_map_rt(ctx, *chain);
  // Held with the others while a render waits for its first frame; a
  // chain still owing a render's rest is paid by the blocks to come.
  if (chain) mount_chain_rest_rt(ctx, *chain);
  strip.chains.push_back(std::move(chain));  // capacity reserved by the topology builder
  ctx.latency_dirty = true;
}

void remove_pending_rt(PendingChainMounts& p, std::size_t i) noexcept {
  for (std::size_t k = i; k + 1 < p.count; ++k) p.entries[k] = std::move(p.entries[k + 1]);
  --p.count;
}

void park_rt(RenderContext& ctx, std::string& track_id, Owned<FxChain>& chain) noexcept {
  PendingChainMounts& p = ctx.pending_chain_mounts;
  for (std::size_t i = 0; i < p.count; ++i) {
    if (p.entries[i].track_id == track_id) {
      std::swap(p.entries[i].chain, chain);  // the previous chain goes back for retirement
      return;
    }
  }
  if (p.count == kPendingChainMounts) {  // the oldest mount is given up
    retire_chain_rt(ctx, p.entries[0].chain);
    retire_string_rt(ctx, std::move(p.entries[0].track_id));
    remove_pending_rt(p, 0);
  }
  p.entries[p.count].track_id = std::move(track_id);
  p.entries[p.count].chain = std::move(chain);
  ++p.count;
}

// A record sets the chain's parameters: a lane's only those its lanes
// drive, since the others may have been changed by a command handled after
// it was copied; any other record (or one for a chain without a record yet)
// the whole chain. A lane's record leaves the parameters in place, so the
// command keeps it, to be retired.
void set_chain_params_rt(FxChain& chain, AudioCommand::SetTrackFxParams& c) noexcept {
  if (c.lane_params.none() || !chain.params) {
    install_fx_params_in_chain(chain, c.params);
    return;
  }
  const bool macro = copy_lane_params(*chain.params, *c.params, c.lane_params);
  refresh_fx_chain_latency(chain);
  if (macro) sync_qr_engine(chain, true);
}

// A record or removal for a track whose chain is still parked (a new
// stream's first mixer has not arrived) goes to that chain, so the chain
// mounted later plays the track's latest settings.
void apply_to_parked_rt(RenderContext& ctx, AudioCommand::SetTrackFxParams& c) noexcept {
  PendingChainMounts& p = ctx.pending_chain_mounts;
  for (std::size_t i = 0; i < p.count; ++i) {
    if (p.entries[i].track_id != c.track_id || !p.entries[i].chain) continue;
    if (!c.params) {
      retire_chain_rt(ctx, p.entries[i].chain);
      retire_string_rt(ctx, std::move(p.entries[i].track_id));
      remove_pending_rt(p, i);
      return;
    }
    FxChain& chain = *p.entries[i].chain;
    set_chain_params_rt(chain, c);
    if (c.eq_kernel) (void)install_eq_kernel_rt(chain, *c.eq_kernel);
    if (c.snap && chain.params) snap_fx_chain_levels_rt(chain, *chain.params);
    return;
  }
}

}  // namespace

FxChain* parked_chain_rt(PendingChainMounts& p, std::string_view track_id) noexcept {
  for (std::size_t i = 0; i < p.count; ++i) {
    if (p.entries[i].track_id == track_id) return p.entries[i].chain.get();
  }
  return nullptr;
}

FxChain* track_chain_rt(RenderContext& ctx, std::string_view track_id) noexcept {
  const std::size_t row = ctx.mixer ? row_of(*ctx.mixer, track_id) : kNoRow;
  if (row == kNoRow) return parked_chain_rt(ctx.pending_chain_mounts, track_id);
  if (row >= ctx.mixer->rows.size()) return nullptr;
  auto& chains = ctx.mixer->rows[row].chains;
  if (chains.empty() || !chains.front()) return nullptr;
  return chains.front().get();
}

bool apply_chain_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::MountFxChain>) {
          const std::size_t row = ctx.mixer ? row_of(*ctx.mixer, c.track_id) : kNoRow;
          if (row != kNoRow && row < ctx.mixer->rows.size()) {
            if (ctx.mixer->rows[row].chains.capacity() > 0) mount_on_strip_rt(ctx, ctx.mixer->rows[row], c.chain);
          } else if (row != kNoRow) {
            ctx.latency_dirty = true;  // the chain stays in the command and is retired
          } else {
            park_rt(ctx, c.track_id, c.chain);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetTrackFxParams>) {
          const std::size_t row = ctx.mixer ? row_of(*ctx.mixer, c.track_id) : kNoRow;
          if (row == kNoRow) {
            apply_to_parked_rt(ctx, c);
            return true;
          }
          if (row >= ctx.mixer->rows.size()) return true;
          TrackStrip& strip = ctx.mixer->rows[row];
          if (!c.params) {
            retire_chains_rt(ctx, strip);
          } else if (strip.chains.empty() || !strip.chains.front()) {
            ++ctx.pending.rt_refused;  // a record for a strip without a chain
          } else {
            // The previous record is handed back in the command and retired with it.
            FxChain& chain = *strip.chains.front();
            set_chain_params_rt(chain, c);
            if (c.eq_kernel) (void)install_eq_kernel_rt(chain, *c.eq_kernel);
            if (c.snap && chain.params) snap_fx_chain_levels_rt(chain, *chain.params);
            if (strip.layout) strip.layout->resolve_pending = true;
          }
          ctx.latency_dirty = true;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetTrackQrhythm>) {
          // Without the track's chain the new engine stays in the command
          // and is retired with it.
          const std::size_t row = ctx.mixer ? row_of(*ctx.mixer, c.track_id) : kNoRow;
          FxChain* target = row == kNoRow ? parked_chain_rt(ctx.pending_chain_mounts, c.track_id) : nullptr;
          if (row != kNoRow && row < ctx.mixer->rows.size()) {
            TrackStrip& strip = ctx.mixer->rows[row];
            if (!strip.chains.empty()) target = strip.chains.front().get();
          }
          if (target == nullptr) return true;
          FxChain& chain = *target;
          // The previous engine goes back into the command for retirement.
          std::swap(chain.qr_engine, c.engine);
          sync_qr_engine(chain, false);
          return true;
        } else {
          return false;
        }
      },
      command.payload);
}

void apply_pending_chain_mounts_rt(RenderContext& ctx) noexcept {
  if (!ctx.mixer) return;
  PendingChainMounts& p = ctx.pending_chain_mounts;
  for (std::size_t i = p.count; i-- > 0;) {
    const std::size_t row = row_of(*ctx.mixer, p.entries[i].track_id);
    if (row == kNoRow || row >= ctx.mixer->rows.size()) continue;
    mount_on_strip_rt(ctx, ctx.mixer->rows[row], p.entries[i].chain);
    retire_string_rt(ctx, std::move(p.entries[i].track_id));
    remove_pending_rt(p, i);
  }
}

}  // namespace kv::audio
