// Ending a wedged earlier instance of this very executable, for the control
// server's port reclaim. The target is pinned with a pidfd before it is
// inspected, so a process id that was reused in the meantime is never hit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/util/result.hpp"

namespace kv::server {

// Kills process `pid` when, and only when, it is another running process
// whose /proc/<pid>/exe names `own_executable` (this process's own file;
// a binary replaced on disk since it started still counts). On refusal the
// error says which check refused it (with the system's reason), for the log
// line that leaves the port alone. Never kills pid 0 or this process. Any
// thread; blocks briefly on /proc.
[[nodiscard]] core::Status kill_stale_engine(std::uint32_t pid, const std::filesystem::path& own_executable);

// The image path of a running process (/proc/<pid>/exe), without the
// " (deleted)" mark the kernel adds when the file was replaced; nullopt when
// it cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> process_image_path(std::uint32_t pid);

// This process's id.
[[nodiscard]] std::uint32_t current_process_id();

}  // namespace kv::server
