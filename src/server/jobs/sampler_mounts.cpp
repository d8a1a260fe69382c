/*
 * Turns stored sampler patches, one per track or drum pad, into instruments and sends them to the
 * audio thread as commands. Both mounts take the same path: copy the patch under its lock, parse
 * it, clone the asset map, build, then send. A missing patch sends a null instrument, while a
 * patch that fails to parse or build sends nothing. The remount functions run that path again for
 * each stored patch. Drum patches live in a process-wide list of registries, one for each live
 * session.
 */
#include "server/jobs/sampler_mounts.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/instruments/sampler/sampler_build.hpp"
#include "audio/instruments/sampler/sampler_patch_json.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "server/assets/asset_table.hpp"

namespace kv::server {

namespace {

spdlog::logger& sampler_mounts_log() { return core::logger(core::LogTarget::ServerRoutes); }

// Clones the map under the table's lock, so a build can take its time while uploads change the
// table. Without an asset table the build gets an empty map.
audio::SampleAssetMap asset_snapshot(const AppState& app) {
  if (!app.assets) return {};
  std::lock_guard lock(app.assets->mutex);
  return audio::clone_sample_asset_map(app.assets->by_hash);
}

void send_mount(const AppState& app, std::string track_id, audio::Owned<audio::SamplerInstrument> instrument) {
  // Refused when the channel is full: counted by the sender, the
  // instrument released here, off the audio thread.
  if (!app.commands) return;
  (void)audio::try_send_general(*app.commands,
                                audio::AudioCommand::MountSamplerPatch{std::move(track_id), std::move(instrument)});
}

// The registries by server: keyed by the session every copy of an AppState
// shares, and dropped once that session is gone.
struct DrumRegistry {
  // Weak, so that a registry does not keep its session alive.
  std::weak_ptr<core::SessionState> session;
  // Held by pointer because callers keep a reference to the slots: the vector may move its
  // elements when it grows or erases, but the slots stay where they are.
  std::shared_ptr<Locked<std::map<std::uint8_t, DrumSampleEntry>>> slots;
};
// Guards the list of registries only; each registry's slots have their own mutex.
std::mutex registries_mutex;
std::vector<DrumRegistry>& registries() {
  static auto* all = new std::vector<DrumRegistry>();  // never freed: used until exit
  return *all;
}

}  // namespace

Locked<std::map<std::uint8_t, DrumSampleEntry>>& drum_sample_slots(const AppState& app) {
  std::lock_guard lock(registries_mutex);
  auto& all = registries();
  // Dead sessions are swept here, on the next lookup, so the reference a caller got is good only
  // while its session lives.
  std::erase_if(all, [](const DrumRegistry& r) { return r.session.expired(); });
  for (DrumRegistry& r : all) {
    if (r.session.lock() == app.engine_state) return *r.slots;
  }
  all.push_back({app.engine_state, std::make_shared<Locked<std::map<std::uint8_t, DrumSampleEntry>>>()});
  return *all.back().slots;
}

void mount_sampler_patch(const AppState& app, std::string_view track_id) {
  std::optional<nlohmann::json> value;
  {
    // The patch is copied out so that the session is unlocked before parsing and building.
    std::lock_guard lock(app.engine_state->mutex);
    if (const core::Track* t = core::find_track(app.engine_state->state, track_id)) {
      if (auto it = t->extra.find("sampler"); it != t->extra.end()) value = it->second;
    }
  }
  if (!value) {
    send_mount(app, std::string(track_id), nullptr);
    return;
  }
  auto patch = audio::read_sampler_patch_json(*value);
  if (!patch) {
    sampler_mounts_log().warn("Sampler patch for {} did not parse: {}", track_id, patch.error().message);
    return;
  }
  const audio::SampleAssetMap snapshot = asset_snapshot(app);
  auto mount = audio::build_sampler_mount(*patch, snapshot, std::string(track_id));
  if (!mount) {
    sampler_mounts_log().error("Sampler for {} not mounted: {}", track_id, mount.error().message);
    return;
  }
  sampler_mounts_log().info("Sampler mounted on {}: {} zone(s)", track_id, mount->zone_count);
  send_mount(app, std::string(track_id), std::move(mount->instrument));
}

void remount_track_samplers(const AppState& app) {
  std::vector<std::string> tracks;
  {
    // Ids are collected first because mount_sampler_patch locks this same mutex. A track deleted
    // in between is simply sent a null instrument.
    std::lock_guard lock(app.engine_state->mutex);
    for (const core::Track& t : app.engine_state->state.tracks) {
      if (t.extra.contains("sampler")) tracks.push_back(t.id);
    }
  }
  for (const std::string& id : tracks) mount_sampler_patch(app, id);
}

void mount_drum_sample(const AppState& app, std::uint8_t slot) {
  std::optional<DrumSampleEntry> entry;
  {
    // The lookup has released the registry list's mutex by the time it returns, so the two locks
    // are never nested.
    auto& slots = drum_sample_slots(app);
    std::lock_guard lock(slots.mutex);
    if (auto it = slots.value.find(slot); it != slots.value.end()) {
      entry = it->second;
    }
  }
  if (!app.commands) return;
  if (!entry) {
    (void)audio::try_send_general(*app.commands, audio::AudioCommand::MountDrumSample{nullptr, slot});
    return;
  }
  auto patch = audio::read_sampler_patch_json(entry->sampler);
  if (!patch) {
    sampler_mounts_log().warn("Drum sample for slot {} did not parse: {}", slot, patch.error().message);
    return;
  }
  const audio::SampleAssetMap snapshot = asset_snapshot(app);
  // A pad registered without a track is built with an empty track id.
  auto mount = audio::build_sampler_mount(*patch, snapshot, entry->track_id.value_or(std::string()));
  if (!mount) {
    sampler_mounts_log().error("Drum sample for slot {} not mounted: {}", slot, mount.error().message);
    return;
  }
  sampler_mounts_log().info("Drum sample mounted on slot {}: {} zone(s)", slot, mount->zone_count);
  (void)audio::try_send_general(*app.commands,
                                audio::AudioCommand::MountDrumSample{std::move(mount->instrument), slot});
}

void remount_drum_samples(const AppState& app) {
  std::vector<std::uint8_t> slots;
  {
    auto& registered = drum_sample_slots(app);
    std::lock_guard lock(registered.mutex);
    // With pads 3 and 7 registered this gives {3, 7}; if 7 is erased before its turn, its mount
    // finds no entry and clears the pad.
    for (const auto& [slot, entry] : registered.value) slots.push_back(slot);
  }
  for (std::uint8_t slot : slots) mount_drum_sample(app, slot);
}

}  // namespace kv::server
