// KICK_TRIGGER, SET_KICK_PARAM, DRUM_TRIGGER, SET_DRUM_PARAMS,
// SET_DRUM_CHOKE_GROUP, SET_DRUM_SAMPLE and SET_DRUM_SCHEDULE: engine commands for the kick
// voice and the drum kit. Only SET_KICK_PARAM changes the session (the kick
// record, sent whole after every change); no drum command answers with an
// event. The triggers take no lock.
#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/inline_str64.hpp"
#include "audio/instruments/kick_voice.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/drum_schedule.hpp"
#include "server/jobs/sampler_mounts.hpp"
#include "server/wire/drum_synth_commands.hpp"
#include "server/wire/trigger_commands.hpp"

namespace kv::server {
namespace {

using K = EngineActionKind;

// An absent id becomes a default-constructed InlineStr64, so a command without a track id still
// carries a value in that place.
audio::InlineStr64 id_of(const std::optional<std::string>& id) {
    return id ? audio::inline_str64(*id) : audio::InlineStr64{};
}

// The session keeps the kick record as 20 numbers, a word holding the
// waveform (low byte) and saturation type (high byte), and the limiter byte.
audio::KickParams kick_from_record(const core::KickParams& r) {
    audio::KickParams p;
    // The position in this table is the position in the record's values, and record_from_kick
    // lists the fields in the same order. Moving a field in one list alone would swap parameters
    // at each round trip. The loop below runs over the record's length, so the table needs at
    // least that many entries.
    float* fields[] = {&p.start_pitch, &p.end_pitch,    &p.pitch_decay,  &p.pitch_curve,     &p.attack,
                       &p.decay,       &p.sustain,      &p.release,      &p.punch,           &p.click_level,
                       &p.click_decay, &p.drive,        &p.noise,        &p.sub_level,       &p.sub_harmonic,
                       &p.drift_amount, &p.drift_rate,  &p.gain,         &p.velocity_to_gain, &p.velocity_to_drive};
    for (std::size_t i = 0; i < r.values.size(); ++i) *fields[i] = r.values[i];
    // With a word of 0x0201 the low byte gives waveform 1 and the high byte gives saturation type
    // 2.
    p.waveform = static_cast<std::uint8_t>(r.word & 0xFFu);
    p.sat_type = static_cast<std::uint8_t>(r.word >> 8);
    // Any nonzero byte counts as on; record_from_kick writes it back as 1.
    p.limiter_enabled = r.byte != 0;
    return p;
}

core::KickParams record_from_kick(const audio::KickParams& p) {
    core::KickParams r;
    r.values = {p.start_pitch, p.end_pitch,   p.pitch_decay,  p.pitch_curve,  p.attack,     p.decay,
                p.sustain,     p.release,     p.punch,        p.click_level,  p.click_decay, p.drive,
                p.noise,       p.sub_level,   p.sub_harmonic, p.drift_amount, p.drift_rate, p.gain,
                p.velocity_to_gain, p.velocity_to_drive};
    // The reverse of the split in kick_from_record: waveform 1 and saturation type 2 give 1 | 512
    // = 513, which is 0x0201.
    r.word = static_cast<std::uint16_t>(p.waveform | (p.sat_type << 8));
    r.byte = p.limiter_enabled ? 1 : 0;
    return r;
}

}  // namespace

// A command that send_command drops is not reported to the client from here. command_path gives
// SET_DRUM_SAMPLE a thread of its own, while the other kinds handled here fall to its pool
// default.
bool run_drum_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case K::KickTrigger:
            return with_record<action::KickTrigger>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::KickTrigger{trigger_velocity(c.velocity), id_of(c.track_id)});
            });
        case K::SetKickParam:
            return with_record<action::SetKickParam>(action, [&](auto& c) {
                // Declared outside the locked block so that the command can be sent after the
                // session lock is released.
                audio::KickParams copy;
                {
                    // One lock spans the read, the edit and the write back; otherwise two clients
                    // changing different parameters could overwrite each other's value.
                    std::lock_guard lock(app.engine_state->mutex);
                    core::KickParams& record = app.engine_state->state.kick_params;
                    copy = kick_from_record(record);
                    (void)audio::set_drum_voice_param(copy, c.key, c.value);
                    record = record_from_kick(copy);
                }
                // Since the whole record travels, a later change also brings the engine any
                // earlier one whose command was dropped.
                send_command(app, audio::AudioCommand::SetKickParam{copy});
            });
        case K::DrumTrigger:
            return with_record<action::DrumTrigger>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::DrumTrigger{trigger_velocity(c.velocity), c.slot, c.note,
                                                                   id_of(c.track_id)});
            });
        case K::SetDrumParams:
            return with_record<action::SetDrumParams>(action, [&](auto& c) {
                audio::DrumParamRequest request;  // zeros past the values given
                // The smaller size keeps the copy inside both arrays: surplus values are ignored,
                // and an empty list copies nothing but still sends the request.
                const std::size_t n = std::min(c.params.size(), request.values.size());
                std::copy_n(c.params.begin(), n, request.values.begin());
                send_command(app, audio::AudioCommand::SetDrumParams{request, c.slot});
            });
        case K::SetDrumChokeGroup:
            return with_record<action::SetDrumChokeGroup>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::SetDrumChokeGroup{c.slot, c.group});
            });
        case K::SetDrumSchedule:
            return with_record<action::SetDrumSchedule>(action, [&](auto& c) {
                // The schedule is built here, on the thread running the arm, so the command
                // carries the finished result.
                send_command(app, audio::AudioCommand::InstallDrumSchedule{build_drum_schedule(c.events),
                                                                           id_of(c.track_id)});
            });
        case K::SetDrumSample:
            // The slot table is updated before the mount is started, because mount_drum_sample is
            // handed only the slot number and not the sampler. The inner block ends the table lock
            // first, so it is not held while the mount runs.
            return with_record<action::SetDrumSample>(action, [&](auto& c) {
                {
                    auto& slots = drum_sample_slots(app);
                    std::lock_guard lock(slots.mutex);
                    if (c.sampler) {
                        // Replaces any earlier entry of the slot. The sampler is moved out of the
                        // command, so c.sampler must not be read after this.
                        slots.value.insert_or_assign(c.slot, DrumSampleEntry{c.track_id, std::move(*c.sampler)});
                    } else {
                        // A command without a sampler clears the slot; the mount call below still
                        // runs for it.
                        slots.value.erase(c.slot);
                    }
                }
                // The mount reports by itself; the connection's next command
                // waits for it.
                mount_drum_sample(app, c.slot);
            });
        // False lets run_arm try the next group; if none takes the kind, the client gets the
        // unsupported reply.
        default: return false;
    }
}

}  // namespace kv::server
