#include "server/jobs/recording_start.hpp"

#include <nlohmann/json.hpp>

#include "audio/engine/audio_command.hpp"
#include "core/log/log.hpp"
#include "core/util/json_writer.hpp"

namespace kv::server {

void start_recording_task(const AppState& app, RecordingStart start) {
    core::logger(core::LogTarget::ServerRoutes)
        .warn("RECORD: audio capture is not available yet — {} armed track(s) roll without capture",
              start.armed_track_ids.size());
    nlohmann::json event = {{"event", "ERROR"},
                            {"message", "audio recording is not available in this engine yet; "
                                        "the transport rolls without capture"}};
    (void)app.event_tx.send(make_event_text(core::write_json(event)));
    // The capture flag stays clear: nothing is being captured.
    (void)audio::try_send_cmd(*app.commands, audio::AudioCommand::Play{});
}

}  // namespace kv::server
