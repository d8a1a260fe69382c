// Atomic replacement of an engine-owned file: the text goes to a temporary
// file beside the target (the target's extension replaced by "json.tmp",
// e.g. "quarantine.json" -> "quarantine.json.tmp"), is flushed to disk and
// then renamed over the target, so a crash leaves either the old or the new
// content, never a mix.
//
// Threads: non-real-time only (blocking file I/O). Two writers of the same
// target must be serialised by the caller.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/util/result.hpp"

namespace kv::core {

// The temporary path used for `target`.
[[nodiscard]] std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

// On failure the temporary file is removed and the target left as it was;
// the error message names the file and the operating system's reason. A
// target holding a NUL character is refused before anything is written.
[[nodiscard]] Status write_file_atomic(const std::filesystem::path& target, std::string_view text);

}  // namespace kv::core
