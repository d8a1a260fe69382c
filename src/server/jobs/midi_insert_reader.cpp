/*
 * Checks stored JSON strictly by type and fills insert records through tables that pair a key with
 * a reader. A track's list goes element by element through read_insert, where the type name
 * becomes a kind index and that index selects the params struct and its table. One routine,
 * read_record, walks these tables for objects and arrays alike, so the order of the entries is
 * part of the stored format. A failure at any depth makes the whole list fail. The tables are
 * constant, and no other state is shared.
 */
#include "server/jobs/midi_insert_reader.hpp"

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "core/util/convert.hpp"

namespace kv::server {
namespace {

using nlohmann::json;

// Integers only count when written without fraction or exponent, which the
// JSON value keeps as its integer kinds.
bool read_int(const json& v, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    // Compared while still unsigned, since a value above the signed range would turn negative in
    // the cast and pass. The lower bound is not tested here, which holds as long as callers pass a
    // lo of zero or less and a hi that is not negative.
    if (v.is_number_unsigned()) {
        const auto x = v.get<std::uint64_t>();
        if (x > static_cast<std::uint64_t>(hi)) return false;
        out = static_cast<std::int64_t>(x);
        return true;
    }
    if (!v.is_number_integer()) return false;
    const auto x = v.get<std::int64_t>();
    if (x < lo || x > hi) return false;
    out = x;
    return true;
}

// Accepts 0 to 255; 256 and -1 fail and leave out untouched.
bool read_u8(const json& v, std::uint8_t& out) {
    std::int64_t x = 0;
    if (!read_int(v, 0, 255, x)) return false;
    out = static_cast<std::uint8_t>(x);
    return true;
}

bool read_i32(const json& v, std::int32_t& out) {
    std::int64_t x = 0;
    if (!read_int(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), x)) {
        return false;
    }
    out = static_cast<std::int32_t>(x);
    return true;
}

// Integers count as well, so 1 reads as 1.0, but a number inside a string does not.
bool read_f64(const json& v, double& out) {
    if (!v.is_number()) return false;
    out = v.get<double>();
    return true;
}

bool read_f32(const json& v, float& out) {
    double d = 0.0;
    if (!read_f64(v, d)) return false;
    out = core::to_f32(d);
    return true;
}

// Only true and false count; 0 and 1 are refused.
bool read_bool(const json& v, bool& out) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
}

bool read_string(const json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

// The key serves the object form and the entry's place in its table serves the array form. The
// readers are lambdas without captures, which convert to plain function pointers.
template <class T>
struct Field {
    const char* key;
    bool (*read)(const json&, T&);
};

// An object by key (missing keys keep their defaults, unknown keys are
// ignored) or an array by field position (no value past the last field).
template <class T, std::size_t N>
bool read_record(const json& v, const std::array<Field<T>, N>& fields, T& out) {
    if (v.is_object()) {
        for (const Field<T>& f : fields) {
            const auto it = v.find(f.key);
            // A key that is present must read: {"gate": null} fails instead of falling back to the
            // default. Fields read before the failure stay changed in out, so callers pass a local
            // record and discard it.
            if (it != v.end() && !f.read(*it, out)) return false;
        }
        return true;
    }
    if (v.is_array()) {
        // Checked before the loop so that fields[i] stays in range. A shorter array is fine:
        // ["down", "1/8"] sets mode and division and leaves octaves and gate at their defaults.
        if (v.size() > N) return false;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (!fields[i].read(v[i], out)) return false;
        }
        return true;
    }
    return false;
}

// Mode and division are taken as any text and octaves as any byte. The arpeggiator copes with them
// later: an unlisted division plays as 0.25 beats, and 0 octaves counts as 1.
const std::array<Field<ArpParams>, 4> kArpFields{{
    {"mode", [](const json& v, ArpParams& p) { return read_string(v, p.mode); }},
    {"division", [](const json& v, ArpParams& p) { return read_string(v, p.division); }},
    {"octaves", [](const json& v, ArpParams& p) { return read_u8(v, p.octaves); }},
    {"gate", [](const json& v, ArpParams& p) { return read_f32(v, p.gate); }},
}};

const std::array<Field<ChordParams>, 2> kChordFields{{
    {"quality", [](const json& v, ChordParams& p) { return read_string(v, p.quality); }},
    {"octaveDouble",
     [](const json& v, ChordParams& p) {
         // Stored as a number, not a boolean: 0 is off, 1 to 255 are on, and true makes the params
         // fail.
         std::uint8_t x = 0;
         if (!read_u8(v, x)) return false;
         p.octave_double = x != 0;
         return true;
     }},
}};

// Zero or negative repeats and times read without error; render_delay then adds no echoes.
const std::array<Field<DelayParams>, 4> kDelayFields{{
    {"timeBeats", [](const json& v, DelayParams& p) { return read_f64(v, p.time_beats); }},
    {"repeats", [](const json& v, DelayParams& p) { return read_i32(v, p.repeats); }},
    {"feedback", [](const json& v, DelayParams& p) { return read_f32(v, p.feedback); }},
    {"pitchStep", [](const json& v, DelayParams& p) { return read_i32(v, p.pitch_step); }},
}};

const std::array<Field<StepParams>, 3> kStepFields{{
    {"steps",
     [](const json& v, StepParams& p) {
         // Collected in a local vector, so a bad entry leaves p.steps as it was. An empty array is
         // accepted and replaces the default steps, which makes render_step pass its notes
         // through.
         if (!v.is_array()) return false;
         std::vector<float> steps;
         steps.reserve(v.size());
         for (const json& s : v) {
             float x = 0.0F;
             if (!read_f32(s, x)) return false;
             steps.push_back(x);
         }
         p.steps = std::move(steps);
         return true;
     }},
    {"stepBeats", [](const json& v, StepParams& p) { return read_f64(v, p.step_beats); }},
    {"gate", [](const json& v, StepParams& p) { return read_f32(v, p.gate); }},
}};

const std::array<Field<QuantizeParams>, 3> kQuantizeFields{{
    {"gridBeats", [](const json& v, QuantizeParams& p) { return read_f64(v, p.grid_beats); }},
    {"strength", [](const json& v, QuantizeParams& p) { return read_f64(v, p.strength); }},
    {"swing", [](const json& v, QuantizeParams& p) { return read_f64(v, p.swing); }},
}};

// The bounds are not compared with each other: a rule whose pitchLo lies above its pitchHi reads
// well and matches no note.
const std::array<Field<TransformerRule>, 7> kRuleFields{{
    {"enabled", [](const json& v, TransformerRule& r) { return read_bool(v, r.enabled); }},
    {"pitchLo", [](const json& v, TransformerRule& r) { return read_i32(v, r.pitch_lo); }},
    {"pitchHi", [](const json& v, TransformerRule& r) { return read_i32(v, r.pitch_hi); }},
    {"velLo", [](const json& v, TransformerRule& r) { return read_i32(v, r.vel_lo); }},
    {"velHi", [](const json& v, TransformerRule& r) { return read_i32(v, r.vel_hi); }},
    {"action", [](const json& v, TransformerRule& r) { return read_string(v, r.action); }},
    {"amount", [](const json& v, TransformerRule& r) { return read_f64(v, r.amount); }},
}};

const std::array<Field<TransformerParams>, 1> kTransformerFields{{
    {"rules",
     [](const json& v, TransformerParams& p) {
         if (!v.is_array()) return false;
         std::vector<TransformerRule> rules;
         rules.reserve(v.size());
         for (const json& r : v) {
             TransformerRule rule;
             rule.enabled = false;  // a rule that does not say so never applies
             // A rule may itself be an object or an array, such as [true, 60, 72] for enabled and
             // the pitch bounds. One rule that does not read fails the whole set.
             if (!read_record(r, kRuleFields, rule)) return false;
             rules.push_back(std::move(rule));
         }
         p.rules = std::move(rules);
         return true;
     }},
}};

// The place in this list is the kind index, so "delay" is 2. The order must agree with the switch
// in read_params.
constexpr std::array<std::string_view, 6> kKindNames{"arpeggiator", "chord", "delay", "step", "quantize",
                                                     "transformer"};

// The kind's params at their defaults, or read from `params` when given.
bool read_params(std::uint8_t kind, const json* params, MidiInsert& out) {
    // Takes a default-built params struct by value, fills it and moves it into the insert only on
    // success. Params that were left out keep the defaults, whereas an explicit null fails, as it
    // is neither object nor array.
    const auto read = [&](auto p, const auto& fields) {
        if (params != nullptr && !read_record(*params, fields, p)) return false;
        out.params = std::move(p);
        return true;
    };
    switch (kind) {
        case 0: return read(ArpParams{}, kArpFields);
        case 1: return read(ChordParams{}, kChordFields);
        case 2: return read(DelayParams{}, kDelayFields);
        case 3: return read(StepParams{}, kStepFields);
        case 4: return read(QuantizeParams{}, kQuantizeFields);
        case 5: return read(TransformerParams{}, kTransformerFields);
        default: return false;
    }
}

// Both forms are first reduced to three pointers into v, so the checks below exist once. ["chord",
// true, {"quality": "min"}] reads the same as an object with these values under type, enabled and
// params.
core::Result<MidiInsert> read_insert(const json& v) {
    const json* type = nullptr;
    const json* enabled = nullptr;
    const json* params = nullptr;
    if (v.is_object()) {
        const auto t = v.find("type");
        if (t == v.end()) return core::fail("a MIDI insert needs a \"type\"");
        type = &*t;
        if (const auto e = v.find("enabled"); e != v.end()) enabled = &*e;
        if (const auto p = v.find("params"); p != v.end()) params = &*p;
    } else if (v.is_array()) {
        if (v.empty() || v.size() > 3) return core::fail("a MIDI insert array holds a type, enabled and params");
        type = &v[0];
        if (v.size() > 1) enabled = &v[1];
        if (v.size() > 2) params = &v[2];
    } else {
        return core::fail("a MIDI insert is an object or an array");
    }
    // Any JSON value may arrive here; one that is not a string fails just like an unknown name.
    const core::Result<std::uint8_t> kind = midi_insert_kind_from_name(*type);
    if (!kind) return std::unexpected(kind.error());
    MidiInsert insert;
    insert.enabled = false;  // an insert that does not say so is switched off
    if (enabled != nullptr && !read_bool(*enabled, insert.enabled)) {
        return core::fail("a MIDI insert's \"enabled\" is true or false");
    }
    if (!read_params(*kind, params, insert)) return core::fail("MIDI insert params do not read");
    return insert;
}

}  // namespace

// The result points into the track, so it holds only while the track lives and these entries stay
// unchanged.
const nlohmann::json* midi_inserts_for_track(const core::Track& track) {
    const auto rig = track.extra.find("instrument_rig");
    if (rig != track.extra.end() && rig->second.is_object()) {
        const auto rack = rig->second.find("midiInsertRack");
        if (rack != rig->second.end()) return &*rack;
    }
    const auto own = track.extra.find("midi_inserts");
    return own == track.extra.end() ? nullptr : &own->second;
}

core::Result<std::uint8_t> midi_insert_kind_from_name(const nlohmann::json& name) {
    if (name.is_string()) {
        const auto& s = name.get_ref<const std::string&>();
        for (std::size_t i = 0; i < kKindNames.size(); ++i) {
            if (s == kKindNames[i]) return static_cast<std::uint8_t>(i);
        }
    }
    return core::fail("unknown MIDI insert type");
}

core::Result<MidiInsertList> read_midi_inserts(const nlohmann::json& value) {
    if (!value.is_array()) return core::fail("a MIDI insert list is an array");
    MidiInsertList out;
    out.reserve(value.size());
    for (const json& element : value) {
        // An empty slot is kept, so list indexes still match rack positions: [null, {"type":
        // "chord"}] gives two entries.
        if (element.is_null()) {
            out.emplace_back(std::nullopt);
            continue;
        }
        core::Result<MidiInsert> insert = read_insert(element);
        if (!insert) return std::unexpected(std::move(insert.error()));
        out.emplace_back(std::move(*insert));
    }
    return out;
}

// The whole list is read before it is filtered, so a switched-off insert with bad params also
// leaves the track without inserts. The caller cannot tell that case from an absent list.
std::vector<MidiInsert> enabled_midi_inserts(const core::Track& track) {
    std::vector<MidiInsert> rack;
    const json* list = midi_inserts_for_track(track);
    if (list == nullptr) return rack;
    core::Result<MidiInsertList> read = read_midi_inserts(*list);
    if (!read) return rack;
    for (std::optional<MidiInsert>& slot : *read) {
        if (slot && slot->enabled) rack.push_back(std::move(*slot));
    }
    return rack;
}

}  // namespace kv::server
