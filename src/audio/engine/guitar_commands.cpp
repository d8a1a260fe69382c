#include "audio/engine/guitar_commands.hpp"

#include "audio/engine/chain_commands.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/mixer/mixer_topology.hpp"

#include <string>

namespace kv::audio {

bool apply_guitar_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  if (auto* replace = std::get_if<AudioCommand::SetGuitarBoardReplace>(&command.payload)) {
    // No board in the command removes the track's board; the board it
    // replaces goes back into the command for retirement either way.
    if (FxChain* chain = track_chain_rt(ctx, replace->track_id)) std::swap(chain->pedal_board, replace->board);
    return true;
  }
  if (auto* update = std::get_if<AudioCommand::SetGuitarBoardUpdate>(&command.payload)) {
    if (!update->update) return true;
    FxChain* chain = track_chain_rt(ctx, update->track_id);
    if (chain != nullptr && chain->pedal_board) dsp::set_pedal_params(chain->pedal_board->board, update->update->params, update->update->tables, false);
    return true;
  }
  if (auto* ir = std::get_if<AudioCommand::SetGuitarIr>(&command.payload)) {
    if (!ir->ir) return true;
    if (FxChain* chain = track_chain_rt(ctx, ir->track_id)) dsp::install_cab_ir_rt(chain->guitar, ir->ir->pair, ir->rig);
    return true;
  }
  auto* nam = std::get_if<AudioCommand::SetGuitarNam>(&command.payload);
  if (nam == nullptr) return false;
  // Without a record there is nowhere to hand the old model back to.
  if (!nam->model) return true;
  FxChain* chain = track_chain_rt(ctx, nam->track_id);
  if (chain == nullptr) return true;
  dsp::install_nam_model_rt(chain->guitar, nam->model->model, nam->rig ? 1 : 0);
  // The model's rate conversion joins the track's delay compensation.
  refresh_fx_chain_latency(*chain);
  ctx.latency_dirty = true;
  return true;
}

}  // namespace kv::audio
