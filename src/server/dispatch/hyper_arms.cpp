// HYPER_NOTE_ON, HYPER_NOTE_OFF, SET_HYPER_PARAM, SET_HYPER_EXPRESSION,
// SET_HYPER_DOC, SET_HYPER_SAMPLE and the four breath-play commands
// (SET_HYPER_WIND_PARAM, HYPER_WIND_CC, HYPER_WIND_BEND,
// HYPER_WIND_AFTERTOUCH): the synth engine's commands. The two documents
// build a whole engine here, off the audio thread, at the state's rate and
// block size; the rest forward their values. None changes the session or
// answers with an event.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/inline_str64.hpp"
#include "core/log/log.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/engine_install_order.hpp"
#include "server/wire/drum_synth_commands.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::server {
namespace {

using K = EngineActionKind;

spdlog::logger& hyper_log() { return core::logger(core::LogTarget::ServerRoutes); }

// An absent id becomes a value-initialized record, while a present one carries 1 in its first
// field, so an empty string that was sent stays distinct from no id at all.
audio::OptInlineStr64 opt_id(const std::optional<std::string>& id) {
    if (!id) return {};
    return {1, audio::inline_str64(*id)};
}

// The rate and block size copied out of the session, so that an engine can be built after the
// session lock is released.
struct BuildShape {
    float sample_rate = 48000.0F;
    std::uint64_t max_block = 0;
};

// Reads both values under one lock, so they belong to the same session state, and lets go before
// the caller starts building.
BuildShape build_shape(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    const auto& s = app.engine_state->state;
    BuildShape b;
    // A stored rate below 8000 counts as unset: 0 or 7999 gives 48000, while 44100 stays 44100.
    b.sample_rate = s.sample_rate < 8000 ? 48000.0F : static_cast<float>(s.sample_rate);
    b.max_block = s.buffer_size;
    return b;
}

// Last step of both document commands: logs what the builder complained about, then passes the
// finished engine on. Warnings do not stop the install.
void send_engine(const ArmContext& ctx, const std::string& track_id, synth::HyperBuild build) {
    for (const std::string& line : build.warnings) hyper_log().warn("{}", line);
    // release() empties build.engine, so the command is the engine's only owner from here on. The
    // deleter travels with the pointer, and whoever drops the command or the engine frees it
    // through that.
    audio::Owned<audio::HyperEngine> owned(build.engine.release(),
                                           audio::OwnedDeleter<audio::HyperEngine>{
                                               [](audio::HyperEngine* p) noexcept { delete p; }});
    send_engine_install(ctx.app, audio::AudioCommand::InstallHyperEngine{std::move(owned), audio::inline_str64(track_id)});
}

// The asset's samples as one channel: each complete frame averaged.
std::vector<float> mono_of(const audio::DecodedAudio& a) {
    // A channel count of 0 is treated as 1, which keeps the division below defined.
    const std::size_t ch = std::max<std::size_t>(a.channels, 1);
    if (ch == 1) return a.samples;
    // Integer division drops an incomplete last frame: 7 stereo samples give 3 frames and the
    // seventh is ignored.
    const std::size_t frames = a.samples.size() / ch;
    std::vector<float> out(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float s = 0.0F;
        for (std::size_t c = 0; c < ch; ++c) s += a.samples[f * ch + c];
        // Dividing by the channel count keeps the level within that of the input: 0.5 and -0.1
        // become 0.2, and two channels at 1.0 stay at 1.0.
        out[f] = s / static_cast<float>(ch);
    }
    return out;
}

}  // namespace

// Kinds outside this group return false with the action untouched; for the others the result is
// that of with_record.
bool run_hyper_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        // Notes take send_track_note, the path live MIDI notes also use, while the controller
        // values below take send_command. A note's start and end must share that path, since a
        // dropped start takes its release with it.
        case K::HyperNoteOn:
            return with_record<action::HyperNoteOn>(action, [&](auto& c) {
                send_track_note(app, audio::AudioCommand::HyperNoteOn{opt_id(c.track_id), c.note, c.velocity});
            });
        case K::HyperNoteOff:
            return with_record<action::HyperNoteOff>(action, [&](auto& c) {
                send_track_note(app, audio::AudioCommand::HyperNoteOff{opt_id(c.track_id), c.note});
            });
        // The command's fields are filled by position, here value, track, then parameter id, so
        // reordering them in the command type changes what is sent.
        case K::SetHyperParam:
            return with_record<action::SetHyperParam>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::HyperControlParam{c.value, opt_id(c.track_id), c.id});
            });
        case K::SetHyperExpression:
            return with_record<action::SetHyperExpression>(action, [&](auto& c) {
                send_command(app,
                             audio::AudioCommand::HyperControlExpression{c.slide, c.pressure, c.bend, opt_id(c.track_id)});
            });
        case K::SetHyperWindParam:
            return with_record<action::SetHyperWindParam>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::HyperControlWindParam{c.value, opt_id(c.track_id), c.id});
            });
        case K::HyperWindCc:
            return with_record<action::HyperWindCc>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::HyperControlWindCc{opt_id(c.track_id), c.cc, c.value});
            });
        case K::HyperWindBend:
            return with_record<action::HyperWindBend>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::HyperControlWindBend{opt_id(c.track_id), c.msb, c.lsb});
            });
        case K::HyperWindAftertouch:
            return with_record<action::HyperWindAftertouch>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::HyperControlWindAftertouch{opt_id(c.track_id), c.value});
            });
        case K::SetHyperDoc:
            return with_record<action::SetHyperDoc>(action, [&](auto& c) {
                // A document without params installs a null engine for the track. It needs no rate
                // or block size, so it returns before the session lock is taken and before the
                // empty params would be dereferenced.
                if (!c.params) {
                    send_engine_install(app, audio::AudioCommand::InstallHyperEngine{nullptr, audio::inline_str64(c.track_id)});
                    return;
                }
                const BuildShape shape = build_shape(app);
                send_engine(ctx, c.track_id,
                            synth::new_hyper_engine(c.track_id, shape.sample_rate, shape.max_block, *c.params));
            });
        case K::SetHyperSample:
            return with_record<action::SetHyperSample>(action, [&](auto& c) {
                // Stays empty without a hash, without an asset table, when the asset is not found,
                // or when it holds no complete frame. The engine is built and installed in each of
                // these cases.
                std::vector<float> samples;
                if (c.hash) {
                    audio::SharedDecodedAudio asset;
                    if (app.assets) asset = find_or_load_asset(*app.assets, *c.hash, load_engine_asset);
                    if (asset) samples = mono_of(*asset);
                    // Inside the hash branch, so a command that names no sample passes without a
                    // warning.
                    if (samples.empty())
                        hyper_log().warn("SET_HYPER_SAMPLE: unknown asset {}", *c.hash);
                }
                const BuildShape shape = build_shape(app);
                // Slots above 5 are folded onto 5: slot 9 becomes 5, slot 3 stays 3. Unlike the
                // document command, params goes to the builder without a check for presence.
                send_engine(ctx, c.track_id,
                            synth::new_hyper_engine_with_sample(c.track_id, shape.sample_rate, shape.max_block,
                                                                c.params, std::min<std::uint64_t>(c.slot, 5), samples));
            });
        default: return false;
    }
}

}  // namespace kv::server
