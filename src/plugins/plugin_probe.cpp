/*
 * Inspects a plug-in file in a child process and turns the outcome into answer events.
 * probe_plugin gathers the process's settings and passes them to probe_plugin_with, which asks the
 * quarantine list first and then starts the child through run_probe_process. The child's output
 * runs through ProbeLineReader until one line parses as a report. A child that ends or stalls
 * without one gets the plug-in quarantined. The registered executable path is shared between
 * threads under a mutex, and it has to be set before a probe can use a child.
 */
#include "plugins/plugin_probe.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/util/utf8.hpp"
#include "plugins/plugin_inspect.hpp"
#include "plugins/plugin_text.hpp"
#include "plugins/quarantine.hpp"

namespace kv::plugins {
namespace {

using Clock = std::chrono::steady_clock;

// Upper bound of one wait in the probe loop, and so roughly how late the child's end or the
// deadline is noticed while the pipe stays silent.
constexpr std::chrono::milliseconds kPollStep{20};
constexpr std::array<std::string_view, 3> kDroppedVariables = {"KV_PARENT_PID", "KV_LIFETIME_STDIN",
                                                                "KV_ENGINE_TOKEN"};

// Reads what the pipe holds now (it is non-blocking) into the reader, at
// most 1 MiB per call so a child that writes without end cannot keep the
// prober from its deadline; false at end of output or on a read error.
bool read_available(int fd, ProbeLineReader& reader) {
    std::array<char, 65536> buffer{};
    for (int chunk = 0; chunk < 16; ++chunk) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            // Stops at the first result line even if the pipe holds more, because nothing after it
            // is examined.
            if (reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        // A return of 0 means that the last writer closed the pipe; other read errors are treated
        // the same way, so the caller stops polling this descriptor.
        return false;
    }
    return true;
}

// Waits up to `wait` for output; false once the pipe has ended.
bool pump_output(int fd, ProbeLineReader& reader, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // poll() takes a negative timeout as "wait forever", so a wait that has already run out is
    // raised to 0.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, wait.count())));
    if (ready <= 0) return true;  // nothing yet, or interrupted
    return read_available(fd, reader);
}

// After the child has gone: what is left in the pipe, until it ends or the
// grace runs out (a process that escaped the group may still hold it).
void drain_after_end(int fd, ProbeLineReader& reader) {
    // The end time is fixed once, so output that keeps trickling in cannot extend the grace.
    const auto until = Clock::now() + kProbeOutputGrace;
    bool open = true;
    while (open && !reader.result()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        open = pump_output(fd, reader, left);
    }
    // Only a pipe that really ended makes its last unterminated line complete. When the grace runs
    // out first, that line may be cut short and is left unexamined.
    if (!open) reader.finish();
}

std::vector<nlohmann::json> inspect_in_process(const std::string& note, const std::string& path,
                                               const std::string& format) {
    core::logger(core::LogTarget::Audio)
        .warn("out-of-process plugin probe unavailable ({}) — inspecting in-process", note);
    return {inspect_plugin_module(path, format)};
}

std::mutex& executable_mutex() {
    static std::mutex m;
    return m;
}
std::string& registered_executable() {
    // Allocated once and not freed, so the string outlives static destruction at process exit.
    // Callers hold executable_mutex() for as long as they use the reference.
    static auto* path = new std::string();
    return *path;
}

std::string_view phrase_for(std::string_view reason) {
    // Any reason other than "timeout" reads as a crash, including one that comes from a stored
    // quarantine entry.
    return reason == "timeout" ? "never finished loading" : "crashed while loading";
}

// "PLUGIN_INSPECTED" refusing a quarantined plug-in; the two answers differ
// only in their error text.
nlohmann::json quarantine_refusal(const std::string& path, const std::string& format, std::string_view reason,
                                  std::string error) {
    return nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                          {"path", path},
                          {"format", format},
                          {"ok", false},
                          {"quarantined", true},
                          {"reason", reason},
                          {"error", std::move(error)}};
}

}  // namespace

// Falls back to the default on anything doubtful instead of clamping: " +500 " gives 500, while
// "249", "-5", "+" and "5s" all give 20000.
std::uint64_t probe_timeout_ms(const char* value) {
    if (value == nullptr) return kDefaultProbeTimeoutMs;
    std::string_view text(value);
    while (!text.empty() && ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && ascii_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultProbeTimeoutMs;
    std::uint64_t ms = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefaultProbeTimeoutMs;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying that ms * 10 + digit still fits. After 1844674407370955161 a
        // digit 5 just reaches UINT64_MAX and passes; a digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (ms > (UINT64_MAX - digit) / 10) return kDefaultProbeTimeoutMs;
        ms = ms * 10 + digit;
    }
    return ms < kMinProbeTimeoutMs ? kDefaultProbeTimeoutMs : ms;
}

bool probe_in_process_requested(const char* value) {
    if (value == nullptr) return false;
    const std::string_view text(value);
    constexpr std::string_view kInproc = "inproc";
    // White space is not trimmed here, unlike in the time-out, so "inproc " does not match. Equal
    // lengths also keep the index below within both texts.
    if (text.size() != kInproc.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != kInproc[i]) return false;
    }
    return true;
}

std::optional<nlohmann::json> parse_probe_line(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kProbeLinePrefix)) return std::nullopt;
    const std::string_view rest = line.substr(kProbeLinePrefix.size());
    if (!core::is_valid_utf8(rest)) return std::nullopt;
    // With exceptions turned off, a syntax error comes back as a discarded value. Any JSON type is
    // accepted, so users of the report must not take an object for granted.
    nlohmann::json value = nlohmann::json::parse(rest, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

void ProbeLineReader::take_line(std::string_view line) {
    if (result_) return;
    if (auto value = parse_probe_line(line)) result_ = std::move(value);
}

// Lines may arrive split over any number of calls; partial_ carries the unfinished one from call
// to call. Bytes behind the result line are discarded, and once a result exists further calls
// change nothing.
bool ProbeLineReader::feed(std::string_view bytes) {
    while (!bytes.empty() && !result_) {
        const std::size_t lf = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, lf);
        if (!overflowed_) {
            // A line of exactly limit_ bytes still fits. With a limit of 4, "abc" followed by "de"
            // makes 5, so the line is dropped and its remaining bytes are skipped up to the line
            // feed, after which the next line starts afresh.
            if (partial_.size() + piece.size() > limit_) {
                overflowed_ = true;
                partial_.clear();
                // clear() alone would keep the capacity, which may have grown to megabytes.
                partial_.shrink_to_fit();
            } else {
                partial_.append(piece);
            }
        }
        if (lf == std::string_view::npos) break;
        if (!overflowed_) take_line(partial_);
        partial_.clear();
        overflowed_ = false;
        bytes.remove_prefix(lf + 1);
    }
    return result_.has_value();
}

bool ProbeLineReader::finish() {
    // A child may end without a final line feed, so its last line is tried here. An overflowed
    // line is not, since its beginning is already gone.
    if (!overflowed_ && !partial_.empty()) take_line(partial_);
    partial_.clear();
    overflowed_ = false;
    return result_.has_value();
}

ProbeRun run_probe_process(const std::string& exe, std::span<const std::string> args,
                           std::chrono::milliseconds timeout) {
    ProbeRun run;
    auto child = platform::spawn_piped_child(exe, args, kDroppedVariables);
    if (!child) {
        run.spawn_error = child.error();
        return run;
    }
    const auto deadline = Clock::now() + timeout;
    ProbeLineReader reader;
    bool output_open = true;
    platform::ChildState state;
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Near the deadline the step shrinks to the time left, and past it to 0, so the loop still
        // looks once at the pipe and the child before giving up.
        const auto step = std::clamp(left, std::chrono::milliseconds{0}, kPollStep);
        if (output_open) {
            output_open = pump_output(child->stdout_fd, reader, step);
            if (!output_open) reader.finish();
        } else {
            // A child can close its output and keep running. Polling an ended pipe would return at
            // once and spin, so from here on the loop only sleeps between looks at the child.
            std::this_thread::sleep_for(step);
        }
        // Looked at before the child's state, so a child that reported and then crashed on its way
        // out still counts as a success.
        if (reader.result()) break;
        state = platform::peek_child(child->pid);
        if (state.kind == platform::ChildState::Kind::Ended) break;
        // Without a known state the loop could not tell when the child ends, so it stops at once
        // and the run counts as timed out.
        if (state.kind == platform::ChildState::Kind::Unknown || Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
    }
    // The child is at most a zombie here, so its group id is still its own:
    // the group is ended before the child is reaped.
    platform::kill_process_group(child->pid);
    const platform::ChildState reaped = platform::reap_child(child->pid);
    if (state.kind != platform::ChildState::Kind::Ended) state = reaped;
    // The child may write its report and exit between the last read and the look at its state;
    // that line is still in the pipe and is fetched here.
    if (output_open && !reader.result()) drain_after_end(child->stdout_fd, reader);
    ::close(child->stdout_fd);

    // The report outranks the other outcomes: a result line found while draining wins even after
    // the deadline has passed.
    if (reader.result()) {
        run.end = ProbeRun::End::Result;
        run.report = reader.result();
    } else if (timed_out || state.kind != platform::ChildState::Kind::Ended) {
        run.end = ProbeRun::End::TimedOut;
    } else if (state.end.kind == platform::ChildEnd::Kind::Exited) {
        run.end = ProbeRun::End::Exited;
        run.exit_code = state.end.value;
    } else {
        run.end = ProbeRun::End::Signalled;
    }
    return run;
}

std::string probe_exit_detail(const ProbeRun& run) {
    // Every other end is worded as a signal, so the caller has to handle time-outs itself before
    // asking for this text.
    if (run.end == ProbeRun::End::Exited) return fmt::format("exited with code {}", run.exit_code);
    return "terminated by signal";
}

std::string plugin_display_name(std::string_view path) {
    const std::filesystem::path p{std::string(path)};
    // "/plugins/Synth.clap" gives "Synth"; "/plugins/Synth.vst3/" ends in a separator, has no last
    // component and is returned whole.
    if (!p.has_filename()) return core::to_valid_utf8(path);
    return core::to_valid_utf8(p.stem().string());
}

// For reason "crash" and detail "exited with code 3" the error reads "quarantined — it crashed
// while loading (exited with code 3)".
nlohmann::json quarantined_answer(const std::string& path, const std::string& format, std::string_view reason,
                                  std::string_view detail) {
    return quarantine_refusal(path, format, reason,
                              fmt::format("quarantined — it {} ({})", phrase_for(reason), detail));
}

nlohmann::json new_quarantine_answer(const std::string& path, const std::string& format, std::string_view reason,
                                     std::string_view detail) {
    return quarantine_refusal(path, format, reason,
                              fmt::format("'{}' {} ({}) — it has been quarantined", plugin_display_name(path),
                                          phrase_for(reason), detail));
}

ProbeSettings process_probe_settings() {
    ProbeSettings settings;
    settings.timeout_ms = probe_timeout_ms(std::getenv("KV_PLUGIN_PROBE_TIMEOUT_MS"));
    // The in-process request wins over a registered executable: the function returns before
    // copying the path, which stays empty.
    if (probe_in_process_requested(std::getenv("KV_PLUGIN_PROBE"))) {
        settings.in_process = true;
        settings.note = "KV_PLUGIN_PROBE=inproc";
        return settings;
    }
    {
        std::lock_guard lock(executable_mutex());
        settings.executable = registered_executable();
    }
    if (settings.executable.empty()) settings.note = "current_exe: no probe executable in this process";
    return settings;
}

void set_probe_executable(std::string path) {
    std::lock_guard lock(executable_mutex());
    registered_executable() = std::move(path);
}

std::vector<nlohmann::json> probe_plugin_with(const ProbeSettings& settings, QuarantineList& quarantine,
                                              const std::string& path, const std::string& format) {
    // Comes before the in-process branch, so a quarantined plug-in is not loaded into this process
    // either.
    if (auto entry = quarantine.find(path)) return {quarantined_answer(path, format, entry->reason, entry->detail)};
    if (settings.in_process || settings.executable.empty()) {
        if (!settings.fallback_in_process) return {};
        return inspect_in_process(settings.note, path, format);
    }

    const std::array<std::string, 4> args = {"--scan-plugin", path, "--format", format};
    const ProbeRun run =
        run_probe_process(settings.executable, args, std::chrono::milliseconds(settings.timeout_ms));
    switch (run.end) {
        case ProbeRun::End::Result: return {*run.report};
        // A failed start says nothing about the plug-in, so it leads to the fallback and not to
        // quarantine.
        case ProbeRun::End::SpawnFailed:
            if (!settings.fallback_in_process) return {};
            return inspect_in_process("spawn: " + run.spawn_error, path, format);
        case ProbeRun::End::Exited:
        case ProbeRun::End::Signalled:
        case ProbeRun::End::TimedOut: break;
    }
    const bool timed_out = run.end == ProbeRun::End::TimedOut;
    const std::string reason = timed_out ? "timeout" : "crash";
    std::string detail =
        timed_out ? fmt::format("no reply within {} ms", settings.timeout_ms) : probe_exit_detail(run);
    // Built before the entry is filed, because quarantine_plugin is then given the detail text by
    // move.
    nlohmann::json answer = new_quarantine_answer(path, format, reason, detail);
    quarantine.quarantine_plugin(path, format, reason, std::move(detail));
    // The list is read after the new entry was filed, so the second event reflects it.
    return {std::move(answer), plugin_quarantine_event(quarantine.list())};
}

std::vector<nlohmann::json> probe_plugin(const std::string& path, const std::string& format) {
    return probe_plugin_with(process_probe_settings(), process_quarantine(), path, format);
}

// Reduces an event to one plug-in, checking each field's type before reading it, since the JSON
// may come from a child process. Events without "ok" true give none.
std::optional<ProbeSummary> probe_report_summary(const nlohmann::json& event) {
    if (!event.is_object()) return std::nullopt;
    const auto ok = event.find("ok");
    if (ok == event.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    auto text = [](const nlohmann::json& obj, const char* key) {
        if (!obj.is_object()) return std::string();
        const auto it = obj.find(key);
        return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (const auto plugins = event.find("plugins"); plugins != event.end() && plugins->is_array()) {
        if (plugins->empty()) return std::nullopt;
        // The first entry stands for the module unless a later one is flagged as an instrument: an
        // effect "EQ" followed by an instrument "Lead" yields "Lead" with is_instrument true.
        const nlohmann::json* chosen = &plugins->front();
        bool instrument = false;
        for (const auto& p : *plugins) {
            if (!p.is_object()) continue;
            const auto flag = p.find("is_instrument");
            if (flag != p.end() && flag->is_boolean() && flag->get<bool>()) {
                chosen = &p;
                instrument = true;
                break;
            }
        }
        return ProbeSummary{text(*chosen, "name"), text(*chosen, "vendor"), text(*chosen, "id"), instrument};
    }
    const auto module = event.find("module");
    if (module == event.end() || !module->is_object()) return std::nullopt;
    const auto loaded = module->find("loaded");
    if (loaded == module->end() || !loaded->is_boolean() || !loaded->get<bool>()) return std::nullopt;
    // This form of report gives no name, vendor or id here, so those stay empty. is_instrument
    // stays unset without a boolean flag, which keeps "unknown" apart from "no".
    ProbeSummary summary;
    if (const auto flag = module->find("is_instrument"); flag != module->end() && flag->is_boolean()) {
        summary.is_instrument = flag->get<bool>();
    }
    return summary;
}

}  // namespace kv::plugins
