/*
 * Sends a note to one destination and later ends it at the destination that took it. offer_note_rt
 * tries a routed MIDI output first, then, for a named track, the plug-in, sampler, synth engine
 * and orchestra hooks in that order, and falls back to the built-in synth or kick voice. Its
 * result names the taker with the port or voice; end_note_at_taker_rt takes these back in a
 * NoteEnd and goes straight to that taker, so a route changed in between does not misdirect the
 * ending.
 */
#include "audio/mixer/events/note_takers.hpp"

#include <algorithm>

#include "audio/instruments/kick_voice.hpp"

namespace kv::audio {

namespace {

void send_to_midi_output(const TransportEvents& ev, MidiOutMessage message) noexcept {
  // A full or closed channel drops the message; the returned item holds no
  // heap memory, so dropping it here frees nothing.
  if (ev.midi_out != nullptr) (void)ev.midi_out->try_send(message);
}

NoteTaken taken_by(NoteTaker taker, bool on) noexcept {
  NoteTaken t;
  // Only a note-on leaves something to end later; a taken note-off reports false.
  t.followed = on;
  t.taker = taker;
  return t;
}

// The built-in synth, or the kick voice for a kick patch.
NoteTaken play_on_builtin_synth(TransportEvents& ev, const EventTargets& t, const TakerNote& n) noexcept {
  // A note-off is passed on by pitch and track before the checks below, so they cannot hold it
  // back.
  if (!n.on) {
    if (t.synth_note_off != nullptr) t.synth_note_off(t.owner, n.pitch, n.track_id);
    return {};
  }
  if (n.pitch > 127) return {};
  // A named track without a patch stays silent here; an unnamed one still plays.
  if (n.patch == nullptr && !n.track.empty()) return {};
  if (n.patch != nullptr && n.patch->timbre == kKickTimbre) {
    // Track and strip are recorded even when there is no kick voice to trigger.
    ev.kick_track = n.track_id;
    ev.kick_owner_strip = n.strip;
    if (t.kick != nullptr) trigger_kick_voice_rt(*t.kick, std::min(static_cast<float>(n.velocity) / 127.0F, 1.0F));
    return {};
  }
  if (t.synth_note_on == nullptr) return {};
  NoteTaken taken = taken_by(NoteTaker::Synth, true);
  taken.voice = t.synth_note_on(t.owner, n.pitch, n.velocity, n.patch, n.track_id, n.strip, n.pitch_offset);
  // A default SynthVoiceRef index means no voice was given, so there is nothing to end later.
  taken.followed = taken.voice.index != SynthVoiceRef{}.index;
  return taken;
}

}  // namespace

NoteTaken offer_note_rt(TransportEvents& ev, const EventTargets& t, const TakerNote& n) noexcept {
  // A track routed to a MIDI output: there and nowhere else.
  if (n.midi_outputs && ev.midi_routes && !ev.midi_routes->routes.empty()) {
    if (const auto port = midi_out_port_of(*ev.midi_routes, n.track)) {
      // Channel 2 gives 0x92 for a start and 0x82 for an end; the mask keeps the channel out of
      // the command bits.
      const auto status = static_cast<std::uint8_t>((n.on ? 0x90 : 0x80) | (n.channel & 0x0F));
      send_to_midi_output(ev, make_midi_out_message(*port, status, n.pitch, n.on ? n.velocity : 0, 3));
      NoteTaken taken = taken_by(NoteTaker::MidiOut, n.on);
      taken.port = *port;
      return taken;
    }
  }
  if (!n.track.empty()) {
    // Plug-in, sampler, synth engine, orchestra: the first taker wins.
    if (n.strip >= 0 && t.plugin_note != nullptr) {
      const PluginNote note{n.frame_offset, n.on ? 100.0 * n.pitch_offset : 0.0, n.pitch, n.velocity, 0, n.on};
      // A false return passes the note to the next taker.
      if (t.plugin_note(t.owner, static_cast<std::size_t>(n.strip), note)) return taken_by(NoteTaker::Plugin, n.on);
    }
    if (t.sampler_note != nullptr && t.sampler_note(t.owner, n.track, n.pitch, n.velocity, n.on)) {
      return taken_by(NoteTaker::Sampler, n.on);
    }
    const float velocity = static_cast<float>(n.velocity) / 127.0F;
    // This hook's flag is inverted: true means the note ends.
    if (t.synth_engine_note != nullptr && t.synth_engine_note(t.owner, n.track, !n.on, n.pitch, velocity)) {
      return taken_by(NoteTaker::SynthEngine, n.on);
    }
    if (t.orchestra_note != nullptr && t.orchestra_note(t.owner, n.track, n.section, n.pitch, velocity, n.on)) {
      return taken_by(NoteTaker::Orchestra, n.on);
    }
  }
  return play_on_builtin_synth(ev, t, n);
}

void end_note_at_taker_rt(const TransportEvents& ev, const EventTargets& t, const NoteEnd& n) noexcept {
  const float velocity = static_cast<float>(n.velocity) / 127.0F;
  switch (n.taker) {
    case NoteTaker::MidiOut:
      send_to_midi_output(
          ev, make_midi_out_message(n.port, static_cast<std::uint8_t>(0x80 | (n.channel & 0x0F)), n.pitch, 0, 3));
      return;
    case NoteTaker::Plugin: {
      std::int32_t strip = n.strip;
      // A negative strip is looked up by track name; if it stays negative the note end is dropped.
      if (strip < 0 && !n.track.empty() && t.strip_of != nullptr) strip = t.strip_of(t.owner, n.track);
      if (strip >= 0 && t.plugin_note != nullptr) {
        (void)t.plugin_note(t.owner, static_cast<std::size_t>(strip),
                            PluginNote{n.frame_offset, 0.0, n.pitch, n.velocity, 0, false});
      }
      return;
    }
    case NoteTaker::Sampler:
      if (t.sampler_note != nullptr) (void)t.sampler_note(t.owner, n.track, n.pitch, n.velocity, false);
      return;
    case NoteTaker::SynthEngine:
      if (t.synth_engine_note != nullptr) (void)t.synth_engine_note(t.owner, n.track, true, n.pitch, velocity);
      return;
    case NoteTaker::Orchestra:
      if (t.orchestra_note != nullptr) (void)t.orchestra_note(t.owner, n.track, n.section, n.pitch, velocity, false);
      return;
    case NoteTaker::Synth:
      // Ends the voice named in the NoteEnd, unlike the plain note-off above, which goes by pitch
      // and track.
      if (t.synth_voice_off != nullptr) t.synth_voice_off(t.owner, n.voice, n.pitch);
      return;
  }
}

}  // namespace kv::audio
