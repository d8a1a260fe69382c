/*
 * Compiles the JSON of MIDI transformers and expression maps into plain values, then applies them
 * to live events. Compilation has two stages: readers fill Raw records and reject the whole input
 * on a malformed field, after which the compile functions drop single entries whose names or
 * values they do not know. For an event, apply_midi_rules rewrites or drops it; the articulation
 * functions find what an event triggers or what a note should play with, and
 * encode_articulation_output turns that choice into a message. The matching functions keep no
 * state, so the caller holds the current articulation.
 */
#include "core/instruments/midi_rules.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/util/convert.hpp"

namespace kv::core {

namespace {

using Json = nlohmann::json;

// The declared fields of one record, in declaration order: each the value
// given (object member or array position) or none.
template <std::size_t N>
using Fields = std::array<const Json*, N>;

// An object (unknown keys ignored; nlohmann keeps the last of a repeated
// key) or an array of at most N values; anything else is malformed.
template <std::size_t N>
bool read_fields(const Json& v, const std::array<const char*, N>& keys, Fields<N>& out) {
    // Missing keys and short arrays both end up as null pointers, which the field readers take as
    // absent. In array form the order of `keys` gives the positions: ["data1", "gt", 60] sets
    // field, op and value and leaves value2 absent. The pointers refer into `v`, which must
    // outlive `out`.
    out.fill(nullptr);
    if (v.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            if (const auto it = v.find(keys[i]); it != v.end()) out[i] = &*it;
        }
        return true;
    }
    if (v.is_array()) {
        // Extra array values are malformed, whereas unknown object keys are ignored.
        if (v.size() > N) return false;
        for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
        return true;
    }
    return false;
}

// Field readers: false means malformed. Absent leaves the default.
bool read_bool(const Json* v, bool& out) {
    // Only a missing value counts as absent here; an explicit null is malformed, unlike in the
    // read_opt_ readers and read_int.
    if (v == nullptr) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}
bool read_text(const Json* v, std::string& out) {
    if (v == nullptr) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
bool read_opt_text(const Json* v, std::optional<std::string>& out) {
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
// A JSON integer in the signed 32-bit range, or null (absent).
bool read_int(const Json* v, std::optional<std::int32_t>& out) {
    if (v == nullptr || v->is_null()) return true;
    // Tested before the signed branch because is_number_integer is true for unsigned values too,
    // and a huge one read as signed would wrap to a negative number. 3000000000 is above
    // 2147483647 and is malformed.
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
        out = static_cast<std::int32_t>(u);
        return true;
    }
    // Numbers stored as floating point fail even when whole, so 60.0 is malformed where 60 is
    // accepted.
    if (!v->is_number_integer()) return false;
    const auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) return false;
    out = static_cast<std::int32_t>(i);
    return true;
}
// Rejects null, which makes a null velocityScale malformed; a null value2 passes because
// read_opt_number catches it first.
bool midi_rules_read_number(const Json* v, std::optional<double>& out) {
    if (v == nullptr) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return true;
}
bool read_opt_number(const Json* v, std::optional<double>& out) {
    if (v == nullptr || v->is_null()) return true;
    return midi_rules_read_number(v, out);
}

std::uint8_t clamp_byte(std::int32_t v, std::int32_t hi = 127) {
    return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, hi));
}
std::uint8_t round_byte(double v, double hi = 127.0) {
    // NaN passes through clamp, and converting it to a byte would be undefined.
    if (std::isnan(v)) return 0;
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, hi));
}
// Cuts toward zero, so 60.9 gives 60 and -1.9 gives -1, unlike round_byte, which would give 61 for
// the first.
std::int32_t trunc_i32(double v) { return saturate_cast<std::int32_t>(std::trunc(v)); }

// ---- transformer -----------------------------------------------------------

struct RawCondition {
    std::string field;
    std::string op;
    // Borrowed from the transformer's JSON, so it is valid only while that lives. It stays untyped
    // because "type" needs a text and the other fields a number; a value of the wrong kind then
    // costs this one condition and not the whole list.
    const Json* value = nullptr;
    std::optional<double> value2;
};
struct RawAction {
    std::string op;
    const Json* value = nullptr;
};
struct RawRule {
    // A rule that does not state "enabled" is compiled but skipped when events are processed.
    bool enabled = false;
    std::optional<std::string> match;
    std::vector<RawCondition> conditions;
    std::vector<RawAction> actions;
};

bool read_condition(const Json& v, RawCondition& out) {
    Fields<4> f;
    if (!read_fields<4>(v, {"field", "op", "value", "value2"}, f)) return false;
    out.value = f[2];
    return read_text(f[0], out.field) && read_text(f[1], out.op) && read_opt_number(f[3], out.value2);
}

bool read_action(const Json& v, RawAction& out) {
    Fields<2> f;
    if (!read_fields<2>(v, {"op", "value"}, f)) return false;
    out.value = f[1];
    return read_text(f[0], out.op);
}

// An absent list is an empty one. The first malformed element stops the read and leaves the
// earlier ones in `out`, so callers must discard `out` on failure, as those here do.
template <class Raw, class Read>
bool midi_rules_read_list(const Json* v, std::vector<Raw>& out, Read read) {
    if (v == nullptr) return true;
    if (!v->is_array()) return false;
    for (const Json& e : *v) {
        Raw r;
        if (!read(e, r)) return false;
        out.push_back(std::move(r));
    }
    return true;
}

bool read_rule(const Json& v, RawRule& out) {
    Fields<4> f;
    if (!read_fields<4>(v, {"enabled", "match", "conditions", "actions"}, f)) return false;
    return read_bool(f[0], out.enabled) && read_opt_text(f[1], out.match) &&
           midi_rules_read_list(f[2], out.conditions, read_condition) && midi_rules_read_list(f[3], out.actions, read_action);
}

// None makes the caller leave out this condition and keep the rest of the rule.
std::optional<RuleCondition> compile_condition(const RawCondition& raw) {
    RuleCondition c;
    if (raw.field == "type") {
        if (raw.value == nullptr || !raw.value->is_string()) return std::nullopt;
        const auto kind = midi_event_kind_from_name(raw.value->get_ref<const std::string&>());
        if (!kind) return std::nullopt;
        c.kind_test = true;
        c.kind = *kind;
        // Any other operator, including a missing one, tests for the given type.
        c.negate = raw.op == "isNot";
        return c;
    }
    if (raw.field == "channel") {
        c.field = RuleCondition::Field::Channel;
    } else if (raw.field == "data1") {
        c.field = RuleCondition::Field::Data1;
    } else if (raw.field == "data2") {
        c.field = RuleCondition::Field::Data2;
    } else {
        return std::nullopt;
    }
    static constexpr std::array<std::pair<std::string_view, RuleCondition::Op>, 6> kOps{{
        {"eq", RuleCondition::Op::Eq}, {"neq", RuleCondition::Op::Neq}, {"lt", RuleCondition::Op::Lt},
        {"gt", RuleCondition::Op::Gt}, {"inside", RuleCondition::Op::Inside}, {"outside", RuleCondition::Op::Outside},
    }};
    const auto op = std::ranges::find(kOps, std::string_view(raw.op), &std::pair<std::string_view, RuleCondition::Op>::first);
    if (op == kOps.end()) return std::nullopt;
    if (raw.value == nullptr || !raw.value->is_number()) return std::nullopt;
    c.op = op->second;
    c.value = trunc_i32(raw.value->get<double>());
    // Without a second value the range shrinks to one number: "inside" 60 then holds only for 60,
    // and "outside" 60 for everything else.
    c.value2 = raw.value2 ? trunc_i32(*raw.value2) : c.value;
    return c;
}

std::optional<RuleAction> compile_action(const RawAction& raw) {
    using K = RuleAction::Kind;
    RuleAction a;
    // Handled before the numeric check below, because a drop needs no value and setType takes a
    // text.
    if (raw.op == "drop") {
        a.kind = K::Drop;
        return a;
    }
    if (raw.op == "setType") {
        if (raw.value == nullptr || !raw.value->is_string()) return std::nullopt;
        const auto kind = midi_event_kind_from_name(raw.value->get_ref<const std::string&>());
        if (!kind) return std::nullopt;
        a.kind = K::SetType;
        // The kind travels as its enum number, and apply_midi_rules casts it back; only kinds that
        // midi_event_kind_from_name returns get here.
        a.byte = static_cast<std::uint8_t>(*kind);
        return a;
    }
    if (raw.value == nullptr || !raw.value->is_number()) return std::nullopt;
    const double v = raw.value->get<double>();
    if (raw.op == "setChannel") {
        a.kind = K::SetChannel;
        // Channels count from 0, so the limit is 15 and a value of 20 gives 15.
        a.byte = round_byte(v, 15.0);
    } else if (raw.op == "addData1" || raw.op == "addData2") {
        a.kind = raw.op == "addData1" ? K::AddData1 : K::AddData2;
        // Kept signed and unclamped, since the limit applies to the sum with the event's data
        // byte.
        a.amount = trunc_i32(v);
    } else if (raw.op == "setData1" || raw.op == "setData2") {
        a.kind = raw.op == "setData1" ? K::SetData1 : K::SetData2;
        a.byte = round_byte(v);
    } else if (raw.op == "scaleData2") {
        a.kind = K::ScaleData2;
        a.factor = v;
    } else {
        return std::nullopt;
    }
    return a;
}

// ---- expression map --------------------------------------------------------

struct RawTrigger {
    std::string kind;
    // One record holds the numbers of every trigger kind. They stay optional so that
    // compile_articulation can choose the fallback that suits the kind.
    std::optional<std::int32_t> note, cc, value, tolerance, min, max, program;
};
struct RawOutput {
    std::string kind;
    std::optional<std::int32_t> note, velocity, cc, value, program, channel;
};
struct RawArticulation {
    std::string id;
    std::optional<RawTrigger> trigger;
    std::optional<RawOutput> output;
    std::optional<std::int32_t> transpose;
    std::optional<double> velocity_scale;
};

// A missing or null trigger reads successfully and leaves `out` empty, which later drops the
// articulation; a malformed one fails the whole map.
bool read_trigger(const Json* v, std::optional<RawTrigger>& out) {
    if (v == nullptr || v->is_null()) return true;
    Fields<8> f;
    if (!read_fields<8>(*v, {"kind", "note", "cc", "value", "tolerance", "min", "max", "program"}, f)) return false;
    RawTrigger t;
    if (!(read_text(f[0], t.kind) && read_int(f[1], t.note) && read_int(f[2], t.cc) && read_int(f[3], t.value) &&
          read_int(f[4], t.tolerance) && read_int(f[5], t.min) && read_int(f[6], t.max) &&
          read_int(f[7], t.program))) {
        return false;
    }
    // Assigned only once all fields have passed, so `out` never holds a half-read trigger.
    out = std::move(t);
    return true;
}

bool read_output(const Json* v, std::optional<RawOutput>& out) {
    if (v == nullptr || v->is_null()) return true;
    Fields<7> f;
    if (!read_fields<7>(*v, {"kind", "note", "velocity", "cc", "value", "program", "channel"}, f)) return false;
    RawOutput o;
    if (!(read_text(f[0], o.kind) && read_int(f[1], o.note) && read_int(f[2], o.velocity) && read_int(f[3], o.cc) &&
          read_int(f[4], o.value) && read_int(f[5], o.program) && read_int(f[6], o.channel))) {
        return false;
    }
    out = std::move(o);
    return true;
}

bool read_articulation(const Json& v, RawArticulation& out) {
    Fields<5> f;
    if (!read_fields<5>(v, {"id", "trigger", "output", "transpose", "velocityScale"}, f)) return false;
    return read_text(f[0], out.id) && read_trigger(f[1], out.trigger) && read_output(f[2], out.output) &&
           read_int(f[3], out.transpose) && midi_rules_read_number(f[4], out.velocity_scale);
}

std::uint8_t byte_or(const std::optional<std::int32_t>& v, std::uint8_t fallback, std::int32_t hi = 127) {
    return v ? clamp_byte(*v, hi) : fallback;
}

// An articulation needs a known trigger kind, otherwise it is left out of the map. An unknown or
// missing output does not remove it: it keeps the default output and can still be selected.
std::optional<Articulation> compile_articulation(const RawArticulation& raw) {
    if (!raw.trigger) return std::nullopt;
    Articulation a;
    const RawTrigger& t = *raw.trigger;
    using TK = ArticulationTrigger::Kind;
    if (t.kind == "keyswitch") {
        a.trigger = {TK::Keyswitch, byte_or(t.note, 0), 0, 0};
    } else if (t.kind == "cc") {
        // With no tolerance given, the controller value must match exactly.
        a.trigger = {TK::Cc, byte_or(t.cc, 0), byte_or(t.value, 0), byte_or(t.tolerance, 0)};
    } else if (t.kind == "velocityRange") {
        // For this kind `number` holds the lowest and `value` the highest velocity. Absent limits
        // give 0..127, which takes every note.
        a.trigger = {TK::VelocityRange, byte_or(t.min, 0), byte_or(t.max, 127), 0};
    } else if (t.kind == "program") {
        a.trigger = {TK::Program, byte_or(t.program, 0), 0, 0};
    } else {
        return std::nullopt;
    }
    using OK = ArticulationOutput::Kind;
    if (raw.output) {
        const RawOutput& o = *raw.output;
        if (o.kind == "keyswitch") {
            // A keyswitch output without a velocity is given 100, as a fallback of 0 would be a
            // note-off in MIDI.
            a.output = {OK::Keyswitch, byte_or(o.note, 0), byte_or(o.velocity, 100)};
        } else if (o.kind == "cc") {
            a.output = {OK::Cc, byte_or(o.cc, 0), byte_or(o.value, 0)};
        } else if (o.kind == "program") {
            a.output = {OK::Program, byte_or(o.program, 0), 0};
        } else if (o.kind == "channel") {
            a.output = {OK::Channel, byte_or(o.channel, 0, 15), 0};
        }
    }
    a.transpose = raw.transpose.value_or(0);
    a.velocity_scale = raw.velocity_scale.value_or(1.0);
    a.id = raw.id;
    return a;
}

bool condition_holds(const RuleCondition& c, const LiveMidiEvent& e) noexcept {
    // Comparing with `negate` flips the result: for "isNot note", a note event gives true != true,
    // so the condition fails.
    if (c.kind_test) return (e.kind == c.kind) != c.negate;
    std::int32_t x = 0;
    switch (c.field) {
        case RuleCondition::Field::Channel: x = e.channel; break;
        case RuleCondition::Field::Data1: x = e.data1; break;
        case RuleCondition::Field::Data2: x = e.data2; break;
    }
    switch (c.op) {
        case RuleCondition::Op::Eq: return x == c.value;
        case RuleCondition::Op::Neq: return x != c.value;
        case RuleCondition::Op::Lt: return x < c.value;
        case RuleCondition::Op::Gt: return x > c.value;
        // Both ends belong to the range. If value is above value2, as in 80 and 40, Inside never
        // holds and Outside always does.
        case RuleCondition::Op::Inside: return c.value <= x && x <= c.value2;
        case RuleCondition::Op::Outside: return x < c.value || x > c.value2;
    }
    return false;
}

bool rule_matches(const MidiRule& r, const LiveMidiEvent& e) noexcept {
    // A rule with no conditions applies to every event. Without this line any_of would return
    // false for an empty list, and match_any would change the outcome. Conditions dropped during
    // compilation do not count, so a rule that lost all of them lands here too.
    if (r.conditions.empty()) return true;
    if (r.match_any) return std::ranges::any_of(r.conditions, [&](const auto& c) { return condition_holds(c, e); });
    return std::ranges::all_of(r.conditions, [&](const auto& c) { return condition_holds(c, e); });
}

std::uint8_t add_clamped(std::uint8_t data, std::int32_t amount) noexcept {
    // Summed in 64 bits because the amount can be anywhere in the 32-bit range. 120 plus 10 gives
    // 127.
    const std::int64_t sum = std::int64_t{data} + amount;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(sum, 0, 127));
}

}  // namespace

std::optional<MidiEventKind> midi_event_kind_from_name(std::string_view name) noexcept {
    if (name == "note") return MidiEventKind::Note;
    if (name == "cc") return MidiEventKind::Cc;
    if (name == "pitchbend") return MidiEventKind::Pitchbend;
    if (name == "aftertouch") return MidiEventKind::Aftertouch;
    if (name == "program") return MidiEventKind::Program;
    return std::nullopt;
}

// A malformed field anywhere gives no rules at all, while an unknown condition or action only goes
// missing from its own rule. The result holds no pointers into the JSON, which may be freed
// afterwards.
std::vector<MidiRule> compile_rules(const std::optional<nlohmann::json>& transformer) {
    std::vector<MidiRule> rules;
    if (!transformer || !transformer->is_array()) return rules;
    std::vector<RawRule> raw;
    if (!midi_rules_read_list(&*transformer, raw, read_rule)) return rules;
    for (const RawRule& r : raw) {
        MidiRule rule;
        rule.enabled = r.enabled;
        // Only the exact text "any" selects it; a missing or different text means that all
        // conditions must hold.
        rule.match_any = r.match && *r.match == "any";
        for (const auto& c : r.conditions) {
            if (auto cc = compile_condition(c)) rule.conditions.push_back(*cc);
        }
        for (const auto& a : r.actions) {
            if (auto aa = compile_action(a)) rule.actions.push_back(*aa);
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

std::optional<ExpressionMap> parse_expression_map(const std::optional<nlohmann::json>& map) {
    if (!map) return std::nullopt;
    Fields<2> f;
    // A JSON null is neither object nor array and gives no map, while an empty object gives a map
    // without articulations.
    if (!read_fields<2>(*map, {"articulations", "defaultArticulationId"}, f)) return std::nullopt;
    std::vector<RawArticulation> raw;
    ExpressionMap out;
    if (!midi_rules_read_list(f[0], raw, read_articulation) || !read_opt_text(f[1], out.default_articulation_id)) {
        return std::nullopt;
    }
    for (const RawArticulation& r : raw) {
        if (auto a = compile_articulation(r)) out.articulations.push_back(std::move(*a));
    }
    return out;
}

// Works on its own copy of the event, and each rule sees what the earlier ones made of it. If one
// rule adds 12 to a data1 of 60, a later rule testing for 60 no longer matches. The conditions of
// a rule are tested once, before its first action. A drop ends everything at once, so later rules
// never run.
std::optional<LiveMidiEvent> apply_midi_rules(const std::vector<MidiRule>& rules, LiveMidiEvent e) noexcept {
    using K = RuleAction::Kind;
    for (const MidiRule& r : rules) {
        if (!r.enabled || !rule_matches(r, e)) continue;
        for (const RuleAction& a : r.actions) {
            switch (a.kind) {
                case K::Drop: return std::nullopt;
                case K::SetChannel: e.channel = a.byte; break;
                case K::SetType: e.kind = static_cast<MidiEventKind>(a.byte); break;
                case K::AddData1: e.data1 = add_clamped(e.data1, a.amount); break;
                case K::SetData1: e.data1 = a.byte; break;
                case K::AddData2: e.data2 = add_clamped(e.data2, a.amount); break;
                case K::SetData2: e.data2 = a.byte; break;
                // Rounded and clamped on each step: 100 times 1.5 gives 127, and a negative factor
                // gives 0.
                case K::ScaleData2: e.data2 = round_byte(static_cast<double>(e.data2) * a.factor); break;
            }
        }
    }
    return e;
}

// The first match in map order wins. Velocity ranges are not considered here, as they are judged
// per note in select_note_articulation. The returned pointer refers into `map`.
const Articulation* find_trigger_articulation(const ExpressionMap& map, const LiveMidiEvent& e) noexcept {
    using TK = ArticulationTrigger::Kind;
    for (const Articulation& a : map.articulations) {
        const ArticulationTrigger& t = a.trigger;
        switch (e.kind) {
            case MidiEventKind::Program:
                if (t.kind == TK::Program && t.number == e.data1) return &a;
                break;
            case MidiEventKind::Cc:
                // Accepts a band around the stored value: 64 with a tolerance of 5 takes 59 to 69.
                if (t.kind == TK::Cc && t.number == e.data1 && std::abs(int{e.data2} - int{t.value}) <= t.tolerance) {
                    return &a;
                }
                break;
            case MidiEventKind::Note:
                if (t.kind == TK::Keyswitch && t.number == e.data1) return &a;
                break;
            case MidiEventKind::Pitchbend:
            case MidiEventKind::Aftertouch:
                // No trigger kind responds to these events, so the search ends at the first
                // articulation.
                return nullptr;
        }
    }
    return nullptr;
}

// Tries a matching velocity range, then the current articulation, then the map's default, then the
// first entry, so null comes back only for an empty map. The pointer refers into `map` and must
// not outlive it.
const Articulation* select_note_articulation(const ExpressionMap& map, const LiveMidiEvent& note,
                                             const std::optional<std::string>& current) noexcept {
    if (map.articulations.empty()) return nullptr;
    // Capped so that a data byte above 127 still falls into a range that ends at 127.
    const int v = std::min<int>(note.data2, 127);
    for (const Articulation& a : map.articulations) {
        if (a.trigger.kind == ArticulationTrigger::Kind::VelocityRange && a.trigger.number <= v &&
            v <= a.trigger.value) {
            return &a;
        }
    }
    const auto by_id = [&](const std::string& id) -> const Articulation* {
        const auto it = std::ranges::find(map.articulations, id, &Articulation::id);
        return it == map.articulations.end() ? nullptr : &*it;
    };
    if (current) {
        // An id that the map does not contain falls through to the default instead of ending the
        // search.
        if (const Articulation* a = by_id(*current)) return a;
    }
    if (map.default_articulation_id) {
        if (const Articulation* a = by_id(*map.default_articulation_id)) return a;
    }
    return &map.articulations.front();
}

// Gives at most one message. Its first number tells the receiver which output kind it is, from 0
// for a keyswitch to 3 for a channel, so these codes must stay in step with whoever reads them. A
// null articulation gives no message, which lets a failed selection be passed straight in.
std::vector<ArticulationMessage> encode_articulation_output(const Articulation* a) {
    if (a == nullptr) return {};
    using OK = ArticulationOutput::Kind;
    switch (a->output.kind) {
        case OK::None: return {};
        case OK::Keyswitch: return {{0, a->output.data1, a->output.data2}};
        case OK::Cc: return {{1, a->output.data1, a->output.data2}};
        case OK::Program: return {{2, a->output.data1, 0}};
        case OK::Channel: return {{3, a->output.data1, 0}};
    }
    return {};
}

}  // namespace kv::core
