/*
 * Turns binary upload frames into finished assets. A whole-asset frame is checked, copied and
 * mounted in one go, while chunks build up a pending entry that all connections share, keyed by
 * hash. A chunk is validated first, then takes the uploads' lock to check its order and reserve
 * its bytes, copies without the lock while the entry is marked busy, and takes the lock again to
 * record progress. The chunk flagged as last removes a complete entry and mounts its samples.
 * Entries leave the map only through remove_pending, which keeps the shared byte count in step.
 */
#include "server/assets/asset_upload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <optional>

#include "core/log/log.hpp"
#include "server/assets/asset_mount.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {
namespace {

spdlog::logger& asset_upload_log() { return core::logger(core::LogTarget::ServerRoutes); }

// Builds the value byte by byte, lowest first, so `at` needs no alignment. The bytes 10 27 (hex)
// give 0x2710, or 10000. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T asset_upload_get_le(const std::uint8_t* at) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (static_cast<T>(at[i]) << (8 * i)));
    return value;
}

static_assert(std::endian::native == std::endian::little, "samples are copied as little-endian words");

std::vector<float> copy_samples(const std::uint8_t* at, std::uint64_t count) {
    std::vector<float> out(count);
    if (count != 0) std::memcpy(out.data(), at, count * sizeof(float));  // little-endian host
    return out;
}

// The caller has checked that the 14 header bytes are there; everything after them is checked here
// against `need`. With 2 channels, 480 frames and a 10-byte hash, `need` is 14 + 10 + 4 * 960 =
// 3864 bytes. Bytes beyond that are ignored.
void whole_asset(const AppState& app, std::span<const std::uint8_t> f) {
    const std::uint16_t channels = f[2] == 0 ? std::uint16_t{1} : f[2];
    const std::uint32_t rate = asset_upload_get_le<std::uint32_t>(&f[4]);
    const std::uint64_t frames = asset_upload_get_le<std::uint32_t>(&f[8]);
    const std::uint64_t hash_len = asset_upload_get_le<std::uint16_t>(&f[12]);
    const std::uint64_t count = channels * frames;
    const std::uint64_t need = kWholeAssetHeaderBytes + hash_len + 4 * count;
    if (f.size() < need) {
        asset_upload_log().warn("Asset upload truncated: have {} need {}", f.size(), need);
        return;
    }
    std::string hash = decode_utf8_lossy(f.subspan(kWholeAssetHeaderBytes, hash_len));
    std::vector<float> samples;
    // The length check has already tied `count` to bytes that really arrived, so a false header
    // cannot ask for more memory than the frame's own size. A failed allocation costs this upload
    // only.
    try {
        samples = copy_samples(&f[kWholeAssetHeaderBytes + hash_len], count);
    } catch (const std::bad_alloc&) {
        asset_upload_log().warn("Asset {} could not be allocated ({} bytes) — dropping upload", hash_prefix(hash), 4 * count);
        return;
    }
    mount_uploaded_asset(app, std::move(hash), channels, rate, std::move(samples));
}

using UploadMap = std::unordered_map<std::string, std::shared_ptr<PendingUpload>>;

// Takes an entry out of the map with its share of the byte count. Caller
// holds the uploads' lock.
void remove_pending(PendingUploads& uploads, UploadMap::iterator it) {
    // The std::min keeps the unsigned total from wrapping below zero. Clearing counted_bytes
    // matters because a copying chunk may still hold the entry after it has left the map.
    uploads.pending_bytes -= std::min(uploads.pending_bytes, it->second->counted_bytes);
    it->second->counted_bytes = 0;
    uploads.by_hash.erase(it);
}

// Uploads whose client stopped sending give their memory back. Caller
// holds the uploads' lock.
void expire_abandoned(PendingUploads& uploads, const UploadLimits& limits, std::chrono::steady_clock::time_point now) {
    for (auto it = uploads.by_hash.begin(); it != uploads.by_hash.end();) {
        // A busy entry is kept whatever its age, because a chunk is being copied into it right
        // now. An idle one goes as soon as its age reaches the limit exactly.
        if (it->second->busy || now - it->second->last_chunk < limits.expiry) {
            ++it;
            continue;
        }
        asset_upload_log().warn("Asset {} upload abandoned after {} of {} frames — discarding", hash_prefix(it->first),
                   it->second->received_frames, it->second->total_frames);
        // Steps on before the erase: erasing from an unordered_map invalidates only the iterator
        // of the erased element, so `it` stays usable.
        auto gone = it++;
        remove_pending(uploads, gone);
    }
}

// Appends `count` samples to the buffer, growing it by doubling but never
// beyond `declared` values, so memory follows what was received. Runs
// outside the uploads' lock; throws std::bad_alloc when it cannot grow.
void append_samples(std::vector<float>& samples, const std::uint8_t* data, std::uint64_t count,
                    std::uint64_t declared) {
    if (count == 0) return;
    const std::uint64_t need = samples.size() + count;
    if (samples.capacity() < need) {
        // With 10000 values declared and a capacity of 4096, a need of 6144 reserves 8192; a later
        // need of 9000 would double to 16384 and is cut to 10000. The reserve comes before the
        // resize, so a failed allocation leaves the samples received so far untouched.
        const std::uint64_t doubled = std::max<std::uint64_t>(need, 2 * samples.capacity());
        samples.reserve(std::min(doubled, std::max(declared, need)));
    }
    const std::size_t at = samples.size();
    samples.resize(need);
    std::memcpy(samples.data() + at, data, count * sizeof(float));  // little-endian host
}

// Carries the hash and the entry out of the locked block, so that the mount can run after the lock
// is gone.
struct Finished {
    std::string hash;
    std::shared_ptr<PendingUpload> upload;
};

void chunk(const AppState& app, std::span<const std::uint8_t> f, const UploadLimits& limits,
           std::chrono::steady_clock::time_point now) {
    const std::uint16_t channels = f[2] == 0 ? std::uint16_t{1} : f[2];
    const bool last = (f[3] & 1U) != 0;
    const std::uint32_t rate = asset_upload_get_le<std::uint32_t>(&f[4]);
    const std::uint64_t total = asset_upload_get_le<std::uint32_t>(&f[8]);
    const std::uint64_t frames = asset_upload_get_le<std::uint32_t>(&f[12]);
    const std::uint64_t offset = asset_upload_get_le<std::uint32_t>(&f[16]);
    const std::uint64_t hash_len = asset_upload_get_le<std::uint16_t>(&f[20]);
    // All sizes are worked out in 64 bits. The channel count is one byte and the frame count 32
    // bits, so neither this product nor `need` can overflow.
    const std::uint64_t count = channels * frames;
    const std::uint64_t need = kAssetChunkHeaderBytes + hash_len + 4 * count;
    if (f.size() < need) {
        asset_upload_log().warn("Asset chunk truncated: have {} need {}", f.size(), need);
        return;
    }
    // Since offset plus frames never passes the total, the buffer cannot outgrow the declared
    // size, which append_samples uses as its cap.
    if (offset + frames > total) {
        asset_upload_log().warn("Asset chunk overruns its declared total — dropping upload");
        return;
    }
    std::string hash = decode_utf8_lossy(f.subspan(kAssetChunkHeaderBytes, hash_len));
    const std::uint64_t declared_bytes = 4 * channels * total;
    // Checking at offset 0 is enough, because later chunks must repeat the same channels and
    // total. With 2 channels, 300,000,000 frames declare 2,400,000,000 bytes, which is over the
    // default limit of 2,147,483,648.
    if (offset == 0 && declared_bytes > limits.max_upload_bytes) {
        asset_upload_log().warn("Asset {} declares {} bytes, over the {}-byte upload limit — dropping upload", hash_prefix(hash),
                   declared_bytes, limits.max_upload_bytes);
        return;
    }
    const std::uint8_t* data = &f[kAssetChunkHeaderBytes + hash_len];
    const std::uint64_t chunk_bytes = 4 * count;
    PendingUploads& uploads = *app.pending_uploads;

    // Check the chunk against its upload and count its bytes; the entry is
    // then checked out for the copy.
    std::shared_ptr<PendingUpload> entry;
    {
        std::lock_guard lock(uploads.mutex);
        expire_abandoned(uploads, limits, now);
        if (offset == 0) {
            // A chunk at offset 0 always restarts the upload of its hash.
            if (auto old = uploads.by_hash.find(hash); old != uploads.by_hash.end()) remove_pending(uploads, old);
            auto fresh = std::make_shared<PendingUpload>();
            fresh->total_frames = total;
            fresh->sample_rate = rate == 0 ? 1U : rate;
            fresh->channels = channels;
            fresh->last_chunk = now;
            uploads.by_hash.insert_or_assign(hash, std::move(fresh));
        }
        // Looked up again so that a fresh entry and a continued one take the same path. A fresh
        // entry passes the order check below because its received_frames is 0, like the offset.
        const auto it = uploads.by_hash.find(hash);
        if (it == uploads.by_hash.end()) {
            // Its upload never began, or already ended or failed.
            asset_upload_log().warn("Asset {} chunk at offset {} has no upload pending — dropping chunk",
                                    hash_prefix(hash), offset);
            return;
        }
        PendingUpload& p = *it->second;
        // Chunks must join without gap or overlap: after 4096 received frames, only offset 4096 is
        // accepted. A mismatch discards the whole upload, and the client has to begin again at
        // offset 0. The rate is not compared; the first chunk's rate stands.
        if (p.busy || p.received_frames != offset || p.channels != channels || p.total_frames != total) {
            asset_upload_log().warn("Asset chunk out of order for {} — discarding upload", hash_prefix(hash));
            remove_pending(uploads, it);
            return;
        }
        if (uploads.pending_bytes + chunk_bytes > limits.max_pending_bytes) {
            asset_upload_log().warn("Asset {} refused: pending uploads would exceed {} bytes — dropping upload",
                       hash_prefix(hash), limits.max_pending_bytes);
            remove_pending(uploads, it);
            return;
        }
        // The bytes are counted before they are copied, so that chunks arriving on other
        // connections during the copy already see them in the total.
        uploads.pending_bytes += chunk_bytes;
        p.counted_bytes += chunk_bytes;
        p.last_chunk = now;
        p.busy = true;
        // This shared pointer keeps the entry and its buffer alive if another connection removes
        // it from the map during the copy.
        entry = it->second;
    }

    // The growth and the copy run without the lock: other connections'
    // chunks go on meanwhile.
    bool copied = true;
    // The exception must not leave this function here, or the entry would stay busy and never
    // expire. The failure is noted and dealt with under the lock below.
    try {
        append_samples(entry->samples, data, count, std::uint64_t{channels} * total);
    } catch (const std::bad_alloc&) {
        copied = false;
    }

    std::optional<Finished> finished;
    {
        std::lock_guard lock(uploads.mutex);
        entry->busy = false;
        const auto it = uploads.by_hash.find(hash);
        // Restarted or removed by another connection meanwhile: the entry
        // left the count when it left the map.
        if (it == uploads.by_hash.end() || it->second != entry) return;
        if (!copied) {
            asset_upload_log().warn("Asset {} could not be allocated ({} bytes) — dropping upload", hash_prefix(hash),
                       declared_bytes);
            remove_pending(uploads, it);
            return;
        }
        // Progress is recorded only after a successful copy, which keeps received_frames in step
        // with the number of samples in the buffer.
        entry->received_frames = offset + frames;
        // Reaching the total does not finish an upload; the flag does. An empty chunk whose offset
        // equals the total may carry it.
        if (!last) return;
        if (entry->received_frames != entry->total_frames) {
            asset_upload_log().warn("Asset {} ended {} frames short of its declared {} — discarding", hash_prefix(hash),
                       entry->total_frames - entry->received_frames, entry->total_frames);
            remove_pending(uploads, it);
            return;
        }
        // The hash is copied out first, because remove_pending destroys the map node that `it`
        // points to. The removal also takes the bytes off the pending total before the mount
        // starts.
        finished = Finished{it->first, entry};
        remove_pending(uploads, it);
    }
    // The mount runs after the lock is released.
    PendingUpload& done = *finished->upload;
    mount_uploaded_asset(app, std::move(finished->hash), done.channels, done.sample_rate, std::move(done.samples));
}

}  // namespace

// Copies valid sequences unchanged and replaces each broken one. The bytes E2 82 41 give one
// U+FFFD and then "A": 82 is a valid second byte, 41 is not a valid third, and decoding resumes at
// 41.
std::string decode_utf8_lossy(std::span<const std::uint8_t> b) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // A `len` of 0 marks a byte that cannot start a sequence. `lo` and `hi` bound the second
        // byte only: E0 and F0 narrow it to shut out overlong forms, ED to shut out surrogates,
        // and F4 to stay within U+10FFFF.
        std::size_t len = 0;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        if (len == 0) {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // The longest valid start of a sequence becomes one replacement.
        std::size_t n = 1;
        // Stops at the end of the input too, so a sequence cut short there becomes a single
        // replacement. `n` starts at 1, so the outer loop always moves forward.
        while (n < len && i + n < b.size()) {
            const std::uint8_t next = b[i + n];
            const std::uint8_t min = n == 1 ? lo : 0x80;
            const std::uint8_t max = n == 1 ? hi : 0xBF;
            if (next < min || next > max) break;
            ++n;
        }
        if (n == len) {
            out.append(reinterpret_cast<const char*>(&b[i]), len);
        } else {
            out.append(kReplacement);
        }
        i += n;
    }
    return out;
}

void expire_abandoned_uploads(PendingUploads& uploads, const UploadLimits& limits,
                              std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(uploads.mutex);
    expire_abandoned(uploads, limits, now);
}

void receive_asset_frames(const AppState& app, std::span<const std::uint8_t> frame) {
    receive_asset_frames(app, frame, UploadLimits{}, std::chrono::steady_clock::now());
}

// The first byte selects the kind of frame and the second must be version 1. The size checks here
// guarantee a full fixed header, which chunk and whole_asset read without checking again.
void receive_asset_frames(const AppState& app, std::span<const std::uint8_t> frame, const UploadLimits& limits,
                          std::chrono::steady_clock::time_point now) {
    if (!frame.empty() && frame[0] == kAssetChunkTag) {
        if (frame.size() < kAssetChunkHeaderBytes || frame[1] != 1) {
            asset_upload_log().warn("Ignoring malformed chunk frame ({} bytes)", frame.size());
            return;
        }
        chunk(app, frame, limits, now);
        return;
    }
    if (!frame.empty() && frame[0] == kWholeAssetTag && frame.size() >= kWholeAssetHeaderBytes && frame[1] == 1) {
        whole_asset(app, frame);
        return;
    }
    asset_upload_log().warn("Ignoring malformed binary frame ({} bytes)", frame.size());
}

}  // namespace kv::server
