// The GPU verdict: whether GPU inference worked for stem separation on this
// machine and engine version, or was refused. It lives in memory for the
// process and in "stem-gpu-verdict.json" in the data folder, and decides
// only what "CAPABILITIES" advertises; sessions still try the GPU first.
//
// Lock order: callers may hold the session cache's mutex or a session's lock
// when they call in; the verdict's mutex is always taken last and held only
// for a compare or a replace. The file is written after it is released,
// under a lock of its own, so two writers never interleave their bytes and
// the file ends up holding the newer verdict.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kv::stems {

inline constexpr std::string_view kVerdictFileName = "stem-gpu-verdict.json";
inline constexpr std::size_t kVerdictDetailChars = 300;

struct GpuVerdict {
    std::string status;          // "working" or "refused" as we write it
    std::string ep;              // the provider: "directml"
    std::string detail;          // why the GPU was refused, at most 300 characters
    std::string engine_version;  // the engine that wrote it
    std::uint64_t at_ms = 0;     // milliseconds since 1970 (0 before)
    friend bool operator==(const GpuVerdict&, const GpuVerdict&) = default;
};

struct GpuVerdictStore {
    // Where the file lives; called each time the path is needed.
    explicit GpuVerdictStore(std::function<std::filesystem::path()> file_path, std::string provider = "directml");

    std::function<std::filesystem::path()> file_path;
    std::string provider;
    std::once_flag loaded;
    std::mutex mutex;
    std::optional<GpuVerdict> remembered;  // guarded by mutex
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> working_reported{false};
    std::mutex file_mutex;
    std::uint64_t written_generation = 0;  // guarded by file_mutex
};

// The process's store, kept in the data folder.
[[nodiscard]] GpuVerdictStore& process_gpu_verdict();

// The remembered verdict's status, nullopt when none (loads the file on the
// first use).
[[nodiscard]] std::optional<std::string> remembered_verdict_status(GpuVerdictStore& store);

// Bumped each time a new verdict replaces the remembered one.
[[nodiscard]] std::uint64_t gpu_verdict_generation(const GpuVerdictStore& store) noexcept;

// After a successful inference on a GPU session: only the process's first
// call counts, and "refused" is never turned into "working".
void mark_gpu_working(GpuVerdictStore& store);

// After a failed GPU session build or GPU inference: logs the WARN line with
// the whole detail and records "refused".
void mark_gpu_refused(GpuVerdictStore& store, std::string_view detail);

// Records a new verdict unless the remembered one has the same status.
void write_gpu_verdict(GpuVerdictStore& store, std::string_view status, std::string_view detail);

// The file's text: the five members in order, two-space indentation, no
// final line break.
[[nodiscard]] std::string serialise_gpu_verdict(const GpuVerdict& verdict);

// The file read under its rules (any member order, unknown members ignored,
// all five required once each, at_ms an integer); nullopt when invalid.
[[nodiscard]] std::optional<GpuVerdict> parse_gpu_verdict(std::string_view text);

// The first `max_chars` characters of a UTF-8 text (ill-formed bytes count
// one character each).
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t max_chars);

}  // namespace kv::stems
