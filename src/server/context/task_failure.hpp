// The completion for a detached runtime task: a task that ends by an
// exception leaves an ERROR line naming it instead of vanishing.
#pragma once

#include <exception>
#include <string_view>

#include "core/log/log.hpp"

namespace kv::server {

// `task` names the task in the log line; it must outlive the task (a
// literal).
[[nodiscard]] inline auto log_task_failure(std::string_view task,
                                           core::LogTarget target = core::LogTarget::Web) {
    return [task, target](const std::exception_ptr& failure) {
        if (!failure) return;
        auto& log = core::logger(target);
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            log.error("{} ended by an exception: {}", task, e.what());
        } catch (...) {
            log.error("{} ended by an unknown exception", task);
        }
    };
}

}  // namespace kv::server
