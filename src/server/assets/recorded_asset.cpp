#include "server/assets/recorded_asset.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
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

constexpr std::string_view kRecordedLinkTag = "take ";

fs::path recorded_link_path(const fs::path& dir, std::string_view hash) {
    return dir / (std::string(hash) + ".take");
}

// Reads one unsigned number and the space after it off the front of `text`.
template <class T>
bool take_link_number(std::string_view& text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end == text.data() || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

}  // namespace

std::string recorded_source_text(const RecordedSource& source, const fs::path& dir) {
    // A recording below the cache folder's root is named from the folder:
    // shorter, and it stays right when the whole data root moves.
    fs::path named = source.file;
    const fs::path relative = source.file.lexically_proximate(dir);
    if (source.file.is_absolute() && dir.is_absolute() && !relative.empty() &&
        relative.native().size() < source.file.native().size()) {
        named = relative;
    }
    return fmt::format("{}{} {} {} {} {}", kRecordedLinkTag, source.sample_rate, source.channels,
                       source.first_frame, source.frames, named.native());
}

std::optional<RecordedSource> parse_recorded_source_text(std::string_view text,
                                                         const fs::path& dir) {
    if (!text.starts_with(kRecordedLinkTag)) return std::nullopt;
    text.remove_prefix(kRecordedLinkTag.size());
    RecordedSource out;
    if (!take_link_number(text, out.sample_rate) || !take_link_number(text, out.channels) ||
        !take_link_number(text, out.first_frame) || !take_link_number(text, out.frames) ||
        text.empty()) {
        return std::nullopt;
    }
    if (out.sample_rate == 0 || out.channels == 0) return std::nullopt;
    const fs::path named{std::string(text)};
    out.file = named.is_absolute() ? named : (dir / named).lexically_normal();
    return out;
}

bool link_recorded_source(const fs::path& dir, std::string_view hash,
                          const RecordedSource& source) {
    if (!is_storable_asset_hash(hash)) return false;
    const fs::path link = recorded_link_path(dir, hash);
    std::error_code ec;
    fs::remove(link, ec);
    const std::string text = recorded_source_text(source, dir);
    return ::symlink(text.c_str(), link.c_str()) == 0;
}

audio::SharedDecodedAudio load_recorded_source(const fs::path& dir, std::string_view hash) {
    if (!is_storable_asset_hash(hash)) return nullptr;
    std::error_code ec;
    const fs::path text = fs::read_symlink(recorded_link_path(dir, hash), ec);
    if (ec) return nullptr;
    const std::optional<RecordedSource> source = parse_recorded_source_text(text.native(), dir);
    if (!source) return nullptr;
    auto samples = audio::read_take_file(source->file);
    if (!samples) {
        recorded_asset_log().warn("The recording {} of asset {} cannot be read: {}",
                                  source->file.string(), hash, samples.error().message());
        return nullptr;
    }
    const std::uint64_t ch = source->channels;
    if (source->frames > samples->size() / ch ||
        source->first_frame > samples->size() / ch - source->frames) {
        recorded_asset_log().warn("The recording {} of asset {} holds fewer frames than its clip",
                                  source->file.string(), hash);
        return nullptr;
    }
    const auto from = static_cast<std::ptrdiff_t>(source->first_frame * ch);
    const auto to = static_cast<std::ptrdiff_t>((source->first_frame + source->frames) * ch);
    std::vector<float> part;
    if (from == 0 && static_cast<std::size_t>(to) == samples->size()) {
        part = std::move(*samples);
    } else {
        part.assign(samples->begin() + from, samples->begin() + to);
    }
    return audio::make_decoded_audio(std::move(part), source->sample_rate, source->channels);
}

bool persist_recorded_asset(std::string_view hash, audio::SharedDecodedAudio audio,
                            RecordedSource source) {
    return persist_recorded_asset_in(engine_assets_dir(), hash, std::move(audio),
                                     std::move(source));
}

bool persist_recorded_asset_in(const fs::path& dir, std::string_view hash,
                               audio::SharedDecodedAudio audio, RecordedSource source) {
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
