// SOLVE_COUNTERPOINT: hands the request to the solver threads and answers
// nothing itself; the job's event carries the token back.
#include "server/dispatch/arms.hpp"
#include "server/dispatch/counterpoint_job.hpp"
#include "server/wire/arrangement_commands.hpp"

namespace kv::server {

bool run_counterpoint_arm(EngineAction& action, const ArmContext& ctx) {
    if (action.kind != EngineActionKind::SolveCounterpoint) return false;
    return with_record<action::SolveCounterpoint>(action, [&](auto& c) {
        start_counterpoint_job(std::move(c.request), std::move(c.token), job_end_sender(ctx.app));
    });
}

}  // namespace kv::server
