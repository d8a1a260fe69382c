/*
 * Keeps a recorded asset readable from its recording when the decoded-asset cache could not store
 * it. The fallback is a symbolic link named after the hash, whose target is a line of text to
 * parse and not a path to follow. Persisting hands the cache writer a callback that makes this
 * link. Loading parses the text, checks that the recording is still the one described, and cuts
 * out the asset's frames. The text's writer and parser must change together, and the checksum must
 * stay the same for links already on disk.
 */
#include "server/assets/recorded_asset.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/recorder/take_file.hpp"
#include "core/log/log.hpp"
#include "server/assets/asset_cache.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;

spdlog::logger& recorded_asset_log() { return core::logger(core::LogTarget::ServerRoutes); }

// The link's forms: the current one names the recording's size and the
// frames' checksum; the older one only the frames.
constexpr std::string_view kRecordedLinkTag = "take1 ";
// Neither tag is a prefix of the other: the fifth character is a digit in one and a space in the
// other.
constexpr std::string_view kOlderLinkTag = "take ";

fs::path recorded_link_path(const fs::path& dir, std::string_view hash) {
    return dir / (std::string(hash) + ".take");
}

// Reads one unsigned number (in `base`) and the space after it off the
// front of `text`.
template <class T>
bool take_link_number(std::string_view& text, T& out, int base = 10) {
    // from_chars skips no leading blanks and reports a value too large for T, so a doubled space
    // or an oversized field makes the link invalid. The space after the number is required because
    // another field or the path must follow.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    if (ec != std::errc{} || end == text.data() || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

// The source's frames out of the whole recording `samples`; nullopt when
// the recording is shorter than them.
std::optional<std::span<const float>> source_frames(const RecordedSource& source,
                                                    std::span<const float> samples) {
    // Compares in whole frames and subtracts instead of adding, so huge numbers from a link cannot
    // overflow. With 1000 samples in 2 channels there are 500 frames; 60 frames from frame 450
    // fail, since 450 is more than 500 - 60.
    const std::uint64_t ch = source.channels;
    if (ch == 0 || source.frames > samples.size() / ch ||
        source.first_frame > samples.size() / ch - source.frames) {
        return std::nullopt;
    }
    return samples.subspan(static_cast<std::size_t>(source.first_frame * ch),
                           static_cast<std::size_t>(source.frames * ch));
}

void warn_take_audio_gone(const RecordedSource& source, std::string_view hash, std::string_view why) {
    recorded_asset_log().warn("The recording {} of asset {} {}: the take's audio is gone",
                              source.file.string(), hash, why);
}

// A link of the older form names no identity; a recording written after the
// link cannot be the one it was made for.
bool recording_predates_link(const fs::path& link, const fs::path& recording) {
    struct stat link_stat {};
    struct stat file_stat {};
    // lstat reads the link's own time, where stat would try to follow its text as a path. If
    // either time cannot be read the answer is false, and the caller then refuses the recording.
    // Equal times count as predating.
    if (::lstat(link.c_str(), &link_stat) != 0 || ::stat(recording.c_str(), &file_stat) != 0) return false;
    const auto at = [](const struct timespec& t) { return std::pair{t.tv_sec, t.tv_nsec}; };
    return at(file_stat.st_mtim) <= at(link_stat.st_mtim);
}

}  // namespace

// Mixes in the bit pattern of each sample, in order, so even 0.0 and -0.0 give different results.
// An empty span returns the starting value.
std::uint64_t recorded_frames_checksum(std::span<const float> samples) noexcept {
    std::uint64_t h = 14695981039346656037ULL;
    for (const float s : samples) {
        h ^= std::bit_cast<std::uint32_t>(s);
        h *= 1099511628211ULL;
    }
    return h;
}

std::string recorded_source_text(const RecordedSource& source, const fs::path& dir) {
    // A recording below the cache folder's root is named from the folder:
    // shorter, and it stays right when the whole data root moves.
    fs::path named = source.file;
    const fs::path relative = source.file.lexically_proximate(dir);
    // For the folder /data/cache, /data/takes/a.wav becomes ../takes/a.wav, 14 characters instead
    // of 17, and is used. A relative form that is not shorter is passed over for the full path.
    if (source.file.is_absolute() && dir.is_absolute() && !relative.empty() &&
        relative.native().size() < source.file.native().size()) {
        named = relative;
    }
    // The path comes last because it may contain spaces; the parser takes everything after the
    // numbers as the path.
    return fmt::format("{}{} {} {} {} {} {:016x} {}", kRecordedLinkTag, source.sample_rate, source.channels,
                       source.first_frame, source.frames, source.file_bytes, source.checksum, named.native());
}

std::optional<RecordedSource> parse_recorded_source_text(std::string_view text,
                                                         const fs::path& dir) {
    const bool current = text.starts_with(kRecordedLinkTag);
    if (!current && !text.starts_with(kOlderLinkTag)) return std::nullopt;
    text.remove_prefix(current ? kRecordedLinkTag.size() : kOlderLinkTag.size());
    RecordedSource out;
    if (!take_link_number(text, out.sample_rate) || !take_link_number(text, out.channels) ||
        !take_link_number(text, out.first_frame) || !take_link_number(text, out.frames)) {
        return std::nullopt;
    }
    // An older link leaves file_bytes and checksum at their defaults; load_recorded_source reads
    // them only for the current form.
    if (current && (!take_link_number(text, out.file_bytes) || !take_link_number(text, out.checksum, 16))) {
        return std::nullopt;
    }
    if (text.empty() || out.sample_rate == 0 || out.channels == 0) return std::nullopt;
    const fs::path named{std::string(text)};
    // Undoes the shortening by text alone, without touching the disk: /data/cache and
    // ../takes/a.wav give /data/takes/a.wav again.
    out.file = named.is_absolute() ? named : (dir / named).lexically_normal();
    return out;
}

bool link_recorded_source(const fs::path& dir, std::string_view hash, const RecordedSource& source) {
    if (!is_storable_asset_hash(hash)) return false;
    // The link names the recording as it is now: its size, and the checksum
    // of the frames read back from it.
    RecordedSource named = source;
    std::error_code ec;
    named.file_bytes = fs::file_size(source.file, ec);
    if (ec) return false;
    // The checksum is taken from the file and not from the audio in memory, so loading later
    // compares like with like. A recording that cannot be read back, or is too short, gets no
    // link.
    const auto samples = audio::read_take_file(source.file);
    if (!samples) return false;
    const auto frames = source_frames(source, *samples);
    if (!frames) return false;
    named.checksum = recorded_frames_checksum(*frames);
    const fs::path link = recorded_link_path(dir, hash);
    // symlink fails when the name already exists, so an earlier link has to go first. An error
    // here needs no check of its own, because a link that remains makes the symlink call fail.
    fs::remove(link, ec);
    const std::string text = recorded_source_text(named, dir);
    return ::symlink(text.c_str(), link.c_str()) == 0;
}

// Runs the cheap checks first: the size or the file times before the whole recording is read, then
// the frame range, then the checksum. A missing or unparsable link returns nullptr silently, while
// a recording that fails a check is logged.
audio::SharedDecodedAudio load_recorded_source(const fs::path& dir, std::string_view hash) {
    if (!is_storable_asset_hash(hash)) return nullptr;
    const fs::path link = recorded_link_path(dir, hash);
    std::error_code ec;
    const fs::path text = fs::read_symlink(link, ec);
    if (ec) return nullptr;
    const std::optional<RecordedSource> source = parse_recorded_source_text(text.native(), dir);
    if (!source) return nullptr;
    const bool identified = text.native().starts_with(kRecordedLinkTag);
    if (identified) {
        // A size that cannot be read is not refused here; read_take_file then fails or succeeds on
        // its own, and its error gives the log line a reason.
        const std::uint64_t bytes = fs::file_size(source->file, ec);
        if (!ec && bytes != source->file_bytes) {
            warn_take_audio_gone(*source, hash, "is not the recording its link was written for");
            return nullptr;
        }
    } else if (fs::exists(source->file, ec) && !recording_predates_link(link, source->file)) {
        warn_take_audio_gone(*source, hash, "was written after its link");
        return nullptr;
    }
    auto samples = audio::read_take_file(source->file);
    if (!samples) {
        warn_take_audio_gone(*source, hash, fmt::format("cannot be read ({})", samples.error().message()));
        return nullptr;
    }
    const auto frames = source_frames(*source, *samples);
    if (!frames) {
        warn_take_audio_gone(*source, hash, "holds fewer frames than its clip");
        return nullptr;
    }
    if (identified && recorded_frames_checksum(*frames) != source->checksum) {
        warn_take_audio_gone(*source, hash, "is not the recording its link was written for");
        return nullptr;
    }
    std::vector<float> part;
    // Equal sizes mean the asset is the entire recording, so the buffer is moved instead of
    // copied. `frames` points into that buffer and is not used afterwards.
    if (frames->size() == samples->size()) {
        part = std::move(*samples);
    } else {
        part.assign(frames->begin(), frames->end());
    }
    // The rate and channel count come from the link, not from the recording.
    return audio::make_decoded_audio(std::move(part), source->sample_rate, source->channels);
}

bool persist_recorded_asset(std::string_view hash, audio::SharedDecodedAudio audio,
                            RecordedSource source) {
    return persist_recorded_asset_in(engine_assets_dir(), hash, std::move(audio),
                                     std::move(source));
}

bool persist_recorded_asset_in(const fs::path& dir, std::string_view hash,
                               audio::SharedDecodedAudio audio, RecordedSource source) {
    // Owns copies of the folder, hash and source, so it stays valid if it is called after this
    // function has returned and the caller's string behind `hash` is gone.
    auto if_not_stored = [dir, key = std::string(hash), source = std::move(source)] {
        if (link_recorded_source(dir, key, source)) {
            recorded_asset_log().warn(
                "The recorded asset {} could not be cached; it is read from its recording {} "
                "instead",
                key, source.file.string());
        } else {
            recorded_asset_log().warn(
                "The recorded asset {} could neither be cached nor linked to its recording {}: its "
                "clip "
                "finds no audio after a restart",
                key, source.file.string());
        }
    };
    return persist_decoded_asset_in(dir, hash, std::move(audio), kAssetCacheCapBytes,
                                    HeavySlot::Wait, std::move(if_not_stored));
}

}  // namespace kv::server
