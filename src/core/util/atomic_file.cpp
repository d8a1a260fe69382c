/*
 * Replaces a target's content by writing, syncing and closing a sibling temporary file, then
 * renaming it over the target. Each stage runs only if the one before it succeeded, and the first
 * errno travels in `err` so that later calls cannot overwrite it before the message is built.
 */
#include "core/util/atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/util/path_text.hpp"

namespace kv::core {

namespace {

std::string os_error(int err) { return std::strerror(err); }

// Writes the whole buffer, resuming after interrupted or short writes.
bool write_all(int fd, std::string_view text, int& err) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the rename itself durable; failure here does not undo the write.
void sync_directory(const std::filesystem::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path atomic_temp_path(const std::filesystem::path& target) {
    std::filesystem::path tmp = target;
    // The last extension is swapped, not appended to, so "a.json" and "a.txt" share "a.json.tmp"
    // and their writes must not overlap.
    tmp.replace_extension("json.tmp");
    return tmp;
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view text) {
    if (auto ok = check_path_text(target.native()); !ok) return ok;
    const std::filesystem::path tmp = atomic_temp_path(target);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return fail("cannot create " + tmp.string() + ": " + os_error(errno));
    }
    int err = 0;
    bool ok = write_all(fd, text, err);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (ok && ::fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    // Closes after a failure too, releasing the descriptor, but keeps the earlier error.
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        return fail("cannot write " + tmp.string() + ": " + os_error(err));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        err = errno;
        ::unlink(tmp.c_str());
        return fail("cannot replace " + target.string() + ": " + os_error(err));
    }
    sync_directory(target.parent_path());
    return {};
}

}  // namespace kv::core
