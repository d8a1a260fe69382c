// Conversions between session clips (JSON objects the front end shapes) and
// arrangement clips (typed records). They touch nothing but their arguments;
// new ids are fresh random UUIDs.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"

namespace kv::server {

// The session clip object for ADD_SESSION_CLIP's fields, defaults filled in.
[[nodiscard]] nlohmann::json build_session_clip(const core::ExtraFields& fields);

// The fields of a session clip made from an arrangement clip.
[[nodiscard]] core::ExtraFields session_clip_fields_from_clip(const core::Clip& clip, const std::string& scene_id,
                                                              const std::optional<std::string>& track_id);

// An arrangement clip made from a session clip object.
[[nodiscard]] core::Clip clip_from_session_clip(const nlohmann::json& session_clip,
                                                const std::optional<std::string>& clip_id,
                                                const std::optional<std::string>& track_id, double start_beats);

}  // namespace kv::server
