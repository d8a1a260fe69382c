// The in-memory asset table: decoded audio by asset hash (compared byte for
// byte), shared by every holder of AppState. Its lock is held only for one
// look-up or one insertion, never across file access or encoding.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::server {

struct AssetTable {
    std::mutex mutex;
    std::unordered_map<std::string, audio::SharedDecodedAudio> by_hash;  // guarded by mutex
};

// The asset under `hash`, or nullptr. Any non-real-time thread.
[[nodiscard]] audio::SharedDecodedAudio find_asset(AssetTable& table, std::string_view hash);

// Stores `audio` under `hash`, replacing (and releasing) any earlier entry.
void insert_asset(AssetTable& table, std::string_view hash, audio::SharedDecodedAudio audio);

// Reads an asset that is not in the table (the decoded-asset cache).
using AssetLoader = std::function<audio::SharedDecodedAudio(std::string_view)>;

// The asset under `hash` from the table, or else from `load` (which then
// puts it into the table); nullptr when neither has it. Any non-real-time
// thread; `load` may read a whole file.
[[nodiscard]] audio::SharedDecodedAudio find_or_load_asset(AssetTable& table, std::string_view hash,
                                                           const AssetLoader& load);

// GET /asset/:hash after the origin check: the asset as a 32-bit float WAV
// file built whole, from find_or_load_asset; nullopt when neither has it
// ("unknown asset"). The server streams the same bytes instead.
[[nodiscard]] std::optional<std::string> asset_wav(AssetTable& table, std::string_view hash,
                                                   const AssetLoader& load);

}  // namespace kv::server
