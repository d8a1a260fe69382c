#include "server/reclaim/stale_process.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace kv::server {
namespace {

int pidfd_open_compat(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

int pidfd_send_signal_compat(int pidfd, int sig) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return std::nullopt;
    std::string text = target.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return std::filesystem::path(text);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

std::unexpected<core::Error> refused_by_system(std::string_view what) {
    const int error = errno;
    return core::fail(std::string(what) + ": " + std::strerror(error));
}

}  // namespace

core::Status kill_stale_engine(std::uint32_t pid, const std::filesystem::path& own_executable) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return core::fail("not a process id");
    if (static_cast<pid_t>(pid) == ::getpid()) return core::fail("it is this process");
    if (own_executable.empty()) return core::fail("this process's own image is unknown");

    // Pin the process first; everything below acts on this very process.
    Fd pidfd{pidfd_open_compat(static_cast<pid_t>(pid))};
    if (pidfd.fd < 0) return refused_by_system("it cannot be pinned");

    const auto image = process_image_path(pid);
    if (!image) return core::fail("its image cannot be read");
    if (*image != own_executable) {
        return core::fail("it runs " + image->string() + ", not " + own_executable.string());
    }

    // The image was read from /proc/<pid>; it belongs to the pinned process
    // only if that process is still alive now (a dead one could have had its
    // id reused while we looked).
    if (pidfd_send_signal_compat(pidfd.fd, 0) != 0) return refused_by_system("it ended while it was inspected");
    if (pidfd_send_signal_compat(pidfd.fd, SIGKILL) != 0) return refused_by_system("it could not be killed");
    return {};
}

}  // namespace kv::server
