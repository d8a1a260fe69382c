/*
 * Ties each note struct to a constant field schema and sends both reading and showing through it,
 * so one field list serves both directions. The buffered value is moved along at every step, so a
 * caller must not use it after a read.
 */
#include "core/pitch/pitch_notes.hpp"

#include "core/reader/record_schema.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

using enum Presence;

constexpr auto pitch_analyze_note =
    record_schema(field<&PitchAnalyzeNote::f0_hz>(), field<&PitchAnalyzeNote::beta>(Defaulted));
// The array form is read in declaration order, so these entries have to stay in the order of the
// struct's members. A field marked Defaulted may be absent.
constexpr auto pitch_bake_note = record_schema(
    field<&PitchBakeNote::f0_hz>(), field<&PitchBakeNote::start_sample>(), field<&PitchBakeNote::end_sample>(),
    field<&PitchBakeNote::semitones>(Defaulted), field<&PitchBakeNote::gain>(Defaulted),
    field<&PitchBakeNote::formant>(Defaulted), field<&PitchBakeNote::contour>(Defaulted));

}  // namespace

ReadStatus read_value(BufferedValue&& value, PitchAnalyzeNote& out) {
    return pitch_analyze_note.read(std::move(value), out);
}
ReadStatus read_value(BufferedValue&& value, PitchBakeNote& out) { return pitch_bake_note.read(std::move(value), out); }

ReadResult<std::vector<PitchAnalyzeNote>> read_pitch_analyze_note(BufferedValue&& value) {
    return read_list<PitchAnalyzeNote>(std::move(value));
}
ReadResult<std::vector<PitchBakeNote>> read_pitch_bake_note(BufferedValue&& value) {
    return read_list<PitchBakeNote>(std::move(value));
}

nlohmann::json show_value(const PitchAnalyzeNote& v) { return pitch_analyze_note.show(v); }
nlohmann::json show_value(const PitchBakeNote& v) { return pitch_bake_note.show(v); }

}  // namespace kv::core
