#include "plugins/plugin_crash_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

#include "core/util/json_writer.hpp"

namespace kv::plugins {

namespace {

thread_local const char* t_marker = nullptr;
thread_local std::uint32_t t_marker_length = 0;

constexpr std::array<int, 5> kSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, kSignals.size()> g_previous{};
char g_path[4096]{};
std::atomic<bool> g_installed{false};
// Set by the handler once it wrote a marker: the file is then the crash's,
// and nobody else may rewrite or remove it.
std::atomic<bool> g_marker_written{false};

void write_marker() noexcept {
  const char* text = t_marker;
  std::uint32_t left = t_marker_length;
  if (text == nullptr || g_path[0] == '\0') return;
  g_marker_written.store(true);
  const int fd = ::open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n <= 0) break;
    text += n;
    left -= static_cast<std::uint32_t>(n);
  }
  ::close(fd);
}

void on_fatal_signal(int sig, siginfo_t* info, void* context) {
  write_marker();
  t_marker = nullptr;  // a second fault in the chain writes nothing more
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] != sig) continue;
    const struct sigaction& prev = g_previous[i];
    if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
    if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
      prev.sa_handler(sig);
      return;
    }
    // Default action: restored and raised again, so the process ends as it
    // would have without us.
    ::sigaction(sig, &prev, nullptr);
    ::raise(sig);
    return;
  }
}

}  // namespace

void set_plugin_crash_marker_of_thread(const char* text, std::uint32_t length) noexcept {
  t_marker = text;
  t_marker_length = text == nullptr ? 0 : length;
}

bool plugin_crash_marker_written() noexcept { return g_marker_written.load(); }

bool install_plugin_crash_handler(const std::string& marker_path) {
  if (marker_path.size() >= sizeof(g_path)) return false;
  // The path is only read by the handler; a change while a crash is being
  // handled is not a case worth a lock.
  std::memcpy(g_path, marker_path.c_str(), marker_path.size() + 1);
  if (g_installed.exchange(true)) return true;
  bool ok = true;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_sigaction = &on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) ok = false;
  }
  return ok;
}

std::string plugin_crash_marker_text(const std::string& path, const char* format) {
  std::string text = "{\"path\":";
  kv::core::append_json_string(text, path);
  text += ",\"format\":";
  kv::core::append_json_string(text, format);
  text += "}";
  return text;
}

}  // namespace kv::plugins
