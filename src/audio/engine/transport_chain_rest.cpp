#include "audio/engine/transport_chain_rest.hpp"

#include <chrono>

#include "audio/engine/render_context.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

namespace {

// Calls `f(chain, record)` for the master chain, with the master's record,
// and for every chain of every strip, with null (a strip's chain plays its
// own record).
template <class F>
void for_each_engine_chain_rt(RenderContext& ctx, F&& f) noexcept {
  if (ctx.master_chain) f(*ctx.master_chain, static_cast<const core::FxParams*>(ctx.master_fx_params.get()));
  if (!ctx.mixer) return;
  for (TrackStrip& s : ctx.mixer->rows) {
    for (Owned<FxChain>& chain : s.chains) {
      if (chain) f(*chain, static_cast<const core::FxParams*>(nullptr));
    }
  }
}

}  // namespace

bool continue_chain_rest_rt(RenderContext& ctx, std::uint32_t budget) noexcept {
  if (!ctx.chain_rest_owed) return true;
  const auto until = std::chrono::steady_clock::now() + kChainRestBlockTime;
  bool out_of_time = false;
  bool done = true;
  for_each_engine_chain_rt(ctx, [&](FxChain& chain, const core::FxParams* params) {
    done = settle_owed_fx_chain_until_rt(chain, params, budget, until, out_of_time) && done;
  });
  ctx.chain_rest_owed = !done;
  return done;
}

// Every chain that ran owes its rest, and its strip is silent until a
// block's share pays it; the render waits for all of it before its first
// frame. Every chain is held until then as well, and so is a chain mounted
// meanwhile (mount_chain_rest_rt), so the first frame's rest has only the
// settings to take, however many chains there are.
void owe_chain_rests_rt(RenderContext& ctx) noexcept {
  for_each_engine_chain_rt(ctx, [](FxChain& chain, const core::FxParams*) { owe_fx_chain_rest_rt(chain); });
  ctx.chain_rest_owed = true;
  ctx.chains_held_for_render = true;
}

void rest_chains_for_render_rt(RenderContext& ctx) noexcept {
  bool owed = false;
  for_each_engine_chain_rt(ctx, [&](FxChain& chain, const core::FxParams* params) {
    // A chain that ran since its rest has lines and states to clear: that
    // goes by the blocks' bounded share (this block's first), its strip
    // silent until then, and so does what is left of a stop's tail clear.
    // One held since the set-up only takes its settings.
    if (chain.rest_owed || chain.ran_any_since_rest) {
      chain.rest_owed = true;
      owed = true;
    } else {
      rest_fx_chain_rt(chain, params);
    }
    if (chain.tails_owed) owed = true;
    release_fx_chain_hold_rt(chain);
  });
  if (owed) ctx.chain_rest_owed = true;
  ctx.chains_held_for_render = false;
}

void release_chain_holds_rt(RenderContext& ctx) noexcept {
  for_each_engine_chain_rt(ctx, [](FxChain& chain, const core::FxParams*) { release_fx_chain_hold_rt(chain); });
  ctx.chains_held_for_render = false;
}

void clear_chain_tails_at_stop_rt(RenderContext& ctx) noexcept {
  for_each_engine_chain_rt(ctx, [](FxChain& chain, const core::FxParams*) {
    owe_fx_chain_tail_clear_rt(chain);
    release_fx_chain_hold_rt(chain);
  });
  ctx.chain_rest_owed = true;
  ctx.chains_held_for_render = false;
}

void mount_chain_rest_rt(RenderContext& ctx, FxChain& chain) noexcept {
  if (ctx.chains_held_for_render) chain.held_for_render = true;
  if (chain.rest_owed || chain.tails_owed) ctx.chain_rest_owed = true;
}

}  // namespace kv::audio
