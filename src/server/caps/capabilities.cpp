/*
 * Builds the event that tells a client what the engine offers. Most fields are constants; the GPU
 * field is decided on each call from the provider, the remembered verdict and an environment
 * override, then passed to the builder as a plain value. That split lets the decision and the
 * event be produced from given inputs without reading process state.
 */
#include "server/caps/capabilities.hpp"

#include <cstdlib>

#include "server/caps/env_text.hpp"
#include "server/context/event_text.hpp"
#include "stems/session/stem_session.hpp"
#include "stems/verdict/gpu_verdict.hpp"

namespace kv::server {

// An answer echoing a whole message back must fit the event broadcast with
// room for the events that follow it.
static_assert(kEventBroadcastBytes >= 2 * kMaxMessageBytes);

// The override is applied last, so it beats both other inputs: with no provider and a "refused"
// verdict, "on" still yields "directml". A missing verdict does not count as a refusal.
std::optional<std::string> decide_stem_gpu(bool provider_offered, std::optional<std::string_view> verdict_status,
                                           std::optional<std::string_view> env) {
    std::optional<std::string> value;
    if (provider_offered && !(verdict_status.has_value() && *verdict_status == "refused")) {
        value = std::string("directml");
    }
    if (env.has_value()) {
        // Matching is exact and case-sensitive, so "OFF" or an empty value changes nothing.
        if (*env == "0" || *env == "off") value.reset();
        if (*env == "1" || *env == "on") value = std::string("directml");
    }
    return value;
}

nlohmann::json capabilities_event_with(std::optional<std::string> stem_gpu) {
    nlohmann::json ev = nlohmann::json::object();
    ev["event"] = "CAPABILITIES";
    ev["version"] = std::string(kEngineVersion);
    ev["protocol_version"] = kProtocolVersion;
    ev["stem_separation"] = true;
    // The key is present either way; null stands for no GPU rather than a missing field.
    ev["stem_gpu"] = stem_gpu.has_value() ? nlohmann::json(*stem_gpu) : nlohmann::json(nullptr);
    ev["hyper_param_count"] = 1431;
    ev["punch_recording"] = true;
    ev["count_in_recording"] = false;
    ev["shutdown"] = true;
    ev["per_track_monitor"] = true;
    ev["position_changed_flag"] = true;
    ev["chain_plan"] = true;
    ev["chunked_asset_upload"] = true;
    ev["library_audition"] = true;
    ev["audition_region"] = true;
    ev["pitch_bake_contour"] = true;
    ev["acoustic_measurement"] = true;
    ev["monitor_correction"] = true;
    ev["bass_telemetry"] = true;
    ev["harm_telemetry"] = true;
    ev["harm_pedal_telemetry"] = true;
    ev["max_frame_bytes"] = kMaxFrameBytes;
    return ev;
}

nlohmann::json capabilities_event() {
    const auto env = env_text("KV_STEM_GPU");
    const auto status = stems::remembered_verdict_status(stems::process_gpu_verdict());
    return capabilities_event_with(decide_stem_gpu(stems::process_gpu_provider_offered(), status, env));
}

}  // namespace kv::server
