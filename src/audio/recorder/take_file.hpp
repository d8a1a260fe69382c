// One track's file of a take, written while the take runs: the samples go to
// "<name>.kv-part" as they arrive, its header is rewritten now and then to
// claim only what is already written, and the file takes its final name
// ("take-{n}-{k}.wav") only once it is complete. A crash leaves a part file
// whose header never claims more than its body. A write that fails (a full
// disk) ends the file: a recording keeps the whole frames that reached the
// disk before it, a render's capture is removed.
//
// The file is written with plain system calls through a buffer of its own,
// so the writer always knows how many bytes the system took.
//
// Threads: the recorder thread (blocking file I/O); read_take_file any
// non-real-time thread.
#pragma once

#include <cstdint>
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
    int fd = -1;
    std::unique_ptr<std::uint8_t[]> buffer;  // bytes not handed to the system yet
    std::size_t buffered = 0;
    std::uint64_t samples = 0;        // samples appended so far
    std::uint64_t bytes_on_disk = 0;  // bytes the system took, header included
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::uint32_t take_no = 0;
    std::size_t track = 0;
    bool staged = false;   // keeps its own name when finished (a render's capture)
    std::error_code error;  // the first failure; nothing more is written after it
};

// The part file of a take's track `k`: a name whose final form
// ("take-{take_no}-{k}.wav", else "take-{take_no}-{k}-{m}.wav") and part form
// are both free, created exclusively in `folder` (created with its parents),
// with a header that claims no samples yet. A failure is kept in `error`.
[[nodiscard]] std::unique_ptr<TakeFile> open_take_file(const std::filesystem::path& folder, std::uint32_t take_no,
                                                       std::size_t k, std::uint32_t sample_rate,
                                                       std::uint16_t channels);

// A render's capture staged at `path` (an export's part file, beside its
// destination): created or truncated, and left under that name when
// finished. A failure is kept in `error`.
[[nodiscard]] std::unique_ptr<TakeFile> open_staged_take_file(const std::filesystem::path& path,
                                                              std::uint32_t take_no, std::uint32_t sample_rate,
                                                              std::uint16_t channels);

// Appends samples (interleaved channels). Does nothing after a failure.
void append_take_samples(TakeFile& file, std::span<const float> samples) noexcept;

// Pushes the written samples to the file and rewrites the header to claim
// exactly them.
void checkpoint_take_file(TakeFile& file) noexcept;

// What a failed write leaves of the file.
enum class PartialTake : std::uint8_t {
    Keep,     // the whole frames written before the failure, under the final name
    Discard,  // nothing
};

// A finished file: where it is and what it holds, and the failure that cut
// it short (if any).
struct FinishedTakeFile {
    std::filesystem::path path;  // empty: nothing is left on disk
    std::uint64_t samples = 0;   // samples the file holds
    std::error_code error;       // the first failure; with a path, the file ends at the last whole frame before it
};

// Finishes the header, closes the file and gives it its final name (a free
// one: a name taken meanwhile is never replaced; a staged file keeps its
// name). After a failure the file is cut to the whole frames that reached
// the disk and kept when `partial` says so and at least one frame did;
// otherwise it is removed.
[[nodiscard]] FinishedTakeFile finish_take_file(TakeFile& file, PartialTake partial);

// Closes and removes the part file.
void discard_take_file(TakeFile& file) noexcept;

// The part form of a final take name: the extension becomes "kv-part".
[[nodiscard]] std::filesystem::path take_part_path(const std::filesystem::path& final_path);

// The samples of a 32-bit float file as the recorder writes it (a 56-byte
// header: "fmt " of format 3 with 32 bits, "fact", then "data"). A file
// that is not such a file, or is shorter than its header says, is refused.
[[nodiscard]] std::expected<std::vector<float>, std::error_code> read_take_file(const std::filesystem::path& path);

}  // namespace kv::audio
