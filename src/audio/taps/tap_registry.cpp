/*
 * Keeps track of which taps exist per track and what the client last asked of them, with one mutex
 * over all the maps. A mount_* call looks the track up, adjusts a live tap in place or builds a
 * new one, and returns the step the caller must carry out; a new tap enters a map only through the
 * matching register_* call. Entries hold weak pointers, so each lookup must upgrade one before
 * use, and the strong pointer it gets keeps the tap alive after the lock is released. The take_*
 * calls empty the registry, and the snapshots copy out the live taps.
 */
#include "audio/taps/tap_registry.hpp"

namespace kv::audio {

namespace {

// The live tap of `track_id`, erasing a dead entry on the way.
template <class Tap>
std::shared_ptr<Tap> live_entry(WeakTapMap<Tap>& map, std::string_view track_id) {
    // The caller holds registry.mutex. Since this may erase from the map, it must not be called
    // while iterating over that same map.
    auto it = map.find(track_id);
    if (it == map.end()) return nullptr;
    std::shared_ptr<Tap> tap = it->second.lock();
    if (!tap) map.erase(it);
    return tap;
}

template <class Tap>
void put_entry(WeakTapMap<Tap>& map, std::string_view track_id, const std::shared_ptr<Tap>& tap) {
    // Replaces an existing entry, so a remounted track points at its new tap; the key string is
    // built only when the track is new.
    if (auto it = map.find(track_id); it != map.end()) {
        it->second = tap;
    } else {
        map.emplace(std::string(track_id), tap);
    }
}

// Reads the settings back from the tap itself, so that a registered entry records what the tap was
// really given.
VizTapSettings settings_of(const VizTap& tap) noexcept {
    return {tap.fft_side_mask.load(std::memory_order_relaxed), tap.scope_side_mask.load(std::memory_order_relaxed),
            tap.fft_size.load(std::memory_order_relaxed)};
}

template <class Value>
void erase_key(std::map<std::string, Value, std::less<>>& map, std::string_view track_id) {
    if (auto it = map.find(track_id); it != map.end()) map.erase(it);
}

}  // namespace

// Returns a reference into the registry without locking, so the caller must hold the mutex for as
// long as it uses the map. A kind other than Bass selects the harm map; analysis_on_map makes the
// same choice, which keeps a tap and its on flag paired.
WeakTapMap<AnalysisTap>& analysis_map(TapRegistry& registry, AnalysisTapKind kind) noexcept {
    return kind == AnalysisTapKind::Bass ? registry.bass : registry.harm;
}

std::map<std::string, bool, std::less<>>& analysis_on_map(TapRegistry& registry, AnalysisTapKind kind) noexcept {
    return kind == AnalysisTapKind::Bass ? registry.bass_on : registry.harm_on;
}

VizTapMount mount_viz_tap(TapRegistry& registry, std::string_view track_id, std::optional<std::string_view> node,
                          std::optional<std::string_view> scope, std::optional<std::uint32_t> fft,
                          std::uint32_t engine_rate) {
    std::shared_ptr<VizTap> live;
    const std::uint8_t side_mask = viz_side_mask(node);
    const bool on = side_mask != 0;
    {
        std::lock_guard lock(registry.mutex);
        live = live_entry(registry.viz, track_id);
        // Recorded while the entry is found, so a stream rebuild that reads
        // the settings after this point sees the new ones (or an "off").
        if (live) {
            registry.viz_settings.insert_or_assign(
                std::string(track_id),
                VizTapSettings{side_mask, static_cast<std::uint8_t>(side_mask & viz_side_mask(scope)), viz_fft_size(fft)});
        } else {
            // live_entry has just removed a dead entry if there was one, so its settings go too;
            // otherwise a rebuild could bring back a tap that no longer has an entry.
            erase_key(registry.viz_settings, track_id);
        }
    }
    if (live) {
        // Applies to the tap the same values that were recorded above. Both places derive them
        // from node, scope and fft, so a change to one derivation must be made in the other as
        // well.
        update_viz_tap(*live, node, scope, fft);
        // On Removed the entry stays, with both masks 0, until the caller calls forget_tap.
        return {on ? TapMountKind::Updated : TapMountKind::Removed, std::move(live)};
    }
    if (!on) return {};
    return {TapMountKind::Created, new_viz_tap(node, scope, fft, engine_rate)};
}

AnalysisTapMount mount_analysis_tap(TapRegistry& registry, AnalysisTapKind kind, std::string_view track_id,
                                    bool on) {
    std::shared_ptr<AnalysisTap> live;
    {
        std::lock_guard lock(registry.mutex);
        live = live_entry(analysis_map(registry, kind), track_id);
        if (live) {
            // Switching off records false instead of erasing the flag, so the entry reads as off
            // in the time before forget_tap removes it.
            analysis_on_map(registry, kind).insert_or_assign(std::string(track_id), on);
        } else {
            erase_key(analysis_on_map(registry, kind), track_id);
        }
    }
    if (live) {
        live->enabled.store(on ? 1 : 0, std::memory_order_relaxed);
        return {on ? TapMountKind::Updated : TapMountKind::Removed, std::move(live)};
    }
    // Nothing is live and nothing is wanted, so the default result (Ignored, null tap) tells the
    // caller to do nothing.
    if (!on) return {};
    return {TapMountKind::Created, new_analysis_tap(kind)};
}

// The on flag and the weak pointer share one entry here, so erasing a dead entry drops its flag
// and pedal handle with it and needs no second map.
AnalysisTapMount mount_pedal_tap(TapRegistry& registry, std::string_view track_id, std::string_view pedal_uid,
                                 bool on) {
    std::shared_ptr<AnalysisTap> live;
    {
        std::lock_guard lock(registry.mutex);
        const auto it = registry.harm_pedal_taps.find(PedalTapKey(track_id, pedal_uid));
        if (it != registry.harm_pedal_taps.end()) {
            live = it->second.tap.lock();
            if (live) {
                it->second.on = on;
            } else {
                registry.harm_pedal_taps.erase(it);
            }
        }
    }
    if (live) {
        live->enabled.store(on ? 1 : 0, std::memory_order_relaxed);
        return {on ? TapMountKind::Updated : TapMountKind::Removed, std::move(live)};
    }
    if (!on) return {};
    return {TapMountKind::Created, new_analysis_tap(AnalysisTapKind::Harmonizer)};
}

void register_pedal_tap(TapRegistry& registry, std::string_view track_id, std::string_view pedal_uid,
                        std::uint64_t key_hi, std::uint64_t key_lo, const std::shared_ptr<AnalysisTap>& tap) {
    std::lock_guard lock(registry.mutex);
    // The flag comes from the tap, not from a parameter; a null tap is recorded as off.
    const bool on = tap && tap->enabled.load(std::memory_order_relaxed) != 0;
    registry.harm_pedal_taps.insert_or_assign(PedalTapKey(track_id, pedal_uid), PedalTapEntry{key_hi, key_lo, tap, on});
    if (registry.on_entry_added) registry.on_entry_added();
}

void forget_pedal_tap(TapRegistry& registry, std::string_view track_id, std::string_view pedal_uid) {
    std::lock_guard lock(registry.mutex);
    registry.harm_pedal_taps.erase(PedalTapKey(track_id, pedal_uid));
}

bool has_client_taps(TapRegistry& registry) {
    // Only emptiness is tested, so an entry whose tap has expired still counts until a lookup, a
    // forget or a take removes it.
    std::lock_guard lock(registry.mutex);
    return !registry.viz.empty() || !registry.bass.empty() || !registry.harm.empty() ||
           !registry.harm_pedal_taps.empty();
}

bool has_eq_subscriptions(TapRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    return !registry.eq_subscriptions.empty();
}

void set_tap_entry_hook(TapRegistry& registry, std::function<void()> hook) {
    // The hook is called under this same lock, so it cannot be replaced in the middle of a call.
    // An empty function turns the notification off.
    std::lock_guard lock(registry.mutex);
    registry.on_entry_added = std::move(hook);
}

void register_viz_tap_entry(TapRegistry& registry, std::string_view track_id, const std::shared_ptr<VizTap>& tap) {
    std::lock_guard lock(registry.mutex);
    put_entry(registry.viz, track_id, tap);
    if (tap) registry.viz_settings.insert_or_assign(std::string(track_id), settings_of(*tap));
    // Called last, once the tap and its settings are both in place for whoever it wakes.
    if (registry.on_entry_added) registry.on_entry_added();
}

void register_analysis_tap(TapRegistry& registry, AnalysisTapKind kind, std::string_view track_id,
                           const std::shared_ptr<AnalysisTap>& tap) {
    std::lock_guard lock(registry.mutex);
    put_entry(analysis_map(registry, kind), track_id, tap);
    analysis_on_map(registry, kind)
        .insert_or_assign(std::string(track_id), tap && tap->enabled.load(std::memory_order_relaxed) != 0);
    if (registry.on_entry_added) registry.on_entry_added();
}

// Erases a tap together with its settings, so that neither outlives the other; phase taps have no
// settings map. A track that is not registered is left as is, so a repeated call does no harm.
void forget_tap(TapRegistry& registry, TapRegistryKind kind, std::string_view track_id) {
    std::lock_guard lock(registry.mutex);
    const auto erase = [&](auto& map) {
        if (auto it = map.find(track_id); it != map.end()) map.erase(it);
    };
    switch (kind) {
        case TapRegistryKind::Viz:
            erase(registry.viz);
            erase(registry.viz_settings);
            break;
        case TapRegistryKind::Bass:
            erase(registry.bass);
            erase(registry.bass_on);
            break;
        case TapRegistryKind::Harm:
            erase(registry.harm);
            erase(registry.harm_on);
            break;
        case TapRegistryKind::Phase: erase(registry.phase); break;
    }
}

TakenTaps take_client_taps(TapRegistry& registry) {
    TakenTaps taken;
    std::lock_guard lock(registry.mutex);
    const auto take = [](auto& map, std::vector<std::string>& ids) {
        // Ids are collected without upgrading the weak pointers, so tracks whose tap has already
        // expired are reported too.
        for (auto& entry : map) ids.push_back(entry.first);
        map.clear();
    };
    take(registry.viz, taken.viz);
    take(registry.bass, taken.bass);
    take(registry.harm, taken.harm);
    registry.viz_settings.clear();
    registry.bass_on.clear();
    registry.harm_on.clear();
    // A track with two tapped pedals appears twice here; the handle in the copied entry tells them
    // apart.
    for (auto& [key, entry] : registry.harm_pedal_taps) taken.pedal.emplace_back(key.first, entry);
    registry.harm_pedal_taps.clear();
    return taken;
}

// Subscribing twice leaves one set entry but calls the hook again, and unsubscribing an unknown
// track changes no subscription. The set and the view flag change under one lock, so two calls for
// the same track cannot leave them disagreeing.
void subscribe_eq_analysis(TapRegistry& registry, std::string_view track_id, bool on) {
    std::lock_guard lock(registry.mutex);
    if (on) {
        registry.eq_subscriptions.emplace(track_id);
        if (registry.on_entry_added) registry.on_entry_added();
    } else if (auto it = registry.eq_subscriptions.find(track_id); it != registry.eq_subscriptions.end()) {
        registry.eq_subscriptions.erase(it);
    }
    if (auto tap = live_entry(registry.phase, track_id)) tap->view.store(on ? 1 : 0, std::memory_order_relaxed);
}

PhaseTapMount mount_phase_analyzer(TapRegistry& registry, std::string_view track_id, bool phase_align_on,
                                   float engine_rate) {
    bool subscribed = false;
    std::shared_ptr<PhaseAnalyzerTap> live;
    {
        std::lock_guard lock(registry.mutex);
        subscribed = registry.eq_subscriptions.contains(track_id);
        live = live_entry(registry.phase, track_id);
    }
    // Either reason alone keeps the analyser. With alignment on and no subscription, a live tap
    // gets view 0 and the result is Ignored; with both off it is Removed.
    const bool wanted = phase_align_on || subscribed;
    if (live) {
        live->view.store(subscribed ? 1 : 0, std::memory_order_relaxed);
        return {wanted ? TapMountKind::Ignored : TapMountKind::Removed, std::move(live)};
    }
    if (!wanted) return {};
    auto tap = std::make_shared<PhaseAnalyzerTap>(engine_rate);
    tap->view.store(subscribed ? 1 : 0, std::memory_order_relaxed);
    return {TapMountKind::Created, std::move(tap)};
}

// Does not call the hook: phase_tap_snapshot reaches a phase tap only through a subscription, and
// subscribing already calls it.
void register_phase_tap(TapRegistry& registry, std::string_view track_id,
                        const std::shared_ptr<PhaseAnalyzerTap>& tap) {
    std::lock_guard lock(registry.mutex);
    put_entry(registry.phase, track_id, tap);
}

std::vector<std::string> take_eq_subscriptions(TapRegistry& registry) {
    std::lock_guard lock(registry.mutex);
    // The ids are copied before the set is cleared, since both the loop below and the caller need
    // them. The analysers themselves stay registered, with their view flag off.
    std::vector<std::string> ids(registry.eq_subscriptions.begin(), registry.eq_subscriptions.end());
    registry.eq_subscriptions.clear();
    for (const std::string& id : ids) {
        if (auto tap = live_entry(registry.phase, id)) tap->view.store(0, std::memory_order_relaxed);
    }
    return ids;
}

std::vector<std::pair<std::string, std::shared_ptr<VizTap>>> viz_tap_snapshot(TapRegistry& registry) {
    std::vector<std::pair<std::string, std::shared_ptr<VizTap>>> live;
    std::lock_guard lock(registry.mutex);
    // Expired entries are skipped, not erased, and the strong pointers in the result let the
    // caller work on the taps after the lock is gone.
    for (const auto& [id, weak] : registry.viz) {
        if (auto tap = weak.lock()) live.emplace_back(id, std::move(tap));
    }
    return live;
}

std::vector<std::pair<std::string, std::shared_ptr<PhaseAnalyzerTap>>> phase_tap_snapshot(TapRegistry& registry) {
    std::vector<std::pair<std::string, std::shared_ptr<PhaseAnalyzerTap>>> live;
    std::lock_guard lock(registry.mutex);
    // Walks the subscriptions instead of the phase map, so an analyser kept only for phase
    // alignment is left out, as is a subscribed track with no live analyser.
    for (const std::string& id : registry.eq_subscriptions) {
        const auto it = registry.phase.find(id);
        if (it == registry.phase.end()) continue;
        if (auto tap = it->second.lock()) live.emplace_back(id, std::move(tap));
    }
    return live;
}

}  // namespace kv::audio
