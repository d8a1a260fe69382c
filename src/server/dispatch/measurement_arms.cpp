// MEASURE_CLAIM, MEASURE_START and MEASURE_ABORT: the claim and the start
// are the measurement job's; the abort is carried out here. Every answer
// is an event to all clients.
#include "server/dispatch/arms.hpp"
#include "server/jobs/measurement_job.hpp"
#include "server/wire/device_tap_commands.hpp"

namespace kv::server {

bool run_measurement_arm(EngineAction& action, const ArmContext& ctx) {
    using K = EngineActionKind;
    switch (action.kind) {
        case K::MeasureClaim:
            return with_record<action::MeasureClaim>(
                action, [&](const auto& c) { claim_measurement(ctx.app, ctx.client, c.on); });
        case K::MeasureStart:
            return with_record<action::MeasureStart>(action, [&](const auto& c) {
                start_measurement(ctx.app, ctx.client,
                                  MeasurementRequest{.request_id = c.request_id,
                                                     .sweep = c.sweep,
                                                     .out_ch = c.out_ch,
                                                     .mic_ch = c.mic_ch,
                                                     .ref_ch = c.ref_ch});
            });
        case K::MeasureAbort:
            return with_record<action::MeasureAbort>(
                action, [&](const auto& c) { abort_measurement(ctx.app, c.request_id); });
        default: return false;
    }
}

}  // namespace kv::server
