/*
 * Turns decoded audio into cache files and back, keeps their folder under a size cap and builds
 * float WAV bytes. A persist checks the hash and the path, claims the hash, tries for a heavy-job
 * slot and hands the audio to a detached thread, which stores the file and trims the folder.
 * Loading goes the other way: the file's bytes are read whole and parsed, and a hash with no file
 * goes to the recorded-source lookup. Writers and shutdown code share one mutex-guarded record of
 * hashes in progress, which must show a kept write from before its thread starts until its failure
 * callback has run.
 */
#include "server/assets/asset_cache.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/log/log.hpp"
#include "platform/paths.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/assets/recorded_asset.hpp"
#include "server/caps/env_text.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

// Writes sizeof(T) bytes, lowest first, so 0x0102 as a 16-bit value becomes 02 01. Shifting makes
// the result independent of host byte order and of the alignment of `at`. Callers name T
// explicitly because it fixes the field width.
template <class T>
void put_le(std::uint8_t* at, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
T get_le(const std::uint8_t* at) noexcept {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | (static_cast<T>(at[i]) << (8 * i)));
    return value;
}

// Hashes whose cache file is being written now: a second persist of the
// same hash waits for nothing and writes nothing, so two writers never share
// a temporary file.
// Writes of HeavySlot::Wait keep a take's or a bounce's only lasting copy;
// a shutdown waits for them (`kept`) and for the completions that may still
// start one.
struct WritingHashes {
    std::mutex mutex;
    std::set<std::string, std::less<>> hashes;  // guarded by mutex
    std::set<std::string, std::less<>> kept;    // guarded by mutex
    std::size_t kept_completions = 0;           // guarded by mutex
    std::atomic<bool> hurry{false};             // shutting down: no waiting for a slot
};

// Never destroyed: a detached cache writer can still release its hash while
// the process runs its exit handlers.
WritingHashes& writing_hashes() {
    static auto* const writing = new WritingHashes;
    return *writing;
}

// Test and insert are one step under the lock, so of two threads claiming the same hash exactly
// one gets true. Whoever gets true must call release_writing on every path, or the hash could not
// be written again in this process.
bool claim_writing(std::string_view hash) {
    WritingHashes& w = writing_hashes();
    std::lock_guard lock(w.mutex);
    return w.hashes.emplace(hash).second;
}

void release_writing(const std::string& hash) {
    WritingHashes& w = writing_hashes();
    std::lock_guard lock(w.mutex);
    // Both sets are cleared under one lock; for a write that was not marked kept, the second erase
    // does nothing.
    w.hashes.erase(hash);
    w.kept.erase(hash);
}

void mark_kept(const std::string& hash) {
    WritingHashes& w = writing_hashes();
    std::lock_guard lock(w.mutex);
    w.kept.insert(hash);
}

// Lets tests hold every cache write back, as a slow disk does, to show what
// a shutdown right after a take keeps. Read once.
std::chrono::milliseconds test_write_delay() {
    static const std::chrono::milliseconds delay = [] {
        const auto text = env_text("KV_TEST_ASSET_WRITE_DELAY_MS");
        int ms = 0;
        // from_chars leaves ms at 0 when the text is no number or does not fit an int. With the
        // clamp, "250" gives 250 ms, "-5" gives none and "90000" gives 60000.
        if (text) (void)std::from_chars(text->data(), text->data() + text->size(), ms);
        return std::chrono::milliseconds(std::clamp(ms, 0, 60'000));
    }();
    return delay;
}

// How often a cache write that waits for a heavy-job slot looks again.
constexpr std::chrono::milliseconds kHeavySlotRetry{10};

bool write_whole_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the state is tested, because buffered bytes may reach the disk only here; an
    // error during the destructor's own close would go unseen.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

bool is_storable_asset_hash(std::string_view hash) noexcept {
    if (hash.empty() || hash.size() > kMaxStorableHashBytes) return false;
    // Plain ranges keep the answer independent of the locale. Refusing '.' rules out ".." and also
    // means that no hash can equal another asset's ".tmp" name.
    return std::ranges::all_of(hash, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

fs::path engine_assets_dir() {
    const auto local = env_text("LOCALAPPDATA");
    fs::path dir = local ? fs::path(*local) : platform::temp_dir();
    dir /= "Korvel";
    dir /= "engine-assets";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

std::vector<std::uint8_t> cached_asset_image(const audio::DecodedAudio& audio) {
    const std::uint64_t n = audio.samples.size();
    // The vector starts zeroed, which leaves bytes 6 and 7 of the header at zero without a write.
    // Two samples give 16 + 8 = 24 bytes.
    std::vector<std::uint8_t> image(kCachedAssetHeaderBytes + 4 * n);
    put_le<std::uint32_t>(image.data(), audio.sample_rate);
    put_le<std::uint16_t>(image.data() + 4, audio.channels);
    put_le<std::uint64_t>(image.data() + 8, n);
    std::uint8_t* at = image.data() + kCachedAssetHeaderBytes;
    for (const float s : audio.samples) {
        // The bit pattern is stored, not a converted number, so each sample reads back bit for
        // bit.
        put_le<std::uint32_t>(at, std::bit_cast<std::uint32_t>(s));
        at += 4;
    }
    return image;
}

audio::SharedDecodedAudio parse_cached_asset_image(std::span<const std::uint8_t> image) {
    // Must come first: it makes the header reads below stay in bounds and keeps the unsigned
    // subtraction from wrapping. A 24-byte image then has room for (24 - 16) / 4 = 2 samples, and
    // a count of 3 is refused.
    if (image.size() < kCachedAssetHeaderBytes) return nullptr;
    const std::uint64_t n = get_le<std::uint64_t>(image.data() + 8);
    // Compared without overflow, so a huge count in a damaged file is
    // refused like any other short file.
    if (n > (image.size() - kCachedAssetHeaderBytes) / 4) return nullptr;
    const std::uint32_t rate = get_le<std::uint32_t>(image.data());
    const std::uint16_t channels = get_le<std::uint16_t>(image.data() + 4);
    std::vector<float> samples(n);
    const std::uint8_t* at = image.data() + kCachedAssetHeaderBytes;
    for (std::uint64_t i = 0; i < n; ++i, at += 4) samples[i] = std::bit_cast<float>(get_le<std::uint32_t>(at));
    return audio::make_decoded_audio(std::move(samples), rate, channels);
}

audio::SharedDecodedAudio load_cached_asset(const fs::path& dir, std::string_view hash) {
    if (!is_storable_asset_hash(hash)) return nullptr;
    const fs::path path = dir / std::string(hash);
    std::error_code ec;
    // Only a missing or non-regular file leads to the recorded source; a cache file that is there
    // but unreadable or too short gives nullptr.
    if (!fs::is_regular_file(path, ec)) return load_recorded_source(dir, hash);
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return nullptr;
    return parse_cached_asset_image(image);
}

audio::SharedDecodedAudio load_engine_asset(std::string_view hash) {
    if (!is_storable_asset_hash(hash)) return nullptr;
    return load_cached_asset(engine_assets_dir(), hash);
}

bool persist_decoded_asset(std::string_view hash, audio::SharedDecodedAudio audio, HeavySlot slot) {
    if (!is_storable_asset_hash(hash) || !audio) return false;
    return persist_decoded_asset_in(engine_assets_dir(), hash, std::move(audio), kAssetCacheCapBytes, slot);
}

bool persist_decoded_asset_in(const fs::path& dir, std::string_view hash, audio::SharedDecodedAudio audio,
                              std::uint64_t cap_bytes, HeavySlot slot, std::function<void()> if_not_stored) {
    if (!is_storable_asset_hash(hash) || !audio) return false;
    const fs::path path = dir / std::string(hash);
    // The check below does not follow links, so even a dangling link counts as an entry. A query
    // that fails reports a type other than not_found and so also prevents the write.
    std::error_code ec;
    // A cached file is never rewritten, even when the audio differs.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return false;
    if (!claim_writing(hash)) return false;
    // Tried on the caller's thread, so that a Skip write learns at once whether it can go ahead
    // and starts no thread when it cannot.
    const bool has_slot = try_take_heavy_job_slot();
    if (!has_slot && slot == HeavySlot::Skip) {
        release_writing(std::string(hash));
        return false;
    }
    // Marked before the thread exists, so a shutdown that asks for pending writes cannot miss one
    // that is just starting.
    if (slot == HeavySlot::Wait) mark_kept(std::string(hash));
    try {
        std::thread([path, audio = std::move(audio), cap_bytes, key = std::string(hash), has_slot,
                     if_not_stored = std::move(if_not_stored)] {
            // Tracks what this thread really holds: a write hurried past the wait has no slot and
            // must not release one below. Skip writes arrive with a slot and never enter the loop.
            bool holds_slot = has_slot;
            while (!holds_slot && !writing_hashes().hurry.load(std::memory_order_acquire)) {
                holds_slot = try_take_heavy_job_slot();
                if (!holds_slot) std::this_thread::sleep_for(kHeavySlotRetry);
            }
            if (const auto delay = test_write_delay(); delay.count() > 0) std::this_thread::sleep_for(delay);
            // The callback runs before the hash is released, so a kept write stays listed as
            // pending until its failure has been handled.
            if (!store_cached_asset(path, *audio, cap_bytes) && if_not_stored) if_not_stored();
            release_writing(key);
            if (holds_slot) release_heavy_job_slot();
        }).detach();
    } catch (const std::system_error&) {
        // No thread: give the slot back; the asset stays in memory only.
        release_writing(std::string(hash));
        if (has_slot) release_heavy_job_slot();
        if (if_not_stored) if_not_stored();
        return false;
    }
    return true;
}

// Keep the object alive until the persist call has returned. By then the hash is in `kept`, so a
// shutdown sees either the count or the hash, with no gap between them.
KeptAssetWork::KeptAssetWork() {
    WritingHashes& w = writing_hashes();
    std::lock_guard lock(w.mutex);
    ++w.kept_completions;
}

KeptAssetWork::~KeptAssetWork() {
    WritingHashes& w = writing_hashes();
    std::lock_guard lock(w.mutex);
    --w.kept_completions;
}

PendingKeptWrites pending_kept_asset_writes() {
    WritingHashes& w = writing_hashes();
    // Both parts are copied under one lock, so work passing from completion to write cannot slip
    // between two reads.
    std::lock_guard lock(w.mutex);
    return PendingKeptWrites{{w.kept.begin(), w.kept.end()}, w.kept_completions};
}

// The flag is never reset, so later Wait writes do not wait for a slot either. A writer asleep
// between tries notices it after about one retry interval.
void hurry_kept_asset_writes() noexcept { writing_hashes().hurry.store(true, std::memory_order_release); }

bool store_cached_asset(const fs::path& path, const audio::DecodedAudio& audio, std::uint64_t cap_bytes) {
    bool stored = false;
    try {
        const std::vector<std::uint8_t> image = cached_asset_image(audio);
        // The temporary file sits beside its target, so the rename stays within one folder and a
        // reader of the final name does not meet a half-written file.
        fs::path tmp = path;
        tmp += ".tmp";
        if (write_whole_file(tmp, image)) {
            std::error_code ec;
            fs::rename(tmp, path, ec);
            stored = !ec;
        }
        if (!stored) {
            std::error_code ec;
            fs::remove(tmp, ec);
        }
    } catch (const std::bad_alloc&) {
        // Too large to image in memory now: the asset stays in memory only.
    }
    (void)trim_engine_assets_cache(path.parent_path(), cap_bytes);
    return stored;
}

std::optional<std::uint64_t> trim_engine_assets_cache(const fs::path& dir, std::uint64_t cap_bytes) {
    struct Entry {
        fs::path path;
        fs::file_time_type written;
        std::uint64_t size = 0;
    };
    std::vector<Entry> files;
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A failed step ends the scan, and the entries gathered so far are used.
        if (ec) break;
        std::error_code fec;
        const auto status = it->symlink_status(fec);
        if (fec || status.type() != fs::file_type::regular) continue;
        const auto size = it->file_size(fec);
        if (fec) continue;
        const auto written = it->last_write_time(fec);
        if (fec) continue;
        files.push_back(Entry{it->path(), written, size});
        total += size;
    }
    if (total <= cap_bytes) return std::nullopt;
    // Files with equal times keep the order in which the folder listed them.
    std::ranges::stable_sort(files, {}, &Entry::written);
    for (const Entry& f : files) {
        if (total <= cap_bytes) break;
        std::error_code rec;
        // A file that cannot be removed stays in the total and the loop goes on to the next
        // oldest. With a cap of 10 and sizes 6, 5 and 4 from oldest to newest, removing the 6
        // leaves 9 and ends the loop.
        if (fs::remove(f.path, rec) && !rec) total -= std::min(total, f.size);
    }
    log().info("engine-assets cache trimmed to {} MB", total / 1'048'576);
    return total;
}

std::array<std::uint8_t, kWavF32HeaderBytes> wav_f32_header(std::uint64_t n, std::uint32_t sample_rate,
                                                            std::uint16_t channels) {
    // Used only as the divisor for the frame count, to avoid dividing by zero; the channel fields
    // keep the value given.
    const std::uint16_t counted = channels == 0 ? std::uint16_t{1} : channels;
    std::array<std::uint8_t, kWavF32HeaderBytes> h{};
    std::uint8_t* b = h.data();
    std::memcpy(b, "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes, hence 56 - 8 = 48 plus the data. For 960
    // stereo samples it is 3888, the data size 3840 and the frame count 480.
    put_le<std::uint32_t>(b + 4, static_cast<std::uint32_t>(4 * n + 48));
    std::memcpy(b + 8, "WAVE", 4);
    std::memcpy(b + 12, "fmt ", 4);
    put_le<std::uint32_t>(b + 16, 16);
    put_le<std::uint16_t>(b + 20, 3);  // IEEE float
    put_le<std::uint16_t>(b + 22, channels);
    put_le<std::uint32_t>(b + 24, sample_rate);
    put_le<std::uint32_t>(b + 28, static_cast<std::uint32_t>(std::uint64_t{sample_rate} * channels * 4));
    put_le<std::uint16_t>(b + 32, static_cast<std::uint16_t>(channels * 4));
    put_le<std::uint16_t>(b + 34, 32);
    std::memcpy(b + 36, "fact", 4);
    put_le<std::uint32_t>(b + 40, 4);
    put_le<std::uint32_t>(b + 44, static_cast<std::uint32_t>(n / counted));
    std::memcpy(b + 48, "data", 4);
    put_le<std::uint32_t>(b + 52, static_cast<std::uint32_t>(4 * n));
    return h;
}

std::string encode_wav_f32(std::span<const float> samples, std::uint32_t sample_rate, std::uint16_t channels) {
    const std::uint64_t n = samples.size();
    // Sized in full up front, so the header and samples are written in place through `b` without
    // the string reallocating.
    std::string wav(kWavF32HeaderBytes + 4 * n, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(wav.data());
    const auto header = wav_f32_header(n, sample_rate, channels);
    std::memcpy(b, header.data(), header.size());
    std::uint8_t* at = b + kWavF32HeaderBytes;
    for (const float s : samples) {
        put_le<std::uint32_t>(at, std::bit_cast<std::uint32_t>(s));
        at += 4;
    }
    return wav;
}

}  // namespace kv::server
