#include "audio/mixer/events/started_notes.hpp"

#include <algorithm>

namespace kv::audio {

namespace {

constexpr std::size_t kSlotMask = kStartedNoteSlots - 1;
static_assert((kStartedNoteSlots & kSlotMask) == 0, "the table's size is a power of two");

std::size_t home_slot(std::uint64_t track_key, std::uint8_t pitch, std::uint8_t channel,
                      std::uint8_t section) noexcept {
  std::uint64_t h = track_key ^ (static_cast<std::uint64_t>(pitch) << 16 | static_cast<std::uint64_t>(channel) << 8 |
                                 static_cast<std::uint64_t>(section));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h) & kSlotMask;
}

std::size_t home_of(const StartedNote& n) noexcept { return home_slot(n.track_key, n.pitch, n.channel, n.section); }

}  // namespace

bool record_started_note_rt(StartedNotes& notes, StartedNote note) noexcept {
  if (notes.count >= kStartedNotesMax) {
    ++notes.unrecorded;
    return false;
  }
  note.serial = notes.next_serial++;
  std::size_t i = home_of(note);
  while (notes.slots[i].serial != 0) i = (i + 1) & kSlotMask;
  notes.slots[i] = note;
  ++notes.count;
  return true;
}

std::size_t find_started_note_rt(const StartedNotes& notes, std::span<const NoteEvent> schedule,
                                 std::string_view track_id, std::uint8_t pitch, std::uint8_t channel,
                                 std::uint8_t section, bool only_ending) noexcept {
  if (notes.count == 0) return kNoStartedNote;
  const std::uint64_t key = note_track_key(track_id);
  std::size_t best = kNoStartedNote;
  // The table is at most half full, so the walk meets a free slot.
  for (std::size_t i = home_slot(key, pitch, channel, section); notes.slots[i].serial != 0; i = (i + 1) & kSlotMask) {
    const StartedNote& n = notes.slots[i];
    if (n.track_key != key || n.pitch != pitch || n.channel != channel || n.section != section) continue;
    if (only_ending && !n.ending) continue;
    if (n.event >= schedule.size() || schedule[n.event].track_id != track_id) continue;
    if (best == kNoStartedNote || n.serial < notes.slots[best].serial) best = i;
  }
  return best;
}

void erase_started_note_rt(StartedNotes& notes, std::size_t slot) noexcept {
  if (slot >= kStartedNoteSlots || notes.slots[slot].serial == 0) return;
  // Backward shift: each later note of the run whose home does not lie
  // cyclically in (hole, its slot] moves into the hole.
  std::size_t hole = slot;
  for (std::size_t j = (slot + 1) & kSlotMask; notes.slots[j].serial != 0; j = (j + 1) & kSlotMask) {
    const std::size_t home = home_of(notes.slots[j]);
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (stays) continue;
    notes.slots[hole] = notes.slots[j];
    hole = j;
  }
  notes.slots[hole] = StartedNote{};
  --notes.count;
}

void clear_started_notes_rt(StartedNotes& notes) noexcept {
  if (notes.count == 0) return;
  for (StartedNote& n : notes.slots) n.serial = 0;
  notes.count = 0;
}

void record_live_note_rt(LiveStartedNotes& notes, LiveStartedNote note) noexcept {
  note.serial = notes.next_serial++;
  if (notes.count == kLiveStartedNotes) {
    // The list is kept in serial order: the oldest is the first.
    std::move(notes.notes.begin() + 1, notes.notes.end(), notes.notes.begin());
    --notes.count;
  }
  notes.notes[notes.count++] = note;
}

bool take_live_note_rt(LiveStartedNotes& notes, std::string_view track, std::uint8_t pitch,
                       LiveStartedNote& out) noexcept {
  for (std::size_t i = 0; i < notes.count; ++i) {
    if (notes.notes[i].pitch != pitch || notes.notes[i].track.view() != track) continue;
    out = notes.notes[i];
    std::move(notes.notes.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              notes.notes.begin() + static_cast<std::ptrdiff_t>(notes.count), notes.notes.begin() + static_cast<std::ptrdiff_t>(i));
    --notes.count;
    return true;
  }
  return false;
}

void clear_live_notes_rt(LiveStartedNotes& notes) noexcept { notes.count = 0; }

}  // namespace kv::audio
