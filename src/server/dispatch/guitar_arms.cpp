// The guitar kind's objects that the audio thread cannot build: a cabinet
// impulse-response pair (SET_GUITAR_IR), brought to the engine rate and
// partitioned here, an amplifier model (SET_GUITAR_NAM), read here, and a
// pedal board (SET_GUITAR_BOARD), built and configured here; each handed
// over in one engine command.
#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/owned.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/fxchain/guitar_board.hpp"
#include "audio/mixer/clips/buffer_conversions.hpp"
#include "core/session/session_state.hpp"
#include "core/log/log.hpp"
#include "dsp/amp/nam_reader.hpp"
#include "server/dispatch/arms.hpp"
#include "server/wire/sound_param_commands.hpp"

namespace kv::server {
namespace {

float engine_rate(const AppState& app) {
    std::uint32_t sr = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        sr = app.engine_state->state.sample_rate;
    }
    return sr >= 8000 ? static_cast<float>(sr) : 48000.0F;
}

// One side at the engine rate. Only the first samples a cabinet uses are
// computed: a tiny "sr" would otherwise ask for billions of samples. A
// sample that is not a finite number becomes 0, so it cannot poison the
// convolver's history.
std::vector<float> cabinet_side(const std::vector<float>& pcm, std::uint32_t sr, float rate) {
    std::vector<float> out;
    if (pcm.empty()) return out;
    if (sr == 0 || static_cast<float>(sr) == rate) {
        out.assign(pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), dsp::kCabIrMaxSamples)));
    } else {
        const std::size_t length = audio::converted_length(pcm.size(), sr, rate);
        std::vector<float> finite(pcm);
        for (float& v : finite) v = std::isfinite(v) ? v : 0.0F;
        out = audio::resample_sinc_prefix(finite, length, dsp::kCabIrMaxSamples);
    }
    for (float& v : out) v = std::isfinite(v) ? v : 0.0F;
    return out;
}

void arm_set_guitar_ir(const AppState& app, action::SetGuitarIr& cmd) {
    const float rate = engine_rate(app);
    const std::vector<float> left = cabinet_side(cmd.ir_pcm, cmd.sr, rate);
    const std::vector<float> right = left.empty() ? std::vector<float>{} : cabinet_side(cmd.ir_pcm_r, cmd.sr, rate);
    auto ir = audio::make_owned<audio::CabinetIr>();
    // An empty left list sends two empty sides: the cabinet returns to its
    // fixed filter.
    if (!left.empty()) {
        auto pair = dsp::load_cab_ir(left, right.empty() ? std::span<const float>(left) : std::span<const float>(right));
        if (!pair) {
            core::logger(core::LogTarget::ServerRoutes).warn("SET_GUITAR_IR: {}", pair.error().message);
            return;
        }
        ir->pair = std::move(*pair);
    }
    send_command(app, audio::AudioCommand::SetGuitarIr{cmd.track_id, std::move(ir), cmd.rig});
}

// A model file is read here, off the audio thread, and its resampling
// bridge is set for the engine rate before it travels: building the bridge's
// tables is too much work for the first audio block after an install. A
// text that is blank, or does not read as a model, sends no model, which
// returns the slot to the built-in amplifier.
void arm_set_guitar_nam(const AppState& app, action::SetGuitarNam& cmd) {
    auto record = audio::make_owned<audio::AmpModel>();
    const bool blank = cmd.nam_json.find_first_not_of(" \t\n\r") == std::string::npos;
    if (!blank) {
        record->model = dsp::read_nam_model(cmd.nam_json);
        if (record->model) dsp::nam_set_host_rate(*record->model, engine_rate(app));
    }
    send_command(app, audio::AudioCommand::SetGuitarNam{cmd.track_id, std::move(record), cmd.rig != 0});
}

// Whole board when the structure (layout and neutrality) differs from the
// one the audio thread last accepted for the track, else parameters only.
// The structure is stored only once the whole-board command was accepted:
// a refused board must be sent whole again by the next command.
void arm_set_guitar_board(const AppState& app, action::SetGuitarBoard& cmd) {
    audio::GuitarBoard board = audio::build_guitar_board(cmd.board);
    {
        std::lock_guard lock(app.harm_pedal_index->mutex);
        app.harm_pedal_index->value[cmd.track_id] = board.uids;
    }
    const float rate = engine_rate(app);
    const GuitarBoardStructure structure{board.layout, audio::guitar_board_neutral(board)};
    std::lock_guard lock(app.guitar_board_kinds->mutex);
    auto& stored = app.guitar_board_kinds->value;
    const auto it = stored.find(cmd.track_id);
    if (it != stored.end() && it->second == structure) {
        auto update = audio::make_owned<audio::PedalBoardUpdate>();
        update->params = board.params;
        update->tables = dsp::prebuild_circuit_tables(board.layout, board.params);
        send_command(app, audio::AudioCommand::SetGuitarBoardUpdate{cmd.track_id, std::move(update)});
        return;
    }
    audio::Owned<audio::PedalBoard> runtime;
    if (!structure.neutral) {
        runtime = audio::make_owned<audio::PedalBoard>(dsp::build_pedalboard(board.layout, rate));
        dsp::set_pedal_params(runtime->board, board.params);
    }
    auto sent = audio::try_send_cmd(*app.commands,
                                    audio::AudioCommand::SetGuitarBoardReplace{cmd.track_id, std::move(runtime)});
    if (!sent) {
        stored.erase(cmd.track_id);
        core::logger(core::LogTarget::ServerRoutes)
            .warn("track {}: pedal board dropped (command queue full) — sent whole on the next board", cmd.track_id);
        return;
    }
    stored[cmd.track_id] = structure;
}

}  // namespace

bool run_guitar_arm(EngineAction& action, const ArmContext& ctx) {
    switch (action.kind) {
        case EngineActionKind::SetGuitarIr:
            return with_record<action::SetGuitarIr>(action, [&](auto& c) { arm_set_guitar_ir(ctx.app, c); });
        case EngineActionKind::SetGuitarNam:
            return with_record<action::SetGuitarNam>(action, [&](auto& c) { arm_set_guitar_nam(ctx.app, c); });
        case EngineActionKind::SetGuitarBoard:
            return with_record<action::SetGuitarBoard>(action, [&](auto& c) { arm_set_guitar_board(ctx.app, c); });
        default: return false;
    }
}

}  // namespace kv::server
