// What the server holds back of the played notes on their way to the audio
// thread: note-offs that found its command channels full, and the ends of
// note-ons that were dropped (server/dispatch/note_sends.hpp sends them).
#pragma once

#include <cstdint>
#include <mutex>
#include <variant>
#include <vector>

#include "audio/engine/audio_command.hpp"

namespace kv::server {

// The key a note-off ends: the kind of note, its track (or none), note and
// orchestra section.
struct HeldNoteKey {
    std::uint8_t family = 0;  // 0 live, 1 synth engine, 2 orchestra
    bool any_track = false;   // a synth-engine note for every engine
    audio::InlineStr64 track;
    std::uint8_t note = 0;
    std::uint8_t section = 0;
    friend bool operator==(const HeldNoteKey&, const HeldNoteKey&) = default;
};

using HeldNoteEnd =
    std::variant<audio::AudioCommand::LiveNoteOff, audio::AudioCommand::HyperNoteOff, audio::AudioCommand::OrchNoteOff>;

struct HeldNoteEnds {
    HeldNoteKey key;
    HeldNoteEnd end;      // the first of them: each goes out as this one
    std::uint32_t count = 0;
};

// A key whose note-ons were dropped, with how many of its ends to absorb.
struct AbsorbedNoteEnds {
    HeldNoteKey key;
    std::uint32_t count = 0;
};

struct NoteOutbox {
    std::mutex mutex;
    std::vector<HeldNoteEnds> held;          // guarded by mutex; oldest first
    std::vector<AbsorbedNoteEnds> absorbed;  // guarded by mutex
    // Keys with a note in the general channel, which the audio thread
    // drains after the priority one: their next notes follow it there.
    // Forgotten once the general channel is seen empty.
    std::vector<HeldNoteKey> in_general;  // guarded by mutex
    bool all_in_general = false;          // guarded by mutex; too many keys to list
    bool retrying = false;                // guarded by mutex; the retry tick is set up
};

}  // namespace kv::server
