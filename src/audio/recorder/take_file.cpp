#include "audio/recorder/take_file.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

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

// Rewrites the header in place, then returns to the end of the data.
void write_header(TakeFile& f) noexcept {
    const auto header = wav_f32_header(f.samples, f.sample_rate, f.channels);
    errno = 0;
    if (std::fseek(f.file, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), f.file) != header.size() ||
        std::fseek(f.file, 0, SEEK_END) != 0) {
        f.error = last_error();
    }
}

std::uint32_t le_u32(const std::uint8_t* at) noexcept {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8U) |
           (static_cast<std::uint32_t>(at[2]) << 16U) | (static_cast<std::uint32_t>(at[3]) << 24U);
}

}  // namespace

TakeFile::~TakeFile() {
    if (file != nullptr) std::fclose(file);
}

fs::path take_part_path(const fs::path& final_path) {
    fs::path part = final_path;
    part.replace_extension("kv-part");
    return part;
}

std::unique_ptr<TakeFile> open_take_file(const fs::path& folder, std::uint32_t take_no, std::size_t k,
                                         std::uint32_t sample_rate, std::uint16_t channels) {
    auto f = std::make_unique<TakeFile>();
    f->sample_rate = std::max<std::uint32_t>(sample_rate, 1);
    f->channels = channels;
    f->take_no = take_no;
    f->track = k;
    std::error_code ec;
    fs::create_directories(folder, ec);  // a failure shows in the open below
    for (unsigned m = 1; m < 10000; ++m) {
        const fs::path final_path = final_name(folder, take_no, k, m);
        const fs::path part = take_part_path(final_path);
        f->part = part;
        if (!name_free(final_path)) continue;
        errno = 0;
        f->file = std::fopen(part.c_str(), "wbx");
        if (f->file != nullptr) break;
        if (errno == EEXIST) continue;
        f->error = last_error();
        return f;
    }
    if (f->file == nullptr) {
        f->error = std::make_error_code(std::errc::file_exists);
        return f;
    }
    (void)std::setvbuf(f->file, nullptr, _IOFBF, kFileBufferBytes);
    write_header(*f);
    return f;
}

void append_take_samples(TakeFile& f, std::span<const float> samples) noexcept {
    if (f.file == nullptr || f.error || samples.empty()) return;
    errno = 0;
    if constexpr (std::endian::native == std::endian::little) {
        if (std::fwrite(samples.data(), sizeof(float), samples.size(), f.file) != samples.size()) {
            f.error = last_error();
            return;
        }
    } else {
        std::array<std::uint8_t, 4096> chunk{};
        for (std::size_t at = 0; at < samples.size();) {
            const std::size_t n = std::min(chunk.size() / 4, samples.size() - at);
            for (std::size_t i = 0; i < n; ++i) {
                const auto v = std::bit_cast<std::uint32_t>(samples[at + i]);
                for (int b = 0; b < 4; ++b) chunk[4 * i + b] = static_cast<std::uint8_t>((v >> (8 * b)) & 0xFFU);
            }
            if (std::fwrite(chunk.data(), 1, 4 * n, f.file) != 4 * n) {
                f.error = last_error();
                return;
            }
            at += n;
        }
    }
    f.samples += samples.size();
}

void checkpoint_take_file(TakeFile& f) noexcept {
    if (f.file == nullptr || f.error) return;
    // The body reaches the file before the header claims it.
    errno = 0;
    if (std::fflush(f.file) != 0) {
        f.error = last_error();
        return;
    }
    write_header(f);
    errno = 0;
    if (!f.error && std::fflush(f.file) != 0) f.error = last_error();
}

std::expected<fs::path, std::error_code> finish_take_file(TakeFile& f) {
    checkpoint_take_file(f);
    if (f.file != nullptr) {
        errno = 0;
        const int closed = std::fclose(f.file);
        f.file = nullptr;
        if (closed != 0 && !f.error) f.error = last_error();
    }
    if (!f.error) {
        // The part name was claimed with a free final name; should that name
        // have been taken meanwhile, the next free one is used.
        const fs::path folder = f.part.parent_path();
        for (unsigned m = 1; m < 10000; ++m) {
            const fs::path final_path = final_name(folder, f.take_no, f.track, m);
            if (!name_free(final_path)) continue;
            std::error_code ec;
            fs::rename(f.part, final_path, ec);
            if (ec) {
                f.error = ec;
                break;
            }
            return final_path;
        }
        if (!f.error) f.error = std::make_error_code(std::errc::file_exists);
    }
    discard_take_file(f);
    return std::unexpected(f.error);
}

void discard_take_file(TakeFile& f) noexcept {
    if (f.file != nullptr) {
        std::fclose(f.file);
        f.file = nullptr;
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
