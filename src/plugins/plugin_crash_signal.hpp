// The rendering crash marker written at the moment of the crash: every
// thread that runs a plug-in call keeps an "inside plug-in X" slot (the
// marker text, prepared when the instance was built), and a fatal-signal
// handler writes that text to "plugin-rendering.json" with open, write and
// close only, then hands the signal on to whoever handled it before. The
// host thread's periodic rendering marker stays as the fallback.
#pragma once

#include <cstdint>
#include <string>

namespace kv::plugins {

// Sets or clears (null) the calling thread's slot. Real-time: a
// thread-local store.
void set_plugin_crash_marker_of_thread(const char* text, std::uint32_t length) noexcept;

// True once the handler has written a marker (the process is going down):
// the host thread's rendering marker then leaves the file alone.
[[nodiscard]] bool plugin_crash_marker_written() noexcept;

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT, the
// marker written to `marker_path` (kept in a fixed buffer; longer than
// 4095 bytes refuses). Once per process; later calls change the path only.
// False when the path is too long or a handler could not be installed.
bool install_plugin_crash_handler(const std::string& marker_path);

// The marker's text for a plug-in: {"path":…,"format":…}.
[[nodiscard]] std::string plugin_crash_marker_text(const std::string& path, const char* format);

}  // namespace kv::plugins
