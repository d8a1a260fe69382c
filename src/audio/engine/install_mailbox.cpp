/*
 * Passes schedule replacements from a sending thread to the audio thread through three buffers per
 * slot, whose indices change hands by atomic exchange. The sender finds the slot with
 * install_slot_of, publishes the full command and needs to send a ticket only when publish returns
 * false. On the other side resolve_install_ticket_rt recognises the ticket and has take_rt move
 * the waiting command over it.
 */
#include "audio/engine/install_mailbox.hpp"

#include <utility>
#include <variant>

namespace kv::audio {
namespace {

std::size_t index_of(InstallSlot slot) noexcept { return static_cast<std::size_t>(slot); }

}  // namespace

// Looks at the variant alone, so a loaded install and its empty ticket give the same slot;
// ticket_slot_of tells them apart.
std::optional<InstallSlot> install_slot_of(const AudioCommand& command) noexcept {
    const auto& p = command.payload;
    if (std::holds_alternative<AudioCommand::InstallMixerTopology>(p)) return InstallSlot::MixerTopology;
    if (std::holds_alternative<AudioCommand::InstallNoteSchedule>(p)) return InstallSlot::NoteSchedule;
    if (std::holds_alternative<AudioCommand::InstallControllerSchedule>(p)) return InstallSlot::ControllerSchedule;
    if (std::holds_alternative<AudioCommand::InstallClipPlayers>(p)) return InstallSlot::ClipPlayers;
    if (std::holds_alternative<AudioCommand::SetMonitorRoutes>(p)) return InstallSlot::MonitorRoutes;
    return std::nullopt;
}

AudioCommand install_ticket(InstallSlot slot) {
    switch (slot) {
        case InstallSlot::MixerTopology: return AudioCommand::InstallMixerTopology{};
        case InstallSlot::NoteSchedule: return AudioCommand::InstallNoteSchedule{};
        case InstallSlot::ControllerSchedule: return AudioCommand::InstallControllerSchedule{};
        case InstallSlot::ClipPlayers: return AudioCommand::InstallClipPlayers{};
        case InstallSlot::MonitorRoutes: return AudioCommand::SetMonitorRoutes{};
    }
    return AudioCommand{};
}

std::optional<InstallSlot> ticket_slot_of(const AudioCommand& command) noexcept {
    const auto& p = command.payload;
    if (const auto* c = std::get_if<AudioCommand::InstallMixerTopology>(&p); c && !c->topology) {
        return InstallSlot::MixerTopology;
    }
    if (const auto* c = std::get_if<AudioCommand::InstallNoteSchedule>(&p); c && !c->schedule) {
        return InstallSlot::NoteSchedule;
    }
    if (const auto* c = std::get_if<AudioCommand::InstallControllerSchedule>(&p); c && !c->schedule) {
        return InstallSlot::ControllerSchedule;
    }
    // Both pointers must be null: a command carrying just one of them is a real install and must
    // not be overwritten from the mailbox.
    if (const auto* c = std::get_if<AudioCommand::InstallClipPlayers>(&p); c && !c->players && !c->player_indices) {
        return InstallSlot::ClipPlayers;
    }
    if (const auto* c = std::get_if<AudioCommand::SetMonitorRoutes>(&p); c && !c->routes) {
        return InstallSlot::MonitorRoutes;
    }
    return std::nullopt;
}

bool InstallMailbox::publish(InstallSlot slot, AudioCommand command) {
    Slot& s = slots_[index_of(slot)];
    // The back buffer holds at most a shell the audio thread emptied.
    s.buffers[s.back] = std::move(command);
    // Release shows the audio thread the finished command; acquire shows this side that the buffer
    // it gets back was emptied. From back 0 and middle 1, a first publish stores 4 and gets 1; a
    // second before any take stores 5, gets 4 and so clears buffer 0.
    const std::uint8_t previous = s.middle.exchange(static_cast<std::uint8_t>(s.back | kFresh),
                                                    std::memory_order_acq_rel);
    s.back = static_cast<std::uint8_t>(previous & 3U);
    if ((previous & kFresh) == 0) return false;
    // Never taken: retired here and now, whatever it holds.
    s.buffers[s.back] = AudioCommand{};
    return true;
}

bool InstallMailbox::take_rt(InstallSlot slot, AudioCommand& out) noexcept {
    Slot& s = slots_[index_of(slot)];
    // Without this check a take with nothing fresh would swap back an emptied buffer. Once the
    // flag is seen it stays set until the exchange, since a publish in between sets it again.
    if ((s.middle.load(std::memory_order_acquire) & kFresh) == 0) return false;
    const std::uint8_t previous = s.middle.exchange(s.front, std::memory_order_acq_rel);
    s.front = static_cast<std::uint8_t>(previous & 3U);
    // `out` is the slot's ticket: the same variant, nothing to free.
    out = std::move(s.buffers[s.front]);
    return true;
}

bool InstallMailbox::waiting(InstallSlot slot) const noexcept {
    return (slots_[index_of(slot)].middle.load(std::memory_order_acquire) & kFresh) != 0;
}

// Commands that are not tickets pass through unchanged with true.
bool resolve_install_ticket_rt(InstallMailbox* mailbox, AudioCommand& command) noexcept {
    if (mailbox == nullptr) return true;
    const auto slot = ticket_slot_of(command);
    if (!slot) return true;
    return mailbox->take_rt(*slot, command);
}

}  // namespace kv::audio
