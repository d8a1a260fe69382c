/*
 * Turns the session's tracks into the mixer's row graph in two passes. The first reads each track
 * except the VCAs into a plain spec, with gains, routing and limits resolved, and orders the specs
 * so that ordinary tracks precede buses and buses precede the buses they feed. The second
 * allocates a strip per spec, appends the master row and replaces target ids with row indices.
 * Audio edges may only point to a later row, and that rule breaks routing loops and lets the
 * levels be computed in one forward pass.
 */
#include "audio/mixer/mixer_topology.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <set>

#include "core/log/log.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

using Json = nlohmann::json;

std::atomic<std::uint32_t> g_build_counter{0};

// The returned pointer refers into the track's own map, so it is valid only while that track lives
// and the entry stays in place.
const Json* extra(const core::Track& t, const char* key) {
  auto it = t.extra.find(key);
  return it == t.extra.end() ? nullptr : &it->second;
}

std::optional<double> extra_number(const core::Track& t, const char* key) {
  const Json* v = extra(t, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Tracks of these kinds cannot be chosen as an output; a track that names one mixes to the master
// instead.
bool is_final_kind(std::string_view kind) { return kind == "vca" || kind == "folder" || kind == "master"; }

// Returns nothing when the track mixes to the master. An explicit output that is unknown or not
// allowed also ends there, without trying the group search. Otherwise the nearest group above
// wins: for tracks G1, A, G2, B, track A goes to G1 and B to G2. A master track met on the way up
// stops the search.
std::optional<std::string> resolve_output(std::span<const core::Track> tracks, std::size_t i,
                                          const std::map<std::string, std::string, std::less<>>& kinds) {
  const core::Track& t = tracks[i];
  if (t.output_id && !t.output_id->empty()) {
    auto k = kinds.find(*t.output_id);
    if (k == kinds.end() || is_final_kind(k->second)) return std::nullopt;
    return *t.output_id;
  }
  // A group collects the ordinary tracks below it; a bus-kind track
  // (another group, a return) without an output mixes to the master.
  if (is_bus_kind(t.kind)) return std::nullopt;
  for (std::size_t j = i; j-- > 0;) {
    if (tracks[j].kind == "group") return tracks[j].id;
    if (tracks[j].kind == "master") return std::nullopt;
  }
  return std::nullopt;
}

// Kahn's algorithm over the buses; leftovers of a cycle follow in track order.
std::vector<std::size_t> order_buses(std::span<const core::Track> tracks, const std::vector<std::size_t>& buses,
                                     const std::vector<std::optional<std::string>>& outputs) {
  // Edges and counts below use positions within `buses`, while the result holds track indices.
  // With duplicate ids the first bus keeps the name.
  std::map<std::string, std::size_t, std::less<>> bus_pos;
  for (std::size_t k = 0; k < buses.size(); ++k) bus_pos.emplace(tracks[buses[k]].id, k);
  std::vector<std::set<std::size_t>> edges(buses.size());
  std::vector<std::size_t> incoming(buses.size(), 0);
  for (std::size_t k = 0; k < buses.size(); ++k) {
    const core::Track& t = tracks[buses[k]];
    auto add = [&](const std::string& target) {
      auto it = bus_pos.find(target);
      // A bus aimed at itself is ignored, since it would wait for itself and never be placed.
      if (it == bus_pos.end() || it->second == k) return;
      // The set makes a target count once even if a bus both outputs and sends to it. Counting it
      // twice would leave the target at 1 after its single decrement, so it would never enter the
      // queue.
      if (edges[k].insert(it->second).second) ++incoming[it->second];
    };
    if (outputs[buses[k]]) add(*outputs[buses[k]]);
    for (const core::NativeSend& s : t.native_sends) add(s.target);
  }
  std::deque<std::size_t> queue;
  for (std::size_t k = 0; k < buses.size(); ++k) {
    if (incoming[k] == 0) queue.push_back(k);
  }
  std::vector<bool> placed(buses.size(), false);
  std::vector<std::size_t> order;
  while (!queue.empty()) {
    const std::size_t k = queue.front();
    queue.pop_front();
    placed[k] = true;
    order.push_back(buses[k]);
    for (std::size_t to : edges[k]) {
      if (--incoming[to] == 0) queue.push_back(to);
    }
  }
  // Whatever still has incoming edges is appended, so that no bus loses its strip. Edges among
  // these that point backwards are dealt with when the rows are assembled.
  for (std::size_t k = 0; k < buses.size(); ++k) {
    if (!placed[k]) order.push_back(buses[k]);
  }
  return order;
}

// Reads the optional multi-output routes and cue sends from the instrument's JSON. Malformed parts
// are skipped one by one, so a bad entry does not cost the track its other settings.
void read_rig(const core::Track& t, StripSpec& spec) {
  const Json* rig = extra(t, "instrument_rig");
  if (rig == nullptr || !rig->is_object()) return;
  if (auto mo = rig->find("multiOut"); mo != rig->end() && mo->is_object()) {
    auto enabled = mo->find("enabled");
    auto active = mo->find("activeBuses");
    auto ids = mo->find("busTrackIds");
    if (enabled != mo->end() && enabled->is_boolean() && enabled->get<bool>() && active != mo->end() &&
        active->is_array() && ids != mo->end() && ids->is_object()) {
      for (const Json& e : *active) {
        if (!e.is_number_integer()) continue;
        const auto n = e.get<std::int64_t>();
        if (n <= 0 || n > UINT32_MAX) continue;
        // The ids are keyed by the port number as decimal text: active bus 2 with the entry "2":
        // "t7" gives a route from port 2 to track t7.
        auto target = ids->find(std::to_string(n));
        if (target == ids->end() || !target->is_string()) continue;
        spec.routes.push_back({static_cast<std::uint32_t>(n), target->get<std::string>()});
      }
    }
  }
  if (auto cues = rig->find("cueSends"); cues != rig->end() && cues->is_array()) {
    bool any = false;
    for (std::size_t k = 0; k < std::min<std::size_t>(cues->size(), kCueBuses); ++k) {
      const Json& e = (*cues)[k];
      // An entry is pushed even when it is disabled or malformed, because the position in the list
      // is the cue bus number; skipping one would shift the later sends to the wrong bus.
      CueSend c;
      if (e.is_object()) {
        auto en = e.find("enabled");
        auto lv = e.find("level");
        auto pre = e.find("pre");
        auto pan = e.find("pan");
        const bool on = en != e.end() && en->is_boolean() && en->get<bool>();
        if (on && lv != e.end() && lv->is_number()) c.level = lv->get<float>();
        if (pre != e.end() && pre->is_boolean()) c.pre_fader = pre->get<bool>();
        if (pan != e.end() && pan->is_number()) c.pan = pan->get<float>();
      }
      c.level = std::isfinite(c.level) ? std::clamp(c.level, 0.0F, 1.0F) : 0.0F;
      c.pan = std::isfinite(c.pan) ? std::clamp(c.pan, -1.0F, 1.0F) : 0.0F;
      any = any || c.level > 0.0F;
      spec.cue_sends.push_back(c);
    }
    // A list with no audible send is dropped whole, which gives the strip a cue send count of 0.
    if (!any) spec.cue_sends.clear();
  }
}

}  // namespace

bool is_bus_kind(std::string_view kind) noexcept {
  return kind == "fx" || kind == "bus" || kind == "aux" || kind == "group" || kind == "return" ||
         kind == "fx_return";
}

// Both output maps are optional. VCA tracks get no strip and no entry in the outputs map; they act
// only through the fader gain of their targets.
std::vector<StripSpec> build_strip_specs(std::span<const core::Track> tracks, std::uint32_t sample_rate,
                                         std::map<std::string, double>* vca_out,
                                         std::map<std::string, std::optional<std::string>>* outputs_out) {
  // A rate below 8000, including 0, is treated as 48000, so that ring lengths and time offsets
  // stay usable.
  const double rate = sample_rate < 8000 ? 48000.0 : static_cast<double>(sample_rate);

  std::map<std::string, double> vca;
  for (const core::Track& t : tracks) {
    if (t.kind != "vca") continue;
    const auto offset = extra_number(t, "vca_offset_db");
    const Json* targets = extra(t, "vca_targets");
    if (!offset || *offset == 0.0 || targets == nullptr || !targets->is_array()) continue;
    for (const Json& e : *targets) {
      // Offsets add up in decibels when several VCAs hold the same track: two of -3 dB give -6 dB,
      // a gain of about 0.5.
      if (e.is_string()) vca[e.get<std::string>()] += *offset;
    }
  }

  std::map<std::string, std::string, std::less<>> kinds;
  for (const core::Track& t : tracks) kinds.emplace(t.id, t.kind);

  std::vector<std::optional<std::string>> outputs(tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].kind == "vca") continue;
    outputs[i] = resolve_output(tracks, i, kinds);
    if (outputs_out != nullptr) (*outputs_out)[tracks[i].id] = outputs[i];
  }

  std::vector<std::size_t> order;
  std::vector<std::size_t> buses;
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    if (tracks[i].kind == "vca") continue;
    (is_bus_kind(tracks[i].kind) ? buses : order).push_back(i);
  }
  // Appending the buses after all ordinary tracks makes a bus a later row for each of them, as the
  // assembly requires of a target.
  for (std::size_t i : order_buses(tracks, buses, outputs)) order.push_back(i);

  std::vector<StripSpec> specs;
  specs.reserve(order.size());
  for (std::size_t i : order) {
    const core::Track& t = tracks[i];
    StripSpec s;
    s.id = t.id;
    s.input_ring = input_ring_length(rate);
    auto v = vca.find(t.id);
    const double vca_gain = v == vca.end() ? 1.0 : std::pow(10.0, v->second / 20.0);
    s.fader = static_cast<float>(vca_gain * t.fader);
    // Clamped to 24 dB either way, a gain from about 0.063 to 15.8. A missing or non-finite trim
    // leaves the spec's default.
    if (auto trim = extra_number(t, "gain_trim_db"); trim && std::isfinite(*trim)) {
      s.trim = static_cast<float>(std::pow(10.0, std::clamp(*trim, -24.0, 24.0) / 20.0));
    }
    if (auto ms = extra_number(t, "time_offset_ms"); ms && std::isfinite(*ms)) {
      // Only a delay is possible: negative offsets become 0 and the upper limit is 50 ms. At 48000
      // Hz, 10 ms becomes 480 samples.
      s.time_offset_samples = static_cast<std::uint64_t>(std::llround(std::clamp(*ms, 0.0, 50.0) / 1000.0 * rate));
    }
    s.pan = static_cast<float>(t.pan);
    s.bus = is_bus_kind(t.kind);
    s.mute = t.muted;
    s.solo = t.soloed;
    s.solo_safe = t.solo_safe;
    s.phase_invert = t.phase_invert;
    s.mono = t.channel_mode && *t.channel_mode == "mono";
    // A boolean `listen` decides even when it is false; `monitor_mode` is consulted only without
    // one.
    if (const Json* l = extra(t, "listen"); l != nullptr && l->is_boolean()) {
      s.listen = l->get<bool>();
    } else if (const Json* m = extra(t, "monitor_mode"); m != nullptr && m->is_string()) {
      s.listen = m->get<std::string>() == "cue";
    }
    for (const core::NativeSend& n : t.native_sends) {
      // The session keeps a send level as sent; one past the 32-bit range
      // would make the return, and the master, non-finite.
      float level = core::to_f32(n.level);
      if (!std::isfinite(level)) {
        core::logger(core::LogTarget::Audio)
            .warn("Send of track '{}' to '{}' has a level that is not finite as a 32-bit gain; it counts as 0", t.id,
                  n.target);
        level = 0.0F;
      }
      // A bypassed send is kept at level 0 rather than left out, so it still gets its record and
      // its place in the ordering.
      s.sends.push_back({n.target, n.bypassed ? 0.0F : level, n.pre_fader, static_cast<float>(n.pan)});
    }
    read_rig(t, s);
    // `outputs` is indexed by track position, not by the position in the reordered specs.
    s.output = outputs[i];
    if (const Json* sc = extra(t, "sc_source"); sc != nullptr && sc->is_string()) s.sidechain = sc->get<std::string>();
    specs.push_back(std::move(s));
  }
  if (vca_out != nullptr) *vca_out = std::move(vca);
  return specs;
}

// Expects specs ordered with feeders before their targets. Strips are created first and linked
// afterwards, because a link needs the row index of a strip further down.
Owned<MixerTopology> assemble_topology(const std::vector<StripSpec>& specs, std::uint32_t generation) {
  Owned<MixerTopology> topo = make_owned<MixerTopology>();
  MixerTopology& m = *topo;
  m.generation = generation;
  m.rows.reserve(specs.size() + 1);
  for (const StripSpec& spec : specs) {
    TrackStrip s = new_track_strip(spec.id, spec.bus, spec.input_ring);
    s.fader = spec.fader;
    s.trim = spec.trim;
    s.current_trim = spec.trim;
    s.pan = spec.pan;
    const dsp::GainRampValues pg = pan_gains(spec.pan);
    // The current values are those already reached, so they start at the targets and the first
    // block has nothing to glide from.
    s.current.left = pg.left;
    s.current.right = pg.right;
    s.mute = spec.mute;
    s.solo = spec.solo;
    s.solo_safe = spec.solo_safe;
    s.phase_invert = spec.phase_invert;
    s.mono = spec.mono;
    s.listen = spec.listen;
    s.current_listen = spec.listen ? 1.0F : 0.0F;
    // The offset is capped by what this strip's input ring can hold, so the ring must exist first.
    s.time_offset_samples = std::min<std::uint64_t>(spec.time_offset_samples, time_offset_room(s.input_ring));
    // A new strip starts at its own gain so that it does not fade in.
    s.current.gain = fader_gain_target(s, false);
    m.rows.push_back(std::move(s));
  }
  // The master goes last, which makes it a valid later row for every strip.
  m.rows.push_back(new_track_strip(std::string(kMasterRowId), true));
  m.master_row = m.rows.size() - 1;
  for (std::size_t r = 0; r < m.rows.size(); ++r) m.id_map.emplace(m.rows[r].id, r);

  for (std::size_t r = 0; r < specs.size(); ++r) {
    const StripSpec& spec = specs[r];
    TrackStrip& s = m.rows[r];
    // Finds a target row only if it lies after this one. In a cycle where row 3 feeds row 5 and
    // row 5 feeds row 3, the second edge is refused: an output then goes to the master, while a
    // send or route is dropped.
    auto later_row = [&](const std::string& id) {
      const std::size_t t = row_of(m, id);
      return t != kNoRow && t > r ? t : kNoRow;
    };
    const std::size_t out = spec.output ? later_row(*spec.output) : kNoRow;
    s.output_target = out == kNoRow ? m.master_row : out;
    for (const StripSpec::Send& send : spec.sends) {
      const std::size_t t = later_row(send.target);
      if (t == kNoRow) continue;
      SendRecord rec;
      rec.ring = new_delay_ring();
      rec.target = t;
      rec.level = send.level;
      rec.pan = std::isfinite(send.pan) ? std::clamp(send.pan, -1.0F, 1.0F) : 0.0F;
      const dsp::GainRampValues g = pan_gains(rec.pan);
      rec.current_left = send.level * g.left;
      rec.current_right = send.level * g.right;
      rec.pre_fader = send.pre_fader;
      s.sends.push_back(std::move(rec));
    }
    for (const StripSpec::Route& route : spec.routes) {
      const std::size_t t = later_row(route.target);
      if (t == kNoRow) continue;
      s.routes.push_back(MultiOutRoute{new_delay_ring(), t, route.port});
    }
    if (spec.sidechain) {
      // Unlike the audio edges, a sidechain source may be in an earlier or later row, just not the
      // strip itself. It raises no level below, so it puts no order between the two strips.
      const std::size_t src = row_of(m, *spec.sidechain);
      if (src != kNoRow && src != r) {
        s.has_sidechain = true;
        s.sidechain_row = src;
      }
    }
    s.cue_send_count = std::min(spec.cue_sends.size(), kCueBuses);
    std::copy_n(spec.cue_sends.begin(), s.cue_send_count, s.cue_sends.begin());
  }

  // Solo on a bus does not count here; only ordinary strips switch the mixer into solo.
  m.any_solo = std::any_of(m.rows.begin(), m.rows.end(), [](const TrackStrip& s) { return !s.bus && s.solo; });

  // A row's level is the longest chain of edges leading to it. Since targets are later rows, a
  // row's level is final when the loop reaches it. With a track feeding a group and the group
  // feeding the master, the levels are 0, 1 and 2, even if another track feeds the master
  // directly.
  m.levels.assign(m.rows.size(), 0);
  for (std::size_t r = 0; r < m.rows.size(); ++r) {
    const TrackStrip& s = m.rows[r];
    const auto l = static_cast<std::uint16_t>(m.levels[r] + 1);
    auto raise = [&](std::size_t t) {
      if (t < m.rows.size()) m.levels[t] = std::max(m.levels[t], l);
    };
    // The master feeds nothing, so its own output target must not raise a level.
    if (r != m.master_row) raise(s.output_target);
    for (const SendRecord& send : s.sends) raise(send.target);
    for (const MultiOutRoute& route : s.routes) raise(route.target);
  }
  m.max_level = m.levels.empty() ? 0 : *std::max_element(m.levels.begin(), m.levels.end());
  m.level_index.reserve(m.rows.size());
  std::size_t contributions = 0;
  // One contribution for the output plus one for each send: three rows with two sends in total
  // reserve 5 places.
  for (const TrackStrip& s : m.rows) contributions += s.sends.size() + 1;
  m.sum_scratch.collected.reserve(contributions);
  m.sum_scratch.grouped.reserve(contributions);
  m.sum_scratch.target_count.assign(m.rows.size(), 0);
  m.sum_scratch.items.reserve(m.rows.size() * kMaxSumChunks);
  m.sum_scratch.stages = std::make_unique<LevelSumStages>();
  m.own_latency.assign(m.rows.size(), 0);
  m.path_latency.assign(m.rows.size(), 0);
  m.clip_heads.assign(m.rows.size(), 0);
  m.listen_l.assign(kStripBlock, 0.0F);
  m.listen_r.assign(kStripBlock, 0.0F);
  for (std::size_t k = 0; k < kCueBuses; ++k) {
    m.cue_l[k].assign(kStripBlock, 0.0F);
    m.cue_r[k].assign(kStripBlock, 0.0F);
  }
  return topo;
}

MixerBuild build_mixer_topology(std::span<const core::Track> tracks, std::uint32_t sample_rate) {
  MixerBuild build;
  const std::vector<StripSpec> specs = build_strip_specs(tracks, sample_rate, &build.vca_offsets_db, &build.outputs);
  // The counter returns its old value, so the first build is generation 1. It is atomic, so
  // concurrent builds get different numbers.
  build.topology = assemble_topology(specs, g_build_counter.fetch_add(1) + 1);
  // The ids follow row order, with the master's last, so an index into this list is also a row
  // index.
  for (const TrackStrip& s : build.topology->rows) build.row_ids.push_back(s.id);
  return build;
}

// Returns kNoRow for an unknown id, which callers must check before indexing. If ids repeat, the
// earliest row is found, because the map keeps the first insertion.
std::size_t row_of(const MixerTopology& topology, std::string_view id) noexcept {
  auto it = topology.id_map.find(id);
  return it == topology.id_map.end() ? kNoRow : it->second;
}

}  // namespace kv::audio
