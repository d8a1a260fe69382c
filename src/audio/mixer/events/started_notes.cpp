/*
 * Remembers which taker got each sounding note, so that its note-off can be sent there. Scheduled
 * notes sit in a hash table with linear probing, where a walk starts at the key's home slot and
 * ends at the first free one; erasing therefore closes the gap instead of leaving a hole. Live
 * notes sit in a short unordered list that is scanned whole. In both, repeated notes raise an
 * entry's count, and serials tell which entry is oldest, because neither a slot nor a list place
 * shows age.
 */
#include "audio/mixer/events/started_notes.hpp"

namespace kv::audio {

namespace {

// Wraps a slot number by masking: 8191 + 1 becomes 0.
constexpr std::size_t kSlotMask = kStartedNoteSlots - 1;
static_assert((kStartedNoteSlots & kSlotMask) == 0, "the table's size is a power of two");

std::size_t home_slot(std::uint64_t track_key, std::uint8_t pitch, std::uint8_t channel,
                      std::uint8_t section) noexcept {
  // Pitch, channel and section take separate bytes, so they cannot overlap before the mix. The
  // shifts fold the high bits down because the mask keeps only the low 13.
  std::uint64_t h = track_key ^ (static_cast<std::uint64_t>(pitch) << 16 | static_cast<std::uint64_t>(channel) << 8 |
                                 static_cast<std::uint64_t>(section));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h) & kSlotMask;
}

std::size_t home_of(const StartedNote& n) noexcept { return home_slot(n.track_key, n.pitch, n.channel, n.section); }

bool same_started_key(const StartedNote& a, const StartedNote& b) noexcept {
  return a.track_key == b.track_key && a.pitch == b.pitch && a.channel == b.channel && a.section == b.section;
}

// Two notes on one take of one synth voice (a retrigger), or on no voice:
// a voice taken again by a later note is another entry's.
bool same_take(const SynthVoiceRef& a, const SynthVoiceRef& b) noexcept {
  return a.index == b.index && a.taken_at == b.taken_at;
}

// The track id an entry names through its event in `schedule`; empty when
// the event lies outside it.
std::string_view track_of(const StartedNote& n, std::span<const NoteEvent> schedule) noexcept {
  return n.event < schedule.size() ? std::string_view(schedule[n.event].track_id) : std::string_view();
}

}  // namespace

bool record_started_note_rt(StartedNotes& notes, std::span<const NoteEvent> schedule, StartedNote note) noexcept {
  const std::string_view track = track_of(note, schedule);
  std::size_t i = home_of(note);
  // The table is at most half full, so the walk meets a free slot.
  for (; notes.slots[i].serial != 0; i = (i + 1) & kSlotMask) {
    StartedNote& n = notes.slots[i];
    if (!same_started_key(n, note) || n.taker != note.taker || n.port != note.port || !same_take(n.voice, note.voice)) {
      continue;
    }
    // Equal hashes do not prove equal tracks, so the ids themselves decide. Both events must be
    // positions in this same `schedule`.
    if (track_of(n, schedule) != track) continue;
    ++n.count;
    n.voice = note.voice;
    return true;
  }
  // Checked only after the walk, so a full record still counts further notes on keys it already
  // holds. The limit of half the slots is also what guarantees each walk a free slot to stop at.
  if (notes.count >= kStartedNotesMax) {
    ++notes.unrecorded;
    return false;
  }
  // Serials start at 1, so a used slot never reads as free.
  note.serial = notes.next_serial++;
  note.count = 1;
  note.kept = 0;
  notes.slots[i] = note;
  ++notes.count;
  return true;
}

std::size_t find_started_note_rt(const StartedNotes& notes, std::span<const NoteEvent> schedule,
                                 std::string_view track_id, std::uint8_t pitch, std::uint8_t channel,
                                 std::uint8_t section, bool only_unkept) noexcept {
  if (notes.count == 0) return kNoStartedNote;
  const std::uint64_t key = note_track_key(track_id);
  std::size_t best = kNoStartedNote;
  for (std::size_t i = home_slot(key, pitch, channel, section); notes.slots[i].serial != 0; i = (i + 1) & kSlotMask) {
    const StartedNote& n = notes.slots[i];
    if (n.track_key != key || n.pitch != pitch || n.channel != channel || n.section != section) continue;
    // Lets a schedule install match one held note at a time: an entry with count 2 and kept 1 can
    // still be found, with kept 2 it is passed over.
    if (only_unkept && n.kept >= n.count) continue;
    if (track_of(n, schedule) != track_id) continue;
    if (best == kNoStartedNote || n.serial < notes.slots[best].serial) best = i;
  }
  return best;
}

StartedNote take_started_note_rt(StartedNotes& notes, std::size_t slot) noexcept {
  if (slot >= kStartedNoteSlots || notes.slots[slot].serial == 0) return {};
  StartedNote& n = notes.slots[slot];
  // Copied before the erase, which may move another note into this slot.
  const StartedNote taken = n;
  if (n.count > 1) {
    --n.count;
  } else {
    erase_started_note_rt(notes, slot);
  }
  return taken;
}

void erase_started_note_rt(StartedNotes& notes, std::size_t slot) noexcept {
  if (slot >= kStartedNoteSlots || notes.slots[slot].serial == 0) return;
  // Backward shift: each later note of the run whose home does not lie
  // cyclically in (hole, its slot] moves into the hole.
  std::size_t hole = slot;
  // Just freeing the slot would cut the run in two, and walks for the notes behind it would stop
  // too early.
  for (std::size_t j = (slot + 1) & kSlotMask; notes.slots[j].serial != 0; j = (j + 1) & kSlotMask) {
    const std::size_t home = home_of(notes.slots[j]);
    // The second case is a run that wraps past the end: with the hole at 8190 and j at 1, a home
    // of 8191 or 0 stays, while a home of 8189 moves, since its walk would stop at the hole.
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
  // A serial of 0 is enough to free a slot, because a new entry overwrites all its fields.
  for (StartedNote& n : notes.slots) n.serial = 0;
  notes.count = 0;
}

void record_live_note_rt(LiveStartedNotes& notes, LiveStartedNote note) noexcept {
  // Computed here, so whatever key the caller left in the note does not matter.
  note.track_key = note_track_key(note.track.view());
  std::size_t oldest = 0;
  for (std::size_t i = 0; i < notes.count; ++i) {
    LiveStartedNote& n = notes.notes[i];
    // Tracked along the way, so a full list needs no second scan to choose the entry that gives
    // way.
    if (n.serial < notes.notes[oldest].serial) oldest = i;
    if (n.pitch != note.pitch || n.track_key != note.track_key || n.taker != note.taker ||
        !same_take(n.voice, note.voice) || !(n.track == note.track)) {
      continue;
    }
    ++n.count;
    n.voice = note.voice;
    return;
  }
  note.serial = notes.next_serial++;
  note.count = 1;
  if (notes.count == kLiveStartedNotes) {
    // The list is unordered: the oldest entry's place takes the new one.
    ++notes.dropped;
    notes.notes[oldest] = note;
    return;
  }
  notes.notes[notes.count++] = note;
}

bool take_live_note_rt(LiveStartedNotes& notes, std::string_view track, std::uint8_t pitch,
                       LiveStartedNote& out) noexcept {
  const std::uint64_t key = note_track_key(track);
  // The count itself stands for "none found", as no entry has that index.
  std::size_t found = notes.count;
  for (std::size_t i = 0; i < notes.count; ++i) {
    const LiveStartedNote& n = notes.notes[i];
    if (n.pitch != pitch || n.track_key != key || n.track.view() != track) continue;
    if (found == notes.count || n.serial < notes.notes[found].serial) found = i;
  }
  if (found == notes.count) return false;
  LiveStartedNote& n = notes.notes[found];
  out = n;
  if (n.count > 1) {
    --n.count;
  } else {
    // The last entry fills the gap, which keeps the list dense but not in order of age.
    n = notes.notes[--notes.count];
  }
  return true;
}

// Scans stop at the count, so the old entries need no wiping.
void clear_live_notes_rt(LiveStartedNotes& notes) noexcept { notes.count = 0; }

}  // namespace kv::audio
