// Live-input note processing: transformer rules (conditions and actions on
// one event) and expression maps (articulations chosen by a trigger or by a
// played note's velocity, each with its transpose, velocity scale and an
// output message for the track's MIDI port). The front end sends both as
// free JSON; they are compiled once into small flat records, and evaluation
// only compares and adds small integers.
//
// A malformed transformer gives no rules and a malformed map no map, without
// any report; inside a well-formed one, records the compiler does not
// understand are left out.
//
// Threads: any; pure functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::core {

enum class MidiEventKind : std::uint8_t { Note = 0, Cc = 1, Pitchbend = 2, Aftertouch = 3, Program = 4 };

// "note", "cc", "pitchbend", "aftertouch", "program" (exact, case-sensitive).
[[nodiscard]] std::optional<MidiEventKind> midi_event_kind_from_name(std::string_view name) noexcept;

// The event the rules see and change; channel 0..15.
struct LiveMidiEvent {
    MidiEventKind kind = MidiEventKind::Note;
    std::uint8_t channel = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    friend bool operator==(const LiveMidiEvent&, const LiveMidiEvent&) = default;
};

struct RuleCondition {
    enum class Op : std::uint8_t { Eq = 0, Neq = 1, Lt = 2, Gt = 3, Inside = 4, Outside = 5 };
    enum class Field : std::uint8_t { Channel = 1, Data1 = 2, Data2 = 3 };
    bool kind_test = false;
    // kind test
    MidiEventKind kind = MidiEventKind::Note;
    bool negate = false;
    // field test
    Op op = Op::Eq;
    Field field = Field::Data1;
    std::int32_t value = 0;
    std::int32_t value2 = 0;
};

struct RuleAction {
    enum class Kind : std::uint8_t {
        Drop = 0, SetChannel = 1, SetType = 2, AddData1 = 3, SetData1 = 4, AddData2 = 5, SetData2 = 6, ScaleData2 = 7
    };
    Kind kind = Kind::Drop;
    std::uint8_t byte = 0;     // new channel, kind or data value
    std::int32_t amount = 0;   // the adds
    double factor = 1.0;       // the scale
};

struct MidiRule {
    std::vector<RuleCondition> conditions;
    std::vector<RuleAction> actions;
    bool enabled = false;
    bool match_any = false;
};

struct ArticulationTrigger {
    enum class Kind : std::uint8_t { Keyswitch = 0, Cc = 1, VelocityRange = 2, Program = 3 };
    Kind kind = Kind::Keyswitch;
    std::uint8_t number = 0;     // keyswitch note, controller, lowest velocity, program
    std::uint8_t value = 0;      // controller value, highest velocity
    std::uint8_t tolerance = 0;  // controller tolerance
};

struct ArticulationOutput {
    enum class Kind : std::uint8_t { None = 0, Keyswitch = 1, Cc = 2, Program = 3, Channel = 4 };
    Kind kind = Kind::None;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
};

struct Articulation {
    std::string id;
    double velocity_scale = 1.0;
    ArticulationTrigger trigger;
    std::int32_t transpose = 0;
    ArticulationOutput output;
};

struct ExpressionMap {
    std::vector<Articulation> articulations;  // in JSON order
    std::optional<std::string> default_articulation_id;
};

// One encoded output message: code 0 note, 1 controller, 2 program, 3 channel.
struct ArticulationMessage {
    std::uint8_t code = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    friend bool operator==(const ArticulationMessage&, const ArticulationMessage&) = default;
};

// The transformer (a JSON array of rules, each an object or an array of its
// values); none, null or anything malformed gives no rules.
[[nodiscard]] std::vector<MidiRule> compile_rules(const std::optional<nlohmann::json>& transformer);

// The expression map (an object or an array of its values); none or
// anything malformed gives no map.
[[nodiscard]] std::optional<ExpressionMap> parse_expression_map(const std::optional<nlohmann::json>& map);

// The event after every matching enabled rule, in order; none when a rule
// dropped it.
[[nodiscard]] std::optional<LiveMidiEvent> apply_midi_rules(const std::vector<MidiRule>& rules,
                                                            LiveMidiEvent event) noexcept;

// The first articulation whose trigger the event hits (note, controller and
// program events only).
[[nodiscard]] const Articulation* find_trigger_articulation(const ExpressionMap& map,
                                                            const LiveMidiEvent& event) noexcept;

// The articulation a played note uses: a velocity range holding its
// velocity, else the current one, else the default, else the first; none
// only for a map without articulations.
[[nodiscard]] const Articulation* select_note_articulation(const ExpressionMap& map, const LiveMidiEvent& note,
                                                           const std::optional<std::string>& current) noexcept;

// Zero or one message.
[[nodiscard]] std::vector<ArticulationMessage> encode_articulation_output(const Articulation* articulation);

}  // namespace kv::core
