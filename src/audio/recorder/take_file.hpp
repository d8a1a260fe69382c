// One track's file of a take, written while the take runs: the samples go to
// "<name>.kv-part" as they arrive, its header is rewritten now and then to
// claim only what is already written, and the file takes its final name
// ("take-{n}-{k}.wav") only once it is complete. A crash leaves a part file
// whose header never claims more than its body; a failed write leaves
// nothing.
//
// Threads: the recorder thread (blocking file I/O); read_take_file any
// non-real-time thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace kv::audio {

struct TakeFile {
    TakeFile() = default;
    TakeFile(const TakeFile&) = delete;
    TakeFile& operator=(const TakeFile&) = delete;
    ~TakeFile();  // closes a file still open; removes nothing

    std::filesystem::path part;  // where the samples are written
    std::FILE* file = nullptr;
    std::uint64_t samples = 0;   // samples written so far
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::uint32_t take_no = 0;
    std::size_t track = 0;
    std::error_code error;       // the first failure; nothing more is written after it
};

// The part file of a take's track `k`: a name whose final form
// ("take-{take_no}-{k}.wav", else "take-{take_no}-{k}-{m}.wav") and part form
// are both free, created exclusively in `folder` (created with its parents),
// with a header that claims no samples yet. A failure is kept in `error`.
[[nodiscard]] std::unique_ptr<TakeFile> open_take_file(const std::filesystem::path& folder, std::uint32_t take_no,
                                                       std::size_t k, std::uint32_t sample_rate,
                                                       std::uint16_t channels);

// Appends samples (interleaved channels). Does nothing after a failure.
void append_take_samples(TakeFile& file, std::span<const float> samples) noexcept;

// Pushes the written samples to the file and rewrites the header to claim
// exactly them.
void checkpoint_take_file(TakeFile& file) noexcept;

// Finishes the header, closes the file and gives it its final name (a free
// one: a name taken meanwhile is never replaced). On any failure the part
// file is removed and the error returned.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> finish_take_file(TakeFile& file);

// Closes and removes the part file.
void discard_take_file(TakeFile& file) noexcept;

// The part form of a final take name: the extension becomes "kv-part".
[[nodiscard]] std::filesystem::path take_part_path(const std::filesystem::path& final_path);

// The samples of a 32-bit float file as the recorder writes it (a 56-byte
// header: "fmt " of format 3 with 32 bits, "fact", then "data"). A file
// that is not such a file, or is shorter than its header says, is refused.
[[nodiscard]] std::expected<std::vector<float>, std::error_code> read_take_file(const std::filesystem::path& path);

}  // namespace kv::audio
