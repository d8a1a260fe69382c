#include "audio/taps/tap_registry.hpp"

namespace kv::audio {

VizTapMount mount_viz_tap(TapRegistry& registry, std::string_view track_id, std::optional<std::string_view> node,
                          std::optional<std::string_view> scope, std::optional<std::uint32_t> fft,
                          std::uint32_t engine_rate) {
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.viz.find(track_id); it != registry.viz.end()) {
        std::shared_ptr<VizTap> tap = it->second;
        update_viz_tap(*tap, node, scope, fft);
        if (viz_side_mask(node) == 0) {
            registry.viz.erase(it);
            return {TapMountKind::Removed, std::move(tap)};
        }
        return {TapMountKind::Updated, std::move(tap)};
    }
    if (viz_side_mask(node) == 0) return {};
    std::shared_ptr<VizTap> tap = new_viz_tap(node, scope, fft, engine_rate);
    registry.viz.emplace(std::string(track_id), tap);
    return {TapMountKind::Created, std::move(tap)};
}

PhaseTapMount mount_phase_analyzer(TapRegistry& registry, std::string_view track_id, float engine_rate) {
    std::lock_guard lock(registry.mutex);
    if (auto it = registry.phase.find(track_id); it != registry.phase.end()) {
        it->second->view.store(1, std::memory_order_relaxed);
        return {TapMountKind::Updated, it->second};
    }
    auto tap = std::make_shared<PhaseAnalyzerTap>(engine_rate);
    registry.phase.emplace(std::string(track_id), tap);
    return {TapMountKind::Created, std::move(tap)};
}

std::vector<std::pair<std::string, std::shared_ptr<VizTap>>> viz_tap_snapshot(TapRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return {registry.viz.begin(), registry.viz.end()};
}

std::vector<std::pair<std::string, std::shared_ptr<PhaseAnalyzerTap>>> phase_tap_snapshot(TapRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return {registry.phase.begin(), registry.phase.end()};
}

}  // namespace kv::audio
