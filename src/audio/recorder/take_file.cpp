#include "audio/recorder/take_file.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio/recorder/wav_writer.hpp"

namespace kv::audio {
namespace {

namespace fs = std::filesystem;

// Large enough that a pass writes each track in a few calls, small enough
// that sixteen tracks hold a few megabytes.
constexpr std::size_t kFileBufferBytes = 256 * 1024;

std::error_code last_error() noexcept { return {errno != 0 ? errno : EIO, std::generic_category()}; }

fs::path final_name(const fs::path& folder, std::uint32_t take_no, std::size_t k, unsigned m) {
    return m == 1 ? folder / fmt::format("take-{}-{}.wav", take_no, k)
                  : folder / fmt::format("take-{}-{}-{}.wav", take_no, k, m);
}

bool name_free(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::not_found;
}

// Hands `n` bytes to the system at the end of the file and counts what it
// took: a short write (the disk filling up) is followed by another until
// the system refuses with its error.
void write_out(TakeFile& f, const std::uint8_t* data, std::size_t n) noexcept {
    while (n != 0 && !f.error) {
        errno = 0;
        const ssize_t put = ::write(f.fd, data, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            f.error = last_error();
            return;
        }
        const auto took = static_cast<std::size_t>(put);
        f.bytes_on_disk += took;
        data += took;
        n -= took;
    }
}

void flush_buffer(TakeFile& f) noexcept {
    const std::size_t n = f.buffered;
    f.buffered = 0;
    write_out(f, f.buffer.get(), n);
}

// Rewrites the header in place to claim `samples`; the file's length does
// not change, so this works on a full disk too.
std::error_code write_header(const TakeFile& f, std::uint64_t samples) noexcept {
    const auto header = wav_f32_header(samples, f.sample_rate, f.channels);
    std::size_t at = 0;
    while (at < header.size()) {
        errno = 0;
        const ssize_t put = ::pwrite(f.fd, header.data() + at, header.size() - at, static_cast<off_t>(at));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return last_error();
        at += static_cast<std::size_t>(put);
    }
    return {};
}

// A new file's first bytes: its buffer and a header that claims nothing.
void begin_file(TakeFile& f) {
    f.buffer = std::make_unique<std::uint8_t[]>(kFileBufferBytes);
    const auto header = wav_f32_header(0, f.sample_rate, f.channels);
    write_out(f, header.data(), header.size());
}

// After a failed write: cuts the file to the whole frames that reached the
// disk and makes the header claim them. False when no frame did or the cut
// itself failed.
bool cut_to_whole_frames(TakeFile& f) noexcept {
    if (f.fd < 0 || f.bytes_on_disk < kWavF32HeaderBytes) return false;
    const std::uint64_t channels = std::max<std::uint16_t>(f.channels, 1);
    const std::uint64_t frames = (f.bytes_on_disk - kWavF32HeaderBytes) / (4 * channels);
    if (frames == 0) return false;
    const std::uint64_t samples = frames * channels;
    if (::ftruncate(f.fd, static_cast<off_t>(kWavF32HeaderBytes + 4 * samples)) != 0) return false;
    if (write_header(f, samples)) return false;
    f.samples = samples;
    return true;
}

// Gives a finished file its final name: a staged file keeps its own; a
// take file takes the first free "take-" name (the one claimed at the
// start, unless it was taken meanwhile).
std::expected<fs::path, std::error_code> give_final_name(const TakeFile& f) {
    if (f.staged) return f.part;
    const fs::path folder = f.part.parent_path();
    for (unsigned m = 1; m < 10000; ++m) {
        const fs::path final_path = final_name(folder, f.take_no, f.track, m);
        if (!name_free(final_path)) continue;
        std::error_code ec;
        fs::rename(f.part, final_path, ec);
        if (ec) return std::unexpected(ec);
        return final_path;
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

std::uint32_t le_u32(const std::uint8_t* at) noexcept {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8U) |
           (static_cast<std::uint32_t>(at[2]) << 16U) | (static_cast<std::uint32_t>(at[3]) << 24U);
}

}  // namespace

TakeFile::~TakeFile() {
    if (fd >= 0) ::close(fd);
}

fs::path take_part_path(const fs::path& final_path) {
    fs::path part = final_path;
    part.replace_extension("kv-part");
    return part;
}

namespace {

std::unique_ptr<TakeFile> new_take_file(std::uint32_t take_no, std::uint32_t sample_rate, std::uint16_t channels) {
    auto f = std::make_unique<TakeFile>();
    f->sample_rate = std::max<std::uint32_t>(sample_rate, 1);
    f->channels = channels;
    f->take_no = take_no;
    return f;
}

}  // namespace

std::unique_ptr<TakeFile> open_take_file(const fs::path& folder, std::uint32_t take_no, std::size_t k,
                                         std::uint32_t sample_rate, std::uint16_t channels) {
    auto f = new_take_file(take_no, sample_rate, channels);
    f->track = k;
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows in the open below
    for (unsigned m = 1; m < 10000; ++m) {
        const fs::path final_path = final_name(folder, take_no, k, m);
        const fs::path part = take_part_path(final_path);
        f->part = part;
        if (!name_free(final_path)) continue;
        errno = 0;
        f->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (f->fd >= 0) break;
        if (errno == EEXIST) continue;
        f->error = last_error();
        return f;
    }
    if (f->fd < 0) {
        f->error = std::make_error_code(std::errc::file_exists);
        return f;
    }
    begin_file(*f);
    return f;
}

std::unique_ptr<TakeFile> open_staged_take_file(const fs::path& path, std::uint32_t take_no,
                                                std::uint32_t sample_rate, std::uint16_t channels) {
    auto f = new_take_file(take_no, sample_rate, channels);
    f->part = path;
    f->staged = true;
    errno = 0;
    f->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f->fd < 0) {
        f->error = last_error();
        return f;
    }
    begin_file(*f);
    return f;
}

void append_take_samples(TakeFile& f, std::span<const float> samples) noexcept {
    while (!samples.empty() && f.fd >= 0 && !f.error) {
        const std::size_t n = std::min((kFileBufferBytes - f.buffered) / 4, samples.size());
        std::uint8_t* dst = f.buffer.get() + f.buffered;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(dst, samples.data(), 4 * n);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const auto v = std::bit_cast<std::uint32_t>(samples[i]);
                for (std::size_t b = 0; b < 4; ++b) dst[4 * i + b] = static_cast<std::uint8_t>((v >> (8 * b)) & 0xFFU);
            }
        }
        f.buffered += 4 * n;
        f.samples += n;
        samples = samples.subspan(n);
        if (f.buffered == kFileBufferBytes) flush_buffer(f);
    }
}

void checkpoint_take_file(TakeFile& f) noexcept {
    if (f.fd < 0 || f.error) return;
    // The body reaches the file before the header claims it.
    flush_buffer(f);
    if (f.error) return;
    if (const std::error_code ec = write_header(f, f.samples)) f.error = ec;
}

FinishedTakeFile finish_take_file(TakeFile& f, PartialTake partial) {
    checkpoint_take_file(f);
    bool keep = !f.error || (partial == PartialTake::Keep && cut_to_whole_frames(f));
    if (f.fd >= 0) {
        errno = 0;
        const int closed = ::close(f.fd);
        f.fd = -1;
        if (closed != 0 && !f.error) {
            f.error = last_error();
            keep = false;
        }
    }
    if (keep) {
        auto named = give_final_name(f);
        if (named) return FinishedTakeFile{*named, f.samples, f.error};
        if (!f.error) f.error = named.error();
    }
    discard_take_file(f);
    return FinishedTakeFile{{}, 0, f.error};
}

void discard_take_file(TakeFile& f) noexcept {
    if (f.fd >= 0) {
        ::close(f.fd);
        f.fd = -1;
    }
    if (!f.part.empty()) {
        std::error_code ec;
        fs::remove(f.part, ec);
    }
}

std::expected<std::vector<float>, std::error_code> read_take_file(const fs::path& path) {
    const auto refuse = [] { return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence)); };
    errno = 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!in) return std::unexpected(last_error());
    std::array<std::uint8_t, kWavF32HeaderBytes> h{};
    if (std::fread(h.data(), 1, h.size(), in.get()) != h.size()) return refuse();
    const auto tag = [&](std::size_t at, const char* t) { return std::memcmp(&h[at], t, 4) == 0; };
    if (!tag(0, "RIFF") || !tag(8, "WAVE") || !tag(12, "fmt ") || !tag(36, "fact") || !tag(48, "data")) return refuse();
    if (h[20] != 3 || h[21] != 0 || h[34] != 32 || h[35] != 0) return refuse();
    const std::uint64_t n = le_u32(&h[52]) / 4;
    std::vector<float> samples(n);
    if constexpr (std::endian::native == std::endian::little) {
        if (std::fread(samples.data(), sizeof(float), n, in.get()) != n) return refuse();
    } else {
        std::array<std::uint8_t, 4> b{};
        for (std::uint64_t i = 0; i < n; ++i) {
            if (std::fread(b.data(), 1, 4, in.get()) != 4) return refuse();
            samples[i] = std::bit_cast<float>(le_u32(b.data()));
        }
    }
    return samples;
}

}  // namespace kv::audio
