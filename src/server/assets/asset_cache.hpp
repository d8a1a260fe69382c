// The decoded-asset cache: one file per asset in the engine-assets folder,
// named by the asset hash, holding the samples in their in-memory form, so
// an asset survives a restart without being uploaded again. The folder is
// capped at 3 GiB, oldest files first out.
//
// Asset hashes come from clients. Only hashes made of letters, digits, '-'
// and '_', at most 128 bytes long, are ever joined to the folder path; any
// other hash has no cache file (reads find none, writes are skipped), so no
// client text can name a file outside the folder.
//
// File layout (little-endian): u32 sample rate, u16 channels, u16 zero,
// u64 sample count n, then n f32 samples. 16 + 4n bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::server {

inline constexpr std::uint64_t kAssetCacheCapBytes = 3'221'225'472;  // 3 GiB
inline constexpr std::size_t kMaxStorableHashBytes = 128;
inline constexpr std::size_t kCachedAssetHeaderBytes = 16;

// Whether `hash` may name a cache file: 1..128 bytes of [A-Za-z0-9_-].
[[nodiscard]] bool is_storable_asset_hash(std::string_view hash) noexcept;

// <LOCALAPPDATA or the temp folder>/Korvel/engine-assets, created (with its
// parents) on every call; a creation error is ignored. Any thread; file I/O.
[[nodiscard]] std::filesystem::path engine_assets_dir();

// The file image of one asset.
[[nodiscard]] std::vector<std::uint8_t> cached_asset_image(const audio::DecodedAudio& audio);

// Reads a file image; nullptr when it is shorter than its header says.
// Rate 0 reads as 1, channels 0 and 1 as 1; bytes after the samples are
// ignored.
[[nodiscard]] audio::SharedDecodedAudio parse_cached_asset_image(std::span<const std::uint8_t> image);

// The cached asset under `hash` in `dir`, or without its file the part of
// a recording its link names (server/assets/recorded_asset.hpp); nullptr
// when the hash is not storable or neither is there and whole. Does not
// touch the asset table. Any non-real-time thread; reads the whole file.
[[nodiscard]] audio::SharedDecodedAudio load_cached_asset(const std::filesystem::path& dir, std::string_view hash);

// load_cached_asset in engine_assets_dir().
[[nodiscard]] audio::SharedDecodedAudio load_engine_asset(std::string_view hash);

// What a cache write does when all heavy-job slots are busy: give up (the
// asset then lives in memory only), or wait on its own thread for a slot.
enum class HeavySlot : std::uint8_t { Skip, Wait };

// Starts writing the asset's cache file on a thread of its own and returns
// at once. Nothing happens when the hash is not storable, a file (or any
// entry) already stands at its path, the same hash is being written right
// now, or (with HeavySlot::Skip) no heavy-job slot is free: the asset then
// lives in memory only. With HeavySlot::Wait the writer thread waits until a
// slot is free. Returns whether a writer was started. Any non-real-time
// thread.
bool persist_decoded_asset(std::string_view hash, audio::SharedDecodedAudio audio,
                           HeavySlot slot = HeavySlot::Skip);
// `if_not_stored` runs on the writer thread when the file could not be
// written.
bool persist_decoded_asset_in(const std::filesystem::path& dir, std::string_view hash,
                              audio::SharedDecodedAudio audio, std::uint64_t cap_bytes = kAssetCacheCapBytes,
                              HeavySlot slot = HeavySlot::Skip, std::function<void()> if_not_stored = {});

// A completion that may still start a write of HeavySlot::Wait (a take's
// or a bounce's audio) holds one of these while it runs, so a shutdown
// waits for its write too. Any non-real-time thread.
struct KeptAssetWork {
    KeptAssetWork();
    ~KeptAssetWork();
    KeptAssetWork(const KeptAssetWork&) = delete;
    KeptAssetWork& operator=(const KeptAssetWork&) = delete;
};

// What the writes of HeavySlot::Wait still have to do: the hashes being
// written and the completions that may start more.
struct PendingKeptWrites {
    std::vector<std::string> hashes;
    std::size_t completions = 0;
    [[nodiscard]] bool empty() const noexcept { return hashes.empty() && completions == 0; }
};
[[nodiscard]] PendingKeptWrites pending_kept_asset_writes();

// At shutdown: writes of HeavySlot::Wait that wait for a heavy-job slot go
// ahead without one (the jobs holding the slots end with the process), so
// they finish before the process does. Any thread; never blocks.
void hurry_kept_asset_writes() noexcept;

// The writer thread's body: writes "<hash>.tmp" in one call, renames it
// over the target, then trims the folder to `cap_bytes`. Returns whether the
// file was written and renamed. Failures are silent and leave no ".tmp"
// file behind (a full disk would otherwise keep a partial one).
bool store_cached_asset(const std::filesystem::path& path, const audio::DecodedAudio& audio,
                        std::uint64_t cap_bytes = kAssetCacheCapBytes);

// Deletes the oldest regular files (by last-write time, stable) until the
// folder's regular files total at most `cap_bytes`; subfolders and links are
// neither counted nor removed. Logs "engine-assets cache trimmed to {} MB"
// and returns the new total when it had to trim; nullopt otherwise.
std::optional<std::uint64_t> trim_engine_assets_cache(const std::filesystem::path& dir,
                                                      std::uint64_t cap_bytes = kAssetCacheCapBytes);

// A complete 32-bit float WAV file (56 + 4n bytes: "fmt " of format 3, a
// "fact" chunk with the frame count, "data" with the samples unchanged).
// On this little-endian host the samples' bytes follow the header as they
// lie in memory, so a server can send the header and then the samples
// themselves, piece by piece, without building the file.
inline constexpr std::size_t kWavF32HeaderBytes = 56;
[[nodiscard]] std::array<std::uint8_t, kWavF32HeaderBytes> wav_f32_header(std::uint64_t sample_count,
                                                                          std::uint32_t sample_rate,
                                                                          std::uint16_t channels);
[[nodiscard]] std::string encode_wav_f32(std::span<const float> samples, std::uint32_t sample_rate,
                                         std::uint16_t channels);

}  // namespace kv::server
