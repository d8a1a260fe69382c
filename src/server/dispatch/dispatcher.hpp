// The command dispatcher's frame: reads one /ws text frame as an
// EngineAction, runs the arm of its kind, and answers only with events. Also
// the mechanics every arm shares: events to everyone or to the requester,
// engine commands that never wait, schedule rebuild requests.
//
// Arms are added kind by kind; a kind without an arm is answered like an
// unknown one, with "ENGINE_UNSUPPORTED_ACTION" to the requester only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/context/app_state.hpp"
#include "server/context/client_id.hpp"
#include "server/wire/engine_action.hpp"

namespace kv::server {

// Handles one inbound text frame from the client `client`. Reports every
// failure itself (a WARN line, an event) and never fails towards its caller.
// Runtime worker threads; takes the session lock briefly; never waits on a
// channel.
void handle_action_text(std::string_view text, const ClientId& client, const AppState& app);

// Where a connection runs a command of its ordered chain.
enum class CommandPath {
    Inline,  // never blocks: on the connection's own strand
    Pool,    // may block briefly (files, devices, plug-ins, renders): the blocking pool
    Thread,  // may run long: a thread of its own, so the pool never fills behind it
};

// The path of `kind`. Kinds not known to stay off files, devices and
// plug-ins take the pool; Unknown (answered as unsupported) runs inline.
[[nodiscard]] CommandPath command_path(EngineActionKind kind) noexcept;

// What an arm gets besides its command.
struct ArmContext {
    const AppState& app;
    const ClientId& client;
    std::string_view text;  // the frame as received
};

// Runs the arm of `action.kind`. False when that kind has no arm yet.
bool run_arm(EngineAction& action, const ArmContext& ctx);

// The unsupported path for the action tag the reader found: WARN
// "Unsupported action '{}' ..." (the tag cut and escaped for the log) and the
// reply "ENGINE_UNSUPPORTED_ACTION" addressed to `client`.
void reply_unsupported(std::string_view action_tag, const ClientId& client, const AppState& app);

// The text of that reply: {"action", "client_id", "event", "protocol_version"}.
[[nodiscard]] std::string unsupported_reply_text(std::string_view action_tag, const ClientId& client);

// Sends one rendered event to every session. Without subscribers the text
// is dropped silently. Any non-real-time thread; never blocks.
void broadcast_event_text(const AppState& app, std::string text);

// Renders `event` (compact, keys sorted) and broadcasts it.
void broadcast_event(const AppState& app, const nlohmann::json& event);

// Engine commands. Transport and note/trigger commands take the priority
// path (priority channel, then general); all others the general channel
// only. A command neither channel takes is dropped and counted. Never waits.
void send_command(const AppState& app, audio::AudioCommand command);

// ORs `bits` into the schedule dirty byte and wakes the schedule builder
// without waiting.
void request_schedule_rebuild(const AppState& app, std::uint8_t bits);

// Under the session lock, when the transport is "playing" or "recording",
// copies the audio thread's published position into the transport state.
// Any non-real-time thread; never waits.
void sync_transport_position(const AppState& app);

// The full "SNAPSHOT" event as text, taken after sync_transport_position;
// the lock is released before the text is rendered.
[[nodiscard]] std::string snapshot_event_text(const AppState& app);

// Sends the full "SNAPSHOT" to every client. Takes the session lock itself.
void send_snapshot(const AppState& app);

// The first `max_chars` UTF-8 characters of `text` (a log excerpt).
[[nodiscard]] std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace kv::server
