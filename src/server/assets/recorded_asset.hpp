// A recorded clip's audio is the recording itself: frames of a take file in
// the recordings folder. Its asset is cached like any other, but where that
// write fails (the take filled the disk), a link in the cache folder,
// "<hash>.take", names the recording and the frames, so a restart still
// finds the audio the clip holds.
//
// The link is a symbolic link whose text is the record ("take1 <rate>
// <channels> <first frame> <frames> <recording's bytes> <frames' checksum>
// <recording>", the recording relative to the cache folder where it lies
// below the same root). Its text needs no data block of the disk, so it can
// be made on a disk the take filled, where a file of any size cannot; the
// cache's trim leaves links alone.
//
// Take files are numbered anew by every run, and the recordings folder is
// emptied with the temporary folder: a later run's take can stand under the
// name a link gives. A link is honoured only while its recording has the
// size and the frames it was written for; links of the older form ("take
// <rate> <channels> <first frame> <frames> <recording>") only while the
// recording is not newer than the link.
//
// Threads: any non-real-time thread; file I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::server {

// Frames [first_frame, first_frame + frames) of the take file `file`, of
// `channels` interleaved at `sample_rate`.
struct RecordedSource {
    std::filesystem::path file;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint64_t first_frame = 0;
    std::uint64_t frames = 0;
    // What identifies the recording the frames came from: its size in bytes
    // and the checksum (recorded_frames_checksum) of the frames. Both 0 in a
    // link of the older form, which carries neither.
    std::uint64_t file_bytes = 0;
    std::uint64_t checksum = 0;
    bool operator==(const RecordedSource&) const = default;
};

// A 64-bit checksum of samples' bit patterns (FNV-1a over 32-bit words).
// Pure.
[[nodiscard]] std::uint64_t recorded_frames_checksum(std::span<const float> samples) noexcept;

// The link's text for `source`, a link made in `dir`, and its reading
// (nullopt for any other text). Pure.
[[nodiscard]] std::string recorded_source_text(const RecordedSource& source,
                                               const std::filesystem::path& dir);
[[nodiscard]] std::optional<RecordedSource> parse_recorded_source_text(
    std::string_view text, const std::filesystem::path& dir);

// Makes "<hash>.take" in `dir` for `source` (an older link of the hash is
// replaced), with the recording's present size. False when the hash is not
// storable, the recording cannot be looked at or the link cannot be made.
bool link_recorded_source(const std::filesystem::path& dir, std::string_view hash,
                          const RecordedSource& source);

// The audio "<hash>.take" in `dir` names; nullptr (with a WARN that the
// take's audio is gone) when its recording is gone, unreadable, shorter than
// the frames or no longer the recording the link was written for; nullptr
// when there is no such link.
[[nodiscard]] audio::SharedDecodedAudio load_recorded_source(const std::filesystem::path& dir,
                                                             std::string_view hash);

// persist_decoded_asset with HeavySlot::Wait for a recorded clip's audio,
// with the link made when the cache file cannot be written; a WARN when
// neither can be made (the audio then lives in memory only). Returns
// whether a writer was started.
bool persist_recorded_asset(std::string_view hash, audio::SharedDecodedAudio audio,
                            RecordedSource source);
bool persist_recorded_asset_in(const std::filesystem::path& dir, std::string_view hash,
                               audio::SharedDecodedAudio audio, RecordedSource source);

}  // namespace kv::server
