#include "audio/engine/guitar_commands.hpp"

#include "audio/engine/render_context.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

bool apply_guitar_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  auto* ir = std::get_if<AudioCommand::SetGuitarIr>(&command.payload);
  if (ir == nullptr) return false;
  if (!ctx.mixer || !ir->ir) return true;
  const std::size_t row = row_of(*ctx.mixer, ir->track_id);
  if (row >= ctx.mixer->rows.size()) return true;
  auto& chains = ctx.mixer->rows[row].chains;
  if (chains.empty() || !chains.front()) return true;
  dsp::install_cab_ir_rt(chains.front()->guitar, ir->ir->pair, ir->rig);
  return true;
}

}  // namespace kv::audio
