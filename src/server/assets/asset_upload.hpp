// Asset uploads over /ws: the front end sends decoded audio as binary
// frames, either one whole-asset frame (0xB7) or a sequence of chunks
// (0xBA) that are assembled here in order. A finished asset goes to
// mount_uploaded_asset. Every failure is one WARN line; the client is never
// answered from here.
//
// Whole-asset frame: u8 0xB7, u8 version 1, u8 channels (0 = 1), u8 unused,
// u32 rate, u32 frames, u16 hash length L, L hash bytes, samples.
// Chunk frame: u8 0xBA, u8 version 1, u8 channels (0 = 1), u8 flags (bit 0:
// last), u32 rate, u32 declared total frames, u32 chunk frames, u32 offset,
// u16 L, L hash bytes, samples. All little-endian, samples f32 interleaved.
//
// Chunked uploads are bounded: one declares at most 2 GiB of samples, all
// pending together hold at most 4 GiB of received samples, and one that
// receives nothing for ten minutes is discarded, so a client cannot make the
// engine hold memory it never sends. A declared size costs nothing until its
// samples arrive: the buffer grows with the chunks (never beyond the
// declared total), and the growth and the copy of a chunk run outside the
// shared lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv::server {

struct AppState;

inline constexpr std::uint8_t kWholeAssetTag = 0xB7;
inline constexpr std::uint8_t kAssetChunkTag = 0xBA;
inline constexpr std::size_t kWholeAssetHeaderBytes = 14;
inline constexpr std::size_t kAssetChunkHeaderBytes = 22;

struct UploadLimits {
    std::uint64_t max_upload_bytes = std::uint64_t{2} << 30;   // one declared asset
    std::uint64_t max_pending_bytes = std::uint64_t{4} << 30;  // all pending together
    std::chrono::steady_clock::duration expiry = std::chrono::minutes(10);
};

// One chunked upload being assembled. `samples` holds exactly the frames
// received so far (channels × received_frames values); its capacity grows
// by doubling, capped at the declared total.
struct PendingUpload {
    std::vector<float> samples;  // written only by the chunk that has the upload checked out
    std::uint64_t total_frames = 0;
    std::uint64_t received_frames = 0;  // also the offset the next chunk must carry
    std::uint64_t counted_bytes = 0;    // this upload's share of pending_bytes
    std::uint32_t sample_rate = 1;      // the first chunk's rate, 0 stored as 1
    std::uint16_t channels = 1;
    bool busy = false;  // a chunk is being copied in, outside the lock
    std::chrono::steady_clock::time_point last_chunk{};
};

// Every connection's uploads in progress. The mutex is held for look-ups,
// order checks and the byte count, never across a buffer's growth, a
// sample copy or the mount. An entry is checked out (busy) while one chunk
// copies into it; a chunk of another connection that meets it then breaks
// the order and removes it, as two uploads of one hash always disturb each
// other.
struct PendingUploads {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<PendingUpload>> by_hash;  // guarded by mutex
    std::uint64_t pending_bytes = 0;  // received sample bytes of every entry; guarded by mutex
};

// Handles one binary frame of a /ws client. Blocking thread (it may mount an
// asset); frames of one connection must come one after another.
void receive_asset_frames(const AppState& app, std::span<const std::uint8_t> frame);
void receive_asset_frames(const AppState& app, std::span<const std::uint8_t> frame, const UploadLimits& limits,
                          std::chrono::steady_clock::time_point now);

// Discards the uploads that received no chunk within `limits.expiry` (WARN
// line each). Runs before every chunk and from a periodic server task, so
// an abandoned upload goes even when no other upload follows. Any
// non-real-time thread; takes the uploads' lock briefly.
void expire_abandoned_uploads(PendingUploads& uploads, const UploadLimits& limits,
                              std::chrono::steady_clock::time_point now);

// Hash bytes as text: invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace kv::server
