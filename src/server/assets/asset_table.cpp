/*
 * Looks up and replaces decoded assets by hash under the table's lock, and fills a miss from the
 * loader the caller passes in. Look-up, load and insertion are separate steps, so loading and WAV
 * encoding run without the lock.
 */
#include "server/assets/asset_table.hpp"

#include "server/assets/asset_cache.hpp"

namespace kv::server {

audio::SharedDecodedAudio find_asset(AssetTable& table, std::string_view hash) {
    std::lock_guard lock(table.mutex);
    const auto it = table.by_hash.find(std::string(hash));
    return it == table.by_hash.end() ? nullptr : it->second;
}

void insert_asset(AssetTable& table, std::string_view hash, audio::SharedDecodedAudio audio) {
    audio::SharedDecodedAudio replaced;
    {
        std::lock_guard lock(table.mutex);
        auto& slot = table.by_hash[std::string(hash)];
        replaced = std::move(slot);
        slot = std::move(audio);
    }
    // `replaced` is released here, outside the lock.
}

audio::SharedDecodedAudio find_or_load_asset(AssetTable& table, std::string_view hash, const AssetLoader& load) {
    audio::SharedDecodedAudio audio = find_asset(table, hash);
    if (audio) return audio;
    // Two threads that miss the same hash at once may both load it, and the later insertion
    // replaces the earlier one. A null result is not stored, so the next request calls `load`
    // again.
    audio = load(hash);
    if (audio) insert_asset(table, hash, audio);
    return audio;
}

std::optional<std::string> asset_wav(AssetTable& table, std::string_view hash, const AssetLoader& load) {
    const audio::SharedDecodedAudio audio = find_or_load_asset(table, hash, load);
    if (!audio) return std::nullopt;
    return encode_wav_f32(audio->samples, audio->sample_rate, audio->channels);
}

}  // namespace kv::server
