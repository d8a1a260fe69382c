#include "server/jobs/recording_takes.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/session/clip_json.hpp"
#include "core/tempo/tempo_map.hpp"
#include "server/assets/asset_cache.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/recorded_asset.hpp"
#include "server/context/client_id.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

spdlog::logger& recording_takes_log() { return core::logger(core::LogTarget::ServerRoutes); }

std::string recording_uuid() { return client_id_text(new_client_id()); }

struct PlacedPart {
    core::Clip clip;
    std::string hash;
    double duration_secs = 0.0;
};

}  // namespace

std::vector<TakePart> take_parts(std::uint64_t frames, double start_beats, std::uint64_t latency_frames,
                                 std::span<const audio::TakeCut> cuts) {
    std::vector<TakePart> parts;
    std::uint64_t first = 0;
    double at = start_beats;
    for (const audio::TakeCut& cut : cuts) {
        const std::uint64_t end =
            std::clamp<std::uint64_t>(cut.frame > frames - std::min(frames, latency_frames) ? frames
                                                                                             : cut.frame + latency_frames,
                                      first, frames);
        if (end > first) parts.push_back(TakePart{first, end - first, at});
        first = end;
        at = cut.beats;
    }
    if (frames > first) parts.push_back(TakePart{first, frames - first, at});
    return parts;
}

std::vector<TakePiece> take_pieces(std::span<const TakePart> parts, const core::TempoMap& map,
                                   std::uint32_t sample_rate) {
    const double sr = static_cast<double>(std::max<std::uint32_t>(sample_rate, 1));
    // Each part's frames on the timeline, in whole frames.
    struct Span {
        double secs = 0.0;  // where the part's first frame was played
        std::int64_t from = 0;
        std::int64_t to = 0;
    };
    constexpr double kFarFrames = 4.0e18;
    std::vector<Span> spans;
    spans.reserve(parts.size());
    for (const TakePart& p : parts) {
        const double secs = core::timeline_beats_to_seconds(map, p.start_beats);
        const double at = std::clamp(secs * sr, -kFarFrames, kFarFrames);
        const std::int64_t from = std::isfinite(at) ? std::llround(at) : 0;
        const auto frames = static_cast<std::int64_t>(std::min<std::uint64_t>(p.frames, std::uint64_t{1} << 62));
        spans.push_back({std::isfinite(secs) ? secs : 0.0, from, from + frames});
    }
    std::vector<TakePiece> pieces;
    // Beside each piece: its frames on the timeline and the newer part over it.
    struct Placed {
        std::int64_t from = 0;
        std::int64_t to = 0;
        std::optional<std::size_t> under;
    };
    std::vector<Placed> placed;
    std::vector<std::int64_t> edges;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const Span own = spans[i];
        const std::int64_t lo = std::max<std::int64_t>(own.from, 0);
        if (own.to <= lo) continue;
        edges.assign({lo, own.to});
        for (std::size_t j = i + 1; j < spans.size(); ++j) {
            for (const std::int64_t e : {spans[j].from, spans[j].to}) {
                if (e > lo && e < own.to) edges.push_back(e);
            }
        }
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        // The beat where the part's frame `offset` was played.
        const auto beats_at = [&](std::uint64_t offset) {
            if (offset == 0) return parts[i].start_beats;
            return core::timeline_seconds_to_beats(map, own.secs + static_cast<double>(offset) / sr);
        };
        const auto emit = [&](std::int64_t from, std::int64_t to, std::optional<std::size_t> under) {
            const auto offset = static_cast<std::uint64_t>(from - own.from);
            const auto frames = static_cast<std::uint64_t>(to - from);
            // A part trimmed at beat 0 starts there, with the frame played
            // nearest to it, and its frames play on from there: its length
            // is theirs, not shortened or lengthened by the fraction of a
            // frame between that frame and beat 0.
            const bool trimmed_at_zero = from == 0 && own.from < 0;
            const double start = std::max(trimmed_at_zero ? 0.0 : beats_at(offset), 0.0);
            const double end = trimmed_at_zero
                                   ? core::timeline_seconds_to_beats(
                                         map, core::timeline_beats_to_seconds(map, 0.0) + static_cast<double>(frames) / sr)
                                   : beats_at(offset + frames);
            pieces.push_back(TakePiece{i, offset, frames, start, std::max(end - start, 0.0), std::nullopt});
            placed.push_back(Placed{from, to, under});
        };
        // The newest later part over each stretch between edges; stretches
        // under the same one (or under none) make one piece.
        const auto newest_over = [&](std::int64_t a, std::int64_t b) -> std::optional<std::size_t> {
            for (std::size_t j = spans.size(); j-- > i + 1;) {
                if (spans[j].from <= a && b <= spans[j].to) return j;
            }
            return std::nullopt;
        };
        std::int64_t piece_from = lo;
        std::optional<std::size_t> piece_under = newest_over(edges[0], edges[1]);
        for (std::size_t k = 1; k + 1 < edges.size(); ++k) {
            const std::optional<std::size_t> under = newest_over(edges[k], edges[k + 1]);
            if (under == piece_under) continue;
            emit(piece_from, edges[k], piece_under);
            piece_from = edges[k];
            piece_under = under;
        }
        emit(piece_from, own.to, piece_under);
    }
    // A piece under part j lies within one piece of j: no part newer than j
    // reaches into its stretch (it would have split it), so j's stretches
    // there are under none and make one piece. That piece is heard over it.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (!placed[k].under) continue;
        for (std::size_t q = k + 1; q < pieces.size(); ++q) {
            if (pieces[q].part == *placed[k].under && placed[q].from <= placed[k].from && placed[k].to <= placed[q].to) {
                pieces[k].group = q;
                pieces[q].group = q;
                break;
            }
        }
    }
    return pieces;
}

void finish_recording(const AppState& app, audio::RecordedTake take) {
    if (take.frames == 0) {
        const std::string text = "Recording on '" + take.track_id +
                                 "' captured no audio — the input device never delivered samples. Check the "
                                 "track's input and the capture device.";
        recording_takes_log().warn("{}", text);
        broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", text}});
        return;
    }
    const std::uint32_t sr = std::max<std::uint32_t>(take.sample_rate, 1);
    const std::uint16_t ch = std::max<std::uint16_t>(take.channels, 1);
    const std::uint64_t frames = std::min<std::uint64_t>(take.frames, take.samples.size() / ch);
    const double latency = std::isfinite(take.latency_secs) ? std::max(take.latency_secs, 0.0) : 0.0;
    const auto latency_frames = static_cast<std::uint64_t>(std::llround(latency * sr));
    const std::vector<TakePart> parts = take_parts(frames, take.start_beats, latency_frames, take.cuts);
    // The take is placed through the tempo map it was played under: a
    // frame's beat is where its second falls, not its seconds at one tempo.
    core::TempoMap map;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        map = core::build_tempo_map(st.tempo_points, st.transport.bpm);
    }
    const std::vector<TakePiece> pieces = take_pieces(parts, map, sr);
    if (pieces.empty()) {
        recording_takes_log().info("Recording on {} (take #{}) holds nothing played from beat 0 on: no clip",
                                   take.track_id, take.take_no);
        return;
    }

    // One asset per part; the part's clips play stretches of it.
    std::vector<std::string> part_hashes(parts.size());
    std::vector<double> part_secs(parts.size(), 0.0);
    for (const TakePiece& piece : pieces) {
        const std::size_t k = piece.part;
        if (!part_hashes[k].empty()) continue;
        const TakePart& part = parts[k];
        const auto from = static_cast<std::ptrdiff_t>(part.first * ch);
        const auto to = static_cast<std::ptrdiff_t>((part.first + part.frames) * ch);
        std::vector<float> samples;
        if (parts.size() == 1) {
            samples = std::move(take.samples);
            samples.resize(static_cast<std::size_t>(to));
        } else {
            samples.assign(take.samples.begin() + from, take.samples.begin() + to);
        }
        part_hashes[k] = parts.size() == 1 ? "rec-" + std::to_string(take.take_no) + "-" + recording_uuid()
                                           : "rec-" + std::to_string(take.take_no) + "-" + std::to_string(k) + "-" +
                                                 recording_uuid();
        part_secs[k] = static_cast<double>(part.frames) / sr;
        auto buffer = audio::make_decoded_audio(std::move(samples), sr, ch);
        insert_asset(*app.assets, part_hashes[k], buffer);
        // The cache write waits for a heavy-job slot rather than being
        // skipped, or the clip would lose its audio with the next start;
        // where it fails, the asset is read from the recording instead.
        if (take.path.empty()) {
            (void)persist_decoded_asset(part_hashes[k], std::move(buffer), HeavySlot::Wait);
        } else {
            (void)persist_recorded_asset(part_hashes[k], std::move(buffer),
                                         RecordedSource{take.path, sr, ch, part.first, part.frames});
        }
    }

    std::vector<PlacedPart> placed;
    for (const TakePiece& piece : pieces) {
        PlacedPart p;
        p.hash = part_hashes[piece.part];
        p.duration_secs = static_cast<double>(piece.frames) / sr;
        core::Clip& clip = p.clip;
        clip.id = recording_uuid();
        clip.track_id = take.track_id;
        clip.start_beats = piece.start_beats;
        clip.name = "Recording";
        clip.kind = "audio";
        clip.source = "desktop";
        clip.asset_hash = p.hash;
        clip.gain = 1.0;
        // A piece that begins inside its part's audio plays from there.
        if (piece.offset != 0) clip.source_offset_sec = static_cast<double>(piece.offset) / sr;
        clip.length_beats = piece.length_beats;
        placed.push_back(std::move(p));
    }
    // Passes over the same passage (a loop's, or a seek back into what the
    // take already holds) would all sound at once: they become takes of one
    // another, the newest active and the others muted. A piece under no
    // newer part stays heard on its own.
    std::vector<std::string> group_ids(placed.size());
    bool grouped = false;
    for (std::size_t k = 0; k < placed.size(); ++k) {
        if (!pieces[k].group) continue;
        const std::size_t newest = *pieces[k].group;
        if (group_ids[newest].empty()) group_ids[newest] = recording_uuid();
        core::Clip& clip = placed[k].clip;
        clip.take_id = group_ids[newest];
        clip.take_active = k == newest;
        clip.muted = k != newest;
        grouped = true;
    }

    std::vector<nlohmann::json> events;
    {
        std::lock_guard lock(app.engine_state->mutex);
        for (const PlacedPart& p : placed) {
            app.engine_state->state.clips.push_back(p.clip);
            events.push_back(nlohmann::json{{"event", "CLIP_ADDED"}, {"clip", core::clip_to_json_value(p.clip)}});
        }
    }
    std::vector<bool> announced(parts.size(), false);
    for (std::size_t k = 0; k < placed.size(); ++k) {
        broadcast_event(app, events[k]);
        const std::size_t part = pieces[k].part;
        if (announced[part]) continue;
        announced[part] = true;
        broadcast_event(app, nlohmann::json{{"event", "ASSET_READY"},
                                            {"asset_hash", part_hashes[part]},
                                            {"duration_secs", part_secs[part]},
                                            {"detected_bpm", nullptr}});
    }
    request_schedule_rebuild(app, grouped ? std::uint8_t(kDirtyClips | kDirtyWarp | kDirtyMixer) : kDirtyWarp);
    for (const PlacedPart& p : placed) {
        recording_takes_log().info("Recording → clip on {} @ {:.2f} beats ({:.2f}s, {} frames){}", take.track_id,
                                   p.clip.start_beats, p.duration_secs,
                                   static_cast<std::uint64_t>(std::llround(p.duration_secs * sr)),
                                   p.clip.take_id ? (p.clip.take_active.value_or(false) ? ", active take" : ", muted take")
                                                  : "");
    }
}

}  // namespace kv::server
