#include "server/dispatch/note_sends.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "audio/engine/install_mailbox.hpp"
#include "server/context/app_state.hpp"
#include "server/context/note_outbox.hpp"
#include "server/publish/tick_runtime.hpp"

namespace kv::server {
// A named namespace: the unity batches join this file with others.
namespace note_sends_detail {

using Cmd = audio::AudioCommand;

struct NoteOf {
    HeldNoteKey key;
    bool on = false;
};

std::optional<NoteOf> note_of(const Cmd& command) {
    return std::visit(
        [](const auto& c) -> std::optional<NoteOf> {
            using T = std::remove_cvref_t<decltype(c)>;
            if constexpr (std::is_same_v<T, Cmd::LiveNoteOn>) {
                return NoteOf{{0, false, c.event.track_id, c.event.note, 0}, true};
            } else if constexpr (std::is_same_v<T, Cmd::LiveNoteOff>) {
                return NoteOf{{0, false, c.track_id, c.note, 0}, false};
            } else if constexpr (std::is_same_v<T, Cmd::HyperNoteOn> || std::is_same_v<T, Cmd::HyperNoteOff>) {
                const bool any = c.track_id.present == 0;
                return NoteOf{{1, any, any ? audio::InlineStr64{} : c.track_id.value, c.note, 0},
                              std::is_same_v<T, Cmd::HyperNoteOn>};
            } else if constexpr (std::is_same_v<T, Cmd::OrchNoteOn> || std::is_same_v<T, Cmd::OrchNoteOff>) {
                return NoteOf{{2, false, c.track_id, c.note, c.section}, std::is_same_v<T, Cmd::OrchNoteOn>};
            } else {
                return std::nullopt;
            }
        },
        command.payload);
}

enum class Sent : std::uint8_t { Yes, Full, Gone };

// Keys listed at most; past them every note takes the general channel
// until it is seen empty.
constexpr std::size_t kKeysInGeneral = 4096;

// One attempt, counted nowhere: the priority channel, or the general one
// behind an engine install still on its way, behind a note of the same key
// still waiting there (the audio thread drains the priority channel first:
// a note-off sent there would overtake the note-on it ends), or when the
// priority one is full.
Sent try_deliver(NoteOutbox& box, const audio::AudioCommandSenders& senders, const HeldNoteKey& key,
                 Cmd& command) {
    if (senders.general.len() == 0) {
        box.in_general.clear();
        box.all_in_general = false;
    }
    const bool behind_install = senders.installs && senders.installs->engine_install_pending();
    const bool behind_key = box.all_in_general || std::find(box.in_general.begin(), box.in_general.end(), key) !=
                                                      box.in_general.end();
    if (!behind_install && !behind_key) {
        auto sent = senders.priority.try_send(std::move(command));
        if (sent) return Sent::Yes;
        command = std::move(sent.error().value);
        if (sent.error().reason == core::TrySendError::Disconnected) return Sent::Gone;
    }
    auto sent = senders.general.try_send(std::move(command));
    if (sent) {
        if (behind_key || box.all_in_general) return Sent::Yes;
        if (box.in_general.size() < kKeysInGeneral) {
            box.in_general.push_back(key);
        } else {
            box.all_in_general = true;
        }
        return Sent::Yes;
    }
    command = std::move(sent.error().value);
    return sent.error().reason == core::TrySendError::Disconnected ? Sent::Gone : Sent::Full;
}

// Any other command: one attempt, the same way as try_send_cmd.
Sent try_deliver_plain(const audio::AudioCommandSenders& senders, Cmd& command) {
    const bool behind_install = senders.installs && senders.installs->engine_install_pending();
    auto sent = behind_install ? audio::try_send_general(senders, std::move(command))
                               : audio::try_send_cmd(senders, std::move(command));
    return sent ? Sent::Yes : Sent::Full;
}

void count_refused(const audio::AudioCommandSenders& senders, std::uint64_t n = 1) {
    if (senders.refused_commands && n > 0) senders.refused_commands->fetch_add(n, std::memory_order_relaxed);
}

// Under the outbox's lock: the held note-offs in order while they find
// room. With the audio side gone they can never go: they are counted as
// refused and forgotten.
void flush_held(NoteOutbox& box, const audio::AudioCommandSenders& senders) {
    while (!box.held.empty()) {
        HeldNoteEnds& front = box.held.front();
        while (front.count > 0) {
            Cmd command = std::visit([](const auto& end) { return Cmd(end); }, front.end);
            const Sent sent = try_deliver(box, senders, front.key, command);
            if (sent == Sent::Full) return;
            if (sent == Sent::Gone) {
                std::uint64_t lost = 0;
                for (const HeldNoteEnds& h : box.held) lost += h.count;
                count_refused(senders, lost);
                box.held.clear();
                return;
            }
            --front.count;
        }
        box.held.erase(box.held.begin());
    }
}

// The tick that sends what is held while nothing else is sent: set up once
// per outbox, it lives as long as the process and does nothing once the
// outbox or the channels are gone.
void start_retrying(NoteOutbox& box, const AppState& app) {
    if (box.retrying) return;
    box.retrying = true;
    std::weak_ptr<NoteOutbox> weak_box = app.note_outbox;
    std::weak_ptr<audio::AudioCommandSenders> weak_senders = app.commands;
    add_grid_tick([weak_box, weak_senders] {
        const auto held = weak_box.lock();
        const auto senders = weak_senders.lock();
        if (!held || !senders) return;
        std::lock_guard lock(held->mutex);
        flush_held(*held, *senders);
    });
}

// Takes one end of a dropped note-on of `key`; false when none is owed.
bool absorb_end(NoteOutbox& box, const HeldNoteKey& key) {
    const auto it = std::find_if(box.absorbed.begin(), box.absorbed.end(),
                                 [&](const AbsorbedNoteEnds& a) { return a.key == key; });
    if (it == box.absorbed.end()) return false;
    if (--it->count == 0) box.absorbed.erase(it);
    return true;
}

void owe_end(NoteOutbox& box, const HeldNoteKey& key) {
    const auto it = std::find_if(box.absorbed.begin(), box.absorbed.end(),
                                 [&](const AbsorbedNoteEnds& a) { return a.key == key; });
    if (it != box.absorbed.end()) {
        ++it->count;
    } else {
        box.absorbed.push_back(AbsorbedNoteEnds{key, 1});
    }
}

std::optional<HeldNoteEnd> end_of(Cmd& command) {
    if (auto* c = std::get_if<Cmd::LiveNoteOff>(&command.payload)) return HeldNoteEnd(*c);
    if (auto* c = std::get_if<Cmd::HyperNoteOff>(&command.payload)) return HeldNoteEnd(*c);
    if (auto* c = std::get_if<Cmd::OrchNoteOff>(&command.payload)) return HeldNoteEnd(*c);
    return std::nullopt;
}

void hold(NoteOutbox& box, const HeldNoteKey& key, HeldNoteEnd end) {
    // Notes of other keys end other notes: one key's ends may wait
    // together, ahead of later ends of other keys.
    const auto it =
        std::find_if(box.held.begin(), box.held.end(), [&](const HeldNoteEnds& h) { return h.key == key; });
    if (it != box.held.end()) {
        ++it->count;
    } else {
        box.held.push_back(HeldNoteEnds{key, end, 1});
    }
}

}  // namespace note_sends_detail

void send_note_command(const AppState& app, audio::AudioCommand note) {
    using namespace note_sends_detail;
    const audio::AudioCommandSenders& senders = *app.commands;
    const std::optional<NoteOf> of = note_of(note);
    if (!of || !app.note_outbox) {
        (void)try_deliver_plain(senders, note);  // a refusal is counted there
        return;
    }
    NoteOutbox& box = *app.note_outbox;
    std::lock_guard lock(box.mutex);
    flush_held(box, senders);
    if (of->on) {
        // Behind held note-offs it could start a note one of them is to end.
        if (!box.held.empty() || try_deliver(box, senders, of->key, note) != Sent::Yes) {
            count_refused(senders);
            owe_end(box, of->key);
        }
        return;
    }
    if (absorb_end(box, of->key)) return;
    if (box.held.empty()) {
        const Sent sent = try_deliver(box, senders, of->key, note);
        if (sent == Sent::Yes) return;
        if (sent == Sent::Gone) {
            count_refused(senders);
            return;
        }
    }
    if (auto end = end_of(note)) {
        hold(box, of->key, *end);
        start_retrying(box, app);
    }
}

void send_held_note_ends(const AppState& app) {
    using namespace note_sends_detail;
    if (!app.note_outbox) return;
    std::lock_guard lock(app.note_outbox->mutex);
    flush_held(*app.note_outbox, *app.commands);
}

std::size_t held_note_end_count(const AppState& app) {
    using namespace note_sends_detail;
    if (!app.note_outbox) return 0;
    std::lock_guard lock(app.note_outbox->mutex);
    std::size_t n = 0;
    for (const HeldNoteEnds& h : app.note_outbox->held) n += h.count;
    return n;
}

}  // namespace kv::server
