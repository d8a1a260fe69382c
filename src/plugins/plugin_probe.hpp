// The out-of-process plug-in probe: runs the engine executable in its probe
// child mode on one plug-in file, reads the child's result line, and turns a
// child that crashed or hung into a quarantine entry, so the plug-in is not
// loaded again until the user clears it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_process.hpp"

namespace kv::plugins {

class QuarantineList;

inline constexpr std::uint64_t kDefaultProbeTimeoutMs = 20000;
inline constexpr std::uint64_t kMinProbeTimeoutMs = 250;
// How long the output is still read after the child ended.
inline constexpr std::chrono::milliseconds kProbeOutputGrace{500};
// The most output kept while looking for the result line; a longer line is
// drained and never examined.
inline constexpr std::size_t kProbeOutputLimit = std::size_t{4} << 20;

// KV_PLUGIN_PROBE_TIMEOUT_MS: white space trimmed, an optional "+", decimal
// digits; 20000 when unset, unparsable or below 250.
[[nodiscard]] std::uint64_t probe_timeout_ms(const char* value);

// KV_PLUGIN_PROBE: exactly "inproc" in any ASCII case.
[[nodiscard]] bool probe_in_process_requested(const char* value);

// One line of the child's output (without its line feed): carriage returns
// at its end dropped; the JSON after "KV-PROBE1 " when the line has that
// prefix and the rest parses (valid UTF-8 included); none otherwise.
[[nodiscard]] std::optional<nlohmann::json> parse_probe_line(std::string_view line);

// Finds the result line in output as it arrives, line by line: the first
// line that parse_probe_line accepts is the answer, whatever follows. Keeps
// only the unfinished line, and never more than `limit` bytes of it.
class ProbeLineReader {
public:
    explicit ProbeLineReader(std::size_t limit = kProbeOutputLimit) : limit_(limit) {}

    // Takes the next bytes; true once a result line has been found.
    bool feed(std::string_view bytes);
    // End of output: the unfinished last line is examined too.
    bool finish();

    [[nodiscard]] const std::optional<nlohmann::json>& result() const noexcept { return result_; }

private:
    void take_line(std::string_view line);

    std::size_t limit_;
    std::string partial_;
    bool overflowed_ = false;  // the current line passed the limit: drained until its end
    std::optional<nlohmann::json> result_;
};

// How a probe child's run ended.
struct ProbeRun {
    enum class End : std::uint8_t {
        Result,       // a result line was read (the child was then ended)
        Exited,       // ended by itself without a result line
        Signalled,    // ended by a signal without a result line
        TimedOut,     // still running at the deadline (or its state unknown): killed
        SpawnFailed,  // never started
    };
    End end = End::SpawnFailed;
    std::optional<nlohmann::json> report;  // End::Result
    int exit_code = 0;                     // End::Exited
    std::string spawn_error;               // End::SpawnFailed
};

// Starts `exe` with `args` (without KV_PARENT_PID, KV_LIFETIME_STDIN and
// KV_ENGINE_TOKEN), reads its output line by line as it comes, and ends it
// at the first result line, when it ends by itself (then at most 500 ms
// more of output are read), or at the time-out. Every process of the
// child's group is killed before this returns, so nothing the child started
// outlives it. Blocks the calling thread, which must be a plain thread (the
// child dies with it).
[[nodiscard]] ProbeRun run_probe_process(const std::string& exe, std::span<const std::string> args,
                                         std::chrono::milliseconds timeout);

// The "detail" of a child that ended without a result line: "exited with
// code N" or "terminated by signal".
[[nodiscard]] std::string probe_exit_detail(const ProbeRun& run);

// The file stem of `path` (invalid UTF-8 replaced), or the whole path when it
// has no last component.
[[nodiscard]] std::string plugin_display_name(std::string_view path);

// "PLUGIN_INSPECTED" for a path the quarantine already holds.
[[nodiscard]] nlohmann::json quarantined_answer(const std::string& path, const std::string& format,
                                                std::string_view reason, std::string_view detail);
// "PLUGIN_INSPECTED" for a plug-in the probe just quarantined.
[[nodiscard]] nlohmann::json new_quarantine_answer(const std::string& path, const std::string& format,
                                                   std::string_view reason, std::string_view detail);

// Where and how a probe runs; probe_plugin uses the process's own.
struct ProbeSettings {
    std::string executable;        // empty: in-process (see note)
    std::string note;              // why the probe runs in-process
    std::uint64_t timeout_ms = kDefaultProbeTimeoutMs;
    bool in_process = false;
    // Without a child, inspect in this process (inspection), or give no
    // answer at all (the probe before a load, which then goes ahead).
    bool fallback_in_process = true;
};
[[nodiscard]] ProbeSettings process_probe_settings();

// The executable that has a probe child mode: the engine registers its own
// at start-up. Until then (a test executable, say) there is no child to
// run, and probes take the in-process path.
void set_probe_executable(std::string path);

// The whole probe against `quarantine`: a quarantined path is answered from
// the list; else the child runs and its report is the one answer, or the
// plug-in is quarantined ("crash" or "timeout") and the answer is the
// new-quarantine event followed by the list's "PLUGIN_QUARANTINE". When no
// child can be started the module is inspected in this process, or, without
// `fallback_in_process`, the answer is empty. Never fails; blocks.
[[nodiscard]] std::vector<nlohmann::json> probe_plugin_with(const ProbeSettings& settings, QuarantineList& quarantine,
                                                            const std::string& path, const std::string& format);

// probe_plugin_with on this process's settings and quarantine list.
[[nodiscard]] std::vector<nlohmann::json> probe_plugin(const std::string& path, const std::string& format);

// What the catalogue keeps of one answer event.
struct ProbeSummary {
    std::string name;
    std::string vendor;
    std::string plugin_id;
    std::optional<bool> is_instrument;

    bool operator==(const ProbeSummary&) const = default;
};
[[nodiscard]] std::optional<ProbeSummary> probe_report_summary(const nlohmann::json& event);

}  // namespace kv::plugins
