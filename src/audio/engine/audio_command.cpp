/*
 * Creates the command channels to the audio thread and sends into them without waiting. A priority
 * command spills over into the general channel when its own is full, and a command that finds no
 * room is counted once and handed back to the caller. Both ends share one install mailbox. Short
 * text for commands is copied into fixed storage here, and the observer's heartbeat tells whether
 * the audio side is running.
 */
#include "audio/engine/audio_command.hpp"

#include "audio/engine/install_mailbox.hpp"

#include "core/observer/observer_state.hpp"
#include "core/util/engine_clock.hpp"

namespace kv::audio {

InlineStr64 inline_str64(std::string_view text) noexcept {
  InlineStr64 out;
  // Longer text is cut to the capacity. If the cut falls inside a multi-byte UTF-8 character, the
  // loop below steps back to its lead byte and drops the whole character.
  std::size_t n = text.size() < out.bytes.size() ? text.size() : out.bytes.size();
  // Cut back to a character boundary: never end just before a continuation
  // byte (10xxxxxx) of the character that straddles the limit.
  while (n > 0 && n < text.size() &&
         (static_cast<unsigned char>(text[n]) & 0xC0U) == 0x80U) {
    --n;
  }
  for (std::size_t i = 0; i < n; ++i) out.bytes[i] = text[i];
  out.len = static_cast<std::uint8_t>(n);
  return out;
}

AudioCommand::AudioCommand(AudioCommand&&) noexcept = default;
AudioCommand& AudioCommand::operator=(AudioCommand&&) noexcept = default;
AudioCommand::~AudioCommand() = default;

std::pair<AudioCommandSender, AudioCommandReceiver> new_audio_command_channel(std::size_t capacity) {
  return core::bounded_channel<AudioCommand>(capacity);
}

AudioCommandChannels new_audio_command_channels(
    std::shared_ptr<std::atomic<std::uint64_t>> refused_commands) {
  auto [priority_tx, priority_rx] = new_audio_command_channel(kPriorityChannelCapacity);
  auto [general_tx, general_rx] = new_audio_command_channel(kGeneralChannelCapacity);
  if (!refused_commands) refused_commands = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Senders and receivers must hold the same mailbox, or a replacement left by one side would
  // never reach the other.
  auto installs = std::make_shared<InstallMailbox>();
  return AudioCommandChannels{
      AudioCommandSenders{std::move(priority_tx), std::move(general_tx), std::move(refused_commands), installs},
      AudioCommandReceivers{std::move(priority_rx), std::move(general_rx), installs}};
}

namespace {

std::expected<void, AudioCommand> refuse(const AudioCommandSenders& senders, AudioCommand command) {
  // Relaxed order is enough because the counter only counts and publishes no other data.
  if (senders.refused_commands) senders.refused_commands->fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(std::move(command));
}

}  // namespace

std::expected<void, AudioCommand> try_send_cmd(const AudioCommandSenders& senders,
                                               AudioCommand command) {
  if (is_priority_variant(command.number())) {
    auto sent = senders.priority.try_send(std::move(command));
    if (sent) return {};
    // A failed send hands the command back inside the error, so it is moved out again for the next
    // attempt or for the caller.
    command = std::move(sent.error().value);
    // A disconnected priority channel means the audio side is gone: the
    // general channel is not tried.
    if (sent.error().reason == core::TrySendError::Disconnected) {
      return refuse(senders, std::move(command));
    }
  }
  return try_send_general(senders, std::move(command));
}

std::expected<void, AudioCommand> try_send_general(const AudioCommandSenders& senders,
                                                   AudioCommand command) {
  auto sent = senders.general.try_send(std::move(command));
  if (sent) return {};
  return refuse(senders, std::move(sent.error().value));
}

bool audio_heartbeat_fresh(const core::ObserverState& observer) {
  if (observer.ready.load(std::memory_order_acquire) == 0) return false;
  const double heartbeat = observer.heartbeat_ms.load(std::memory_order_acquire);
  // Zero means no heartbeat yet; the negated test also rejects a value that is not a number.
  if (!(heartbeat > 0.0)) return false;
  // With the clock at 5000 ms, a heartbeat at 4200 is fresh and one at 4000 is not.
  return core::engine_clock_ms() - heartbeat < 1000.0;
}

}  // namespace kv::audio
