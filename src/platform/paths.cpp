#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace kv::platform {
namespace {

// An environment value counts only when set and non-empty: an empty
// LOCALAPPDATA or XDG_DATA_HOME would otherwise resolve relative to the
// working directory.
const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::filesystem::path home_dir() {
    if (const char* h = env_nonempty("HOME")) return h;
    // No HOME (e.g. started by a service manager): ask the password database.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

std::filesystem::path data_dir() {
    std::filesystem::path base;
    if (const char* local = env_nonempty("LOCALAPPDATA")) {
        base = local;
    } else if (const char* xdg = env_nonempty("XDG_DATA_HOME")) {
        base = xdg;
    } else {
        std::filesystem::path home = home_dir();
        // Without any home the folder is relative to the working directory,
        // which is still private to the user far more often than /tmp is.
        base = home.empty() ? std::filesystem::path(".local/share") : home / ".local" / "share";
    }
    std::filesystem::path dir = base / "Korvel";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // failure shows up at the first write
    return dir;
}

std::filesystem::path temp_dir() {
    if (const char* t = env_nonempty("TMPDIR")) return t;
    return "/tmp";
}

std::filesystem::path executable_path() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    return p;
}

}  // namespace kv::platform
