/*
 * Builds the table of tracks that live MIDI plays and keeps the remembered articulations in step
 * with it. Each wire target is compiled on its own into rules, an expression map and the track's
 * modifiers; installing then compares the compiled table with the old one and prunes `current` in
 * place. The caller must therefore pass the table being replaced as `old`, together with the
 * articulations that belong to it.
 */
#include "core/instruments/live_input_targets.hpp"

#include <algorithm>

namespace kv::core {

std::optional<LiveInputTarget> compile_live_input_target(const LiveInputTargetWire& wire,
                                                         const std::vector<Track>& tracks, bool engine_routes) {
    if (wire.track_id.empty()) return std::nullopt;
    LiveInputTarget t;
    t.track_id = wire.track_id;
    t.port_id = wire.port_id;
    const auto track = std::ranges::find(tracks, wire.track_id, &Track::id);
    if (track != tracks.end()) t.modifiers = read_midi_modifiers(*track);
    // A null value counts as absent.
    std::optional<nlohmann::json> transformer = wire.transformer;
    if (transformer && transformer->is_null()) transformer.reset();
    std::optional<nlohmann::json> map = wire.expression_map;
    if (map && map->is_null()) map.reset();
    t.rules = compile_rules(transformer);
    t.expression_map = parse_expression_map(map);
    // Moved only after parse_expression_map has read it. A null was reset above, so null and
    // absent maps compare equal when the next table is installed.
    t.expression_map_json = std::move(map);
    t.engine_routes = engine_routes;
    return t;
}

std::vector<LiveInputTarget> install_live_input_targets(const LiveInputRequest& request,
                                                        const std::vector<Track>& tracks,
                                                        const std::vector<LiveInputTarget>& old,
                                                        CurrentArticulations& current) {
    std::vector<LiveInputTargetWire> wires;
    if (!request.targets.empty()) {
        // A non-empty list wins outright; the top-level track, port, transformer and map are then
        // ignored.
        wires = request.targets;
    } else if (!request.track_id.empty()) {
        wires.push_back({request.track_id, request.port_id, request.transformer, request.expression_map});
    }
    std::vector<LiveInputTarget> fresh;
    for (const auto& w : wires) {
        if (auto t = compile_live_input_target(w, tracks, request.engine_routes)) fresh.push_back(std::move(*t));
    }
    for (const LiveInputTarget& t : fresh) {
        // A track new to the table also forgets its articulation, as there is no earlier map to
        // match.
        const auto before = std::ranges::find(old, t.track_id, &LiveInputTarget::track_id);
        // nlohmann's objects keep their keys sorted, so key order never counts.
        if (before == old.end() || before->expression_map_json != t.expression_map_json) {
            current.erase(t.track_id);
        }
    }
    std::erase_if(current, [&](const auto& entry) {
        return std::ranges::none_of(fresh, [&](const LiveInputTarget& t) { return t.track_id == entry.first; });
    });
    return fresh;
}

bool port_names_match(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    // Bytes outside A to Z pass unchanged, so accented letters in UTF-8 names must match exactly.
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

}  // namespace kv::core
