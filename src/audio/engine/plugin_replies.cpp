/*
 * Installs and removes plug-ins on mixer strips as replies from the host thread arrive. Draining
 * passes each reply to a handler, which changes the track's strip or, when an install finds no
 * strip, moves the reply to the link's pending list. Once a topology brings the strip, reoffering
 * sends parked replies through the same handlers. A reply with an empty plug-in pointer is a
 * removal. Plug-ins and heap texts given up on the way go to the sink's collector.
 */
#include "audio/engine/plugin_replies.hpp"

#include <utility>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/retired_object.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/track_strip.hpp"
#include "plugins/plugin_host_commands.hpp"

namespace kv::audio {

namespace {

// An empty string's capacity is the size of the inline buffer, so short ids take no room in the
// collector.
void retire_text(const PluginReplySink& sink, std::string&& text) noexcept {
  if (text.capacity() <= std::string().capacity()) return;  // inline text: nothing to free
  retire_or_drop_rt(sink.collector, RetiredObject(std::in_place_index<kRetiredText>, std::move(text)));
}
void retire_insert(const PluginReplySink& sink, Owned<plugins::PluginInsert>&& insert) noexcept {
  if (insert) retire_or_drop_rt(sink.collector, RetiredObject(std::in_place_index<0>, std::move(insert)));
}
void retire_instrument(const PluginReplySink& sink, Owned<plugins::PluginInstrument>&& instrument) noexcept {
  if (instrument) retire_or_drop_rt(sink.collector, RetiredObject(std::in_place_index<1>, std::move(instrument)));
}
void retire_reply(const PluginReplySink& sink, plugins::InsertInstall&& reply) noexcept {
  retire_insert(sink, std::move(reply.insert));
  retire_text(sink, std::move(reply.track_id));
  retire_text(sink, std::move(reply.instance_id));
}
void retire_reply(const PluginReplySink& sink, plugins::InstrumentInstall&& reply) noexcept {
  retire_instrument(sink, std::move(reply.instrument));
  retire_text(sink, std::move(reply.track_id));
}

// A row index past the end of the rows counts as no strip, the same as an unknown id.
TrackStrip* find_strip(MixerTopology* mixer, const std::string& track_id) noexcept {
  if (mixer == nullptr) return nullptr;
  const auto it = mixer->id_map.find(std::string_view(track_id));
  if (it == mixer->id_map.end() || it->second >= mixer->rows.size()) return nullptr;
  return &mixer->rows[it->second];
}

// Only raises flags; nothing is resolved or recomputed here.
void mark_changed(TrackStrip& strip, const PluginReplySink& sink) noexcept {
  if (strip.layout) strip.layout->resolve_pending = true;
  if (sink.latency_dirty != nullptr) *sink.latency_dirty = true;
}

// Appends to a pending list of fixed capacity: a full list gives up its
// oldest reply first (retired, not freed here).
template <class Reply>
void park(std::vector<Reply>& pending, Reply&& reply, const PluginReplySink& sink) noexcept {
  // A list that was never reserved has size equal to capacity while empty, so without this test
  // the next one would call front() on an empty list.
  if (pending.capacity() == 0) {
    retire_reply(sink, std::move(reply));
    return;
  }
  // With room for 32, the 33rd reply pushes out the first. Erasing keeps the capacity, so the
  // push_back below does not allocate.
  if (pending.size() == pending.capacity()) {
    retire_reply(sink, std::move(pending.front()));
    pending.erase(pending.begin());
  }
  pending.push_back(std::move(reply));
}

}  // namespace

// The lambda keeps its own copy of the senders, so it does not depend on the caller's reference
// staying alive.
std::function<bool()> plugin_latency_notifier(const AudioCommandSenders& senders) {
  return [senders] { return try_send_cmd(senders, AudioCommand{AudioCommand::MarkLatencyDirty{}}).has_value(); };
}

std::shared_ptr<PluginReplyLink> new_plugin_reply_link(kv::core::BoundedReceiver<plugins::InsertInstall> inserts,
                                                       kv::core::BoundedReceiver<plugins::InstrumentInstall> instruments) {
  auto link = std::make_shared<PluginReplyLink>();
  link->inserts = std::move(inserts);
  link->instruments = std::move(instruments);
  link->pending_inserts.reserve(kPendingPluginReplies);
  link->pending_instruments.reserve(kPendingPluginReplies);
  return link;
}

void handle_insert_reply_rt(MixerTopology* mixer, PluginReplyLink& link, plugins::InsertInstall&& reply,
                            const PluginReplySink& sink) noexcept {
  TrackStrip* strip = find_strip(mixer, reply.track_id);
  if (strip == nullptr) {
    if (reply.insert) {
      park(link.pending_inserts, std::move(reply), sink);
      return;
    }
    // A removal for a track without a strip withdraws its pending install.
    for (auto it = link.pending_inserts.begin(); it != link.pending_inserts.end(); ++it) {
      // Both ids must match, since one track can have several inserts waiting. The loop stops
      // after the erase, which invalidates the iterator.
      if (it->track_id == reply.track_id && it->instance_id == reply.instance_id) {
        retire_reply(sink, std::move(*it));
        link.pending_inserts.erase(it);
        break;
      }
    }
    retire_reply(sink, std::move(reply));
    return;
  }
  if (reply.insert) {
    // A full list refuses the insert, because growing it would allocate on the audio thread.
    if (strip->inserts.size() >= strip->inserts.capacity()) {
      if (sink.refused != nullptr) ++*sink.refused;
      retire_reply(sink, std::move(reply));
      return;
    }
    // Hashed before the next line moves instance_id out of the reply.
    const std::uint64_t identity = plugins::insert_identity_hash(reply.track_id, reply.instance_id);
    strip->inserts.push_back(InsertSlot{std::move(reply.instance_id), std::move(reply.insert), identity});
    mark_changed(*strip, sink);
    retire_text(sink, std::move(reply.track_id));
    return;
  }
  for (auto it = strip->inserts.begin(); it != strip->inserts.end(); ++it) {
    if (it->id != reply.instance_id) continue;
    // Plug-in and id are retired before the erase, which would otherwise destroy them here when
    // later slots are moved over this one.
    retire_insert(sink, std::move(it->instance));
    retire_text(sink, std::move(it->id));
    strip->inserts.erase(it);  // later entries move up; nothing is freed
    mark_changed(*strip, sink);
    break;
  }
  // Reached whether or not a slot matched; a removal for an unknown instance changes nothing on
  // the strip.
  retire_reply(sink, std::move(reply));
}

void handle_instrument_reply_rt(MixerTopology* mixer, PluginReplyLink& link, plugins::InstrumentInstall&& reply,
                                const PluginReplySink& sink) noexcept {
  TrackStrip* strip = find_strip(mixer, reply.track_id);
  if (strip == nullptr) {
    if (reply.instrument) {
      park(link.pending_instruments, std::move(reply), sink);
      return;
    }
    for (auto it = link.pending_instruments.begin(); it != link.pending_instruments.end(); ++it) {
      // The track id alone identifies the entry, as a strip holds a single instrument.
      if (it->track_id == reply.track_id) {
        retire_reply(sink, std::move(*it));
        link.pending_instruments.erase(it);
        break;
      }
    }
    retire_reply(sink, std::move(reply));
    return;
  }
  // A guarded instrument is called back before the strip's instrument is replaced. The callback
  // runs while the strip still shows its old guard state; only then is the state reset and
  // discard_on_return set.
  if (strip->guard_state != GuardState::None) {
    if (sink.release_guard != nullptr) sink.release_guard(sink.guard_context, *strip);
    strip->discard_on_return = true;
    strip->guard_state = GuardState::None;
    strip->guarded_latency = 0;
  }
  retire_instrument(sink, std::move(strip->instrument));
  strip->instrument = std::move(reply.instrument);
  // Drops the events gathered so far, so the new instrument does not receive those meant for the
  // old one.
  strip->midi.count = 0;
  // Cleared only by an install; a removal leaves the flag as it was.
  if (strip->instrument) strip->midi.instrument_pending = false;
  if (sink.latency_dirty != nullptr) *sink.latency_dirty = true;
  retire_reply(sink, std::move(reply));
}

// Each loop runs until its ring yields nothing. A null mixer is allowed: installs are then parked
// and removals withdraw parked ones.
void drain_plugin_replies_rt(MixerTopology* mixer, PluginReplyLink& link, const PluginReplySink& sink) noexcept {
  for (;;) {
    auto reply = link.inserts.try_recv();
    if (!reply) break;
    handle_insert_reply_rt(mixer, link, std::move(*reply), sink);
  }
  for (;;) {
    auto reply = link.instruments.try_recv();
    if (!reply) break;
    handle_instrument_reply_rt(mixer, link, std::move(*reply), sink);
  }
}

void reoffer_pending_plugin_replies_rt(MixerTopology* mixer, PluginReplyLink& link,
                                       const PluginReplySink& sink) noexcept {
  if (mixer == nullptr) return;
  // Walking backwards keeps the indices still to be visited valid after an erase: with three
  // entries, erasing index 2 leaves 1 and 0 in place.
  for (std::size_t i = link.pending_inserts.size(); i-- > 0;) {
    // Only replies whose strip exists go on, so the handler cannot park one again in the list
    // being walked.
    if (find_strip(mixer, link.pending_inserts[i].track_id) == nullptr) continue;
    // Taken out before the erase, which overwrites or destroys the entry, and before the handler,
    // which works on the reply alone.
    plugins::InsertInstall reply = std::move(link.pending_inserts[i]);
    link.pending_inserts.erase(link.pending_inserts.begin() + static_cast<std::ptrdiff_t>(i));
    handle_insert_reply_rt(mixer, link, std::move(reply), sink);
  }
  for (std::size_t i = link.pending_instruments.size(); i-- > 0;) {
    if (find_strip(mixer, link.pending_instruments[i].track_id) == nullptr) continue;
    plugins::InstrumentInstall reply = std::move(link.pending_instruments[i]);
    link.pending_instruments.erase(link.pending_instruments.begin() + static_cast<std::ptrdiff_t>(i));
    handle_instrument_reply_rt(mixer, link, std::move(reply), sink);
  }
}

void carry_plugins_over(MixerTopology& mixer, PluginReplyLink& link) {
  for (TrackStrip& strip : mixer.rows) {
    for (InsertSlot& slot : strip.inserts) {
      if (!slot.instance) continue;
      // The strip's id is copied, not moved, because its other slots and its instrument need it
      // too.
      link.pending_inserts.push_back(plugins::InsertInstall{strip.id, std::move(slot.id), std::move(slot.instance)});
    }
    strip.inserts.clear();
    if (strip.instrument) {
      link.pending_instruments.push_back(plugins::InstrumentInstall{strip.id, std::move(strip.instrument)});
    }
  }
}

}  // namespace kv::audio
