// The install mailbox: the newest replacement of each schedule slot (mixer
// topology, note and controller schedules, clip players, monitor routes)
// that waits for the audio thread. The general channel carries only a
// ticket for a slot (its install command with no payload); the audio thread
// swaps the ticket for the slot's newest replacement when it drains it.
//
// So however long the audio thread does not run (streams suspended) and
// however many edits are made meanwhile, each slot holds one waiting
// replacement: a newer one retires the older at once, on the sending
// thread, and the channel holds at most one ticket per slot.
//
// Per slot a triple buffer of commands: the sender writes its back buffer
// and exchanges it with the middle one, the audio thread exchanges its front
// buffer with a fresh middle one. Neither side allocates, frees or waits.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

enum class InstallSlot : std::uint8_t { MixerTopology, NoteSchedule, ControllerSchedule, ClipPlayers, MonitorRoutes };
inline constexpr std::size_t kInstallSlotCount = 5;

// The slot a command's variant replaces; nullopt for every other variant.
[[nodiscard]] std::optional<InstallSlot> install_slot_of(const AudioCommand& command) noexcept;

// The ticket of a slot: its install command without payload.
[[nodiscard]] AudioCommand install_ticket(InstallSlot slot);

// The slot whose ticket `command` is (an install variant with no payload).
[[nodiscard]] std::optional<InstallSlot> ticket_slot_of(const AudioCommand& command) noexcept;

class InstallMailbox {
public:
    InstallMailbox() = default;
    InstallMailbox(const InstallMailbox&) = delete;
    InstallMailbox& operator=(const InstallMailbox&) = delete;

    // Makes `command` (a variant of `slot`) the slot's newest replacement.
    // True when it replaced one the audio thread had not taken yet: that one
    // is destroyed here, and the ticket that was sent for it will bring this
    // one instead. One caller per slot at a time (the caller serialises);
    // any non-real-time thread.
    bool publish(InstallSlot slot, AudioCommand command);

    // Audio thread: when a replacement waits in `slot`, moves it into `out`
    // (the ticket being drained) and returns true. The buffer it leaves
    // behind holds only what the move emptied. Never allocates or frees.
    bool take_rt(InstallSlot slot, AudioCommand& out) noexcept;

    // Whether a replacement waits in `slot`. Any thread.
    [[nodiscard]] bool waiting(InstallSlot slot) const noexcept;

    // Synth-engine and orchestra installs travel in the general channel
    // itself, but the notes for them take the priority channel, which the
    // audio thread drains first: a note sent right behind an install could
    // be applied ahead of it. The server counts each install it hands over,
    // the audio thread each it applies; while fewer are applied, notes keep
    // to the general channel behind them.
    void engine_install_sent() noexcept { engine_installs_sent_.fetch_add(1, std::memory_order_acq_rel); }
    void engine_install_refused() noexcept { engine_installs_sent_.fetch_sub(1, std::memory_order_acq_rel); }
    void engine_install_applied_rt() noexcept { engine_installs_applied_.fetch_add(1, std::memory_order_release); }
    [[nodiscard]] bool engine_install_pending() const noexcept {
        return engine_installs_applied_.load(std::memory_order_acquire) <
               engine_installs_sent_.load(std::memory_order_acquire);
    }

private:
    static constexpr std::uint8_t kFresh = 4;  // middle state: index | kFresh
    struct Slot {
        std::array<AudioCommand, 3> buffers;
        std::atomic<std::uint8_t> middle{1};
        std::uint8_t back = 0;   // the sender's
        std::uint8_t front = 2;  // the audio thread's
    };
    std::array<Slot, kInstallSlotCount> slots_;
    std::atomic<std::uint64_t> engine_installs_sent_{0};
    std::atomic<std::uint64_t> engine_installs_applied_{0};
};

// Audio thread, for every command drained from the general channel: a
// ticket becomes its slot's newest replacement. False for a ticket whose
// replacement an earlier ticket already took: the caller skips it.
bool resolve_install_ticket_rt(InstallMailbox* mailbox, AudioCommand& command) noexcept;

}  // namespace kv::audio
