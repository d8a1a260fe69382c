// The guitar kind's objects that the audio thread cannot build: a cabinet
// impulse-response pair (SET_GUITAR_IR), brought to the engine rate and
// partitioned here, an amplifier model (SET_GUITAR_NAM), read here, and a
// pedal board (SET_GUITAR_BOARD), built and configured here; each handed
// over in one engine command. The cabinet and model that were sent are
// kept, so a chain mounted anew gets them back; the board moves with the
// track's chain on the audio thread.
#include "server/dispatch/guitar_objects.hpp"
#include "server/dispatch/tap_arms.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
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

// The command that loads a cabinet response pair at `rate`; nothing when
// the pair cannot be built (logged). No source, or an empty left list,
// clears the cabinet.
std::optional<audio::AudioCommand> cabinet_command(const std::string& track_id, const core::GuitarCabinetSource* src,
                                                   std::uint8_t rig, float rate) {
    auto ir = audio::make_owned<audio::CabinetIr>();
    const std::vector<float> left = src ? cabinet_side(src->left, src->sr, rate) : std::vector<float>{};
    // An empty left list sends two empty sides: the cabinet returns to its
    // fixed filter.
    if (!left.empty()) {
        const std::vector<float> right = cabinet_side(src->right, src->sr, rate);
        auto pair = dsp::load_cab_ir(left, right.empty() ? std::span<const float>(left) : std::span<const float>(right));
        if (!pair) {
            core::logger(core::LogTarget::ServerRoutes).warn("SET_GUITAR_IR: {}", pair.error().message);
            return std::nullopt;
        }
        ir->pair = std::move(*pair);
    }
    return audio::AudioCommand{audio::AudioCommand::SetGuitarIr{track_id, std::move(ir), rig}};
}

// A model file is read here, off the audio thread, and its resampling
// bridge is set for the engine rate before it travels: building the bridge's
// tables is too much work for the first audio block after an install. A
// text that is blank, or does not read as a model, sends no model, which
// returns the slot to the built-in amplifier.
audio::AudioCommand model_command(const std::string& track_id, const std::string& text, bool rig, float rate) {
    auto record = audio::make_owned<audio::AmpModel>();
    const bool blank = text.find_first_not_of(" \t\n\r") == std::string::npos;
    if (!blank) {
        record->model = dsp::read_nam_model(text);
        if (record->model) dsp::nam_set_host_rate(*record->model, rate);
    }
    return audio::AudioCommand{audio::AudioCommand::SetGuitarNam{track_id, std::move(record), rig}};
}

// Keeps what was sent for an existing track (a track id no track has would
// only hold memory) and sends the command, both under the session lock, so
// a chain mounted meanwhile either sees this version or gets the command
// after its mount.
template <class Keep>
void keep_and_send(const AppState& app, const std::string& track_id, Keep keep, audio::AudioCommand command) {
    std::lock_guard lock(app.engine_state->mutex);
    core::EngineState& state = app.engine_state->state;
    if (core::find_track(state, track_id) != nullptr) {
        core::GuitarSources& sources = state.guitar_sources[track_id];
        keep(sources);
        ++sources.version;
    }
    (void)audio::try_send_cmd(*app.commands, std::move(command));
}

void arm_set_guitar_ir(const AppState& app, action::SetGuitarIr& cmd) {
    std::shared_ptr<const core::GuitarCabinetSource> src;
    if (!cmd.ir_pcm.empty()) {
        src = std::make_shared<const core::GuitarCabinetSource>(
            core::GuitarCabinetSource{std::move(cmd.ir_pcm), std::move(cmd.ir_pcm_r), cmd.sr});
    }
    std::optional<audio::AudioCommand> command = cabinet_command(cmd.track_id, src.get(), cmd.rig, engine_rate(app));
    if (!command) return;
    const std::size_t rig = cmd.rig != 0 ? 1 : 0;
    keep_and_send(app, cmd.track_id, [&](core::GuitarSources& s) { s.cabinet[rig] = std::move(src); },
                  std::move(*command));
}

void arm_set_guitar_nam(const AppState& app, action::SetGuitarNam& cmd) {
    audio::AudioCommand command = model_command(cmd.track_id, cmd.nam_json, cmd.rig != 0, engine_rate(app));
    // Only a text that gave a model is kept: without one the slot is empty,
    // as a fresh chain's is.
    const auto* nam = std::get_if<audio::AudioCommand::SetGuitarNam>(&command.payload);
    std::shared_ptr<const std::string> text;
    if (nam->model && nam->model->model) text = std::make_shared<const std::string>(std::move(cmd.nam_json));
    const std::size_t rig = cmd.rig != 0 ? 1 : 0;
    keep_and_send(app, cmd.track_id, [&](core::GuitarSources& s) { s.model_text[rig] = std::move(text); },
                  std::move(command));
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
    // Taps on harmonizer pedals follow their pedals to their new places.
    reanchor_pedal_taps(app, cmd.track_id);
    const float rate = engine_rate(app);
    const GuitarBoardStructure structure{board.layout, audio::guitar_board_neutral(board)};
    // Kept and sent under the session lock, as cabinets and models are: a
    // chain mounted meanwhile either gets this board after its mount or
    // takes it from the record.
    std::lock_guard session_lock(app.engine_state->mutex);
    core::EngineState& state = app.engine_state->state;
    if (core::find_track(state, cmd.track_id) != nullptr) {
        core::GuitarSources& sources = state.guitar_sources[cmd.track_id];
        sources.board = std::make_shared<const core::GuitarBoardPatch>(cmd.board);
        ++sources.version;
    }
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

// The whole-board command for a kept board at `rate`; a neutral board
// sends none (a fresh chain has no board).
std::optional<audio::AudioCommand> board_command(const std::string& track_id, const core::GuitarBoardPatch& patch,
                                                 float rate) {
    audio::GuitarBoard board = audio::build_guitar_board(patch);
    if (audio::guitar_board_neutral(board)) return std::nullopt;
    auto runtime = audio::make_owned<audio::PedalBoard>(dsp::build_pedalboard(board.layout, rate));
    dsp::set_pedal_params(runtime->board, board.params);
    return audio::AudioCommand{audio::AudioCommand::SetGuitarBoardReplace{track_id, std::move(runtime)}};
}

}  // namespace

void resend_guitar_objects(core::SessionState& session, const audio::AudioCommandSenders& commands,
                           const std::string& track_id, float rate) {
    core::GuitarSources kept;
    {
        std::lock_guard lock(session.mutex);
        const auto it = session.state.guitar_sources.find(track_id);
        if (it == session.state.guitar_sources.end()) return;
        kept = it->second;
    }
    std::vector<audio::AudioCommand> out;
    for (std::uint8_t rig = 0; rig < 2; ++rig) {
        if (kept.cabinet[rig]) {
            if (auto c = cabinet_command(track_id, kept.cabinet[rig].get(), rig, rate)) out.push_back(std::move(*c));
        }
        if (kept.model_text[rig]) out.push_back(model_command(track_id, *kept.model_text[rig], rig != 0, rate));
    }
    if (kept.board) {
        if (auto c = board_command(track_id, *kept.board, rate)) out.push_back(std::move(*c));
    }
    if (out.empty()) return;
    std::lock_guard lock(session.mutex);
    const auto it = session.state.guitar_sources.find(track_id);
    if (it == session.state.guitar_sources.end() || it->second.version != kept.version) return;
    for (audio::AudioCommand& c : out) (void)audio::try_send_cmd(commands, std::move(c));
}

void send_guitar_objects_locked(const core::EngineState& state, const audio::AudioCommandSenders& commands,
                                const std::string& track_id, float rate) {
    const auto it = state.guitar_sources.find(track_id);
    if (it == state.guitar_sources.end()) return;
    const core::GuitarSources& kept = it->second;
    for (std::uint8_t rig = 0; rig < 2; ++rig) {
        if (kept.cabinet[rig]) {
            if (auto c = cabinet_command(track_id, kept.cabinet[rig].get(), rig, rate)) {
                (void)audio::try_send_cmd(commands, std::move(*c));
            }
        }
        if (kept.model_text[rig]) (void)audio::try_send_cmd(commands, model_command(track_id, *kept.model_text[rig], rig != 0, rate));
    }
    if (kept.board) {
        if (auto c = board_command(track_id, *kept.board, rate)) (void)audio::try_send_cmd(commands, std::move(*c));
    }
}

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
