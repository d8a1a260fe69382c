/*
 * Checks the path of a note from stored track settings to its scheduled form. read_midi_modifiers
 * collects the settings from the track and its rig, clip_note_context adds what is fixed for a
 * clip, such as the delay in beats, the end and the random seed, and apply_midi_modifiers uses
 * both to place a note or drop it. Pitch changes and random offsets are also tested by themselves.
 * Randomness is a pure function of amounts, seed and note index, so exact values and repeated
 * calls can be compared.
 */
#include "core/instruments/midi_modifiers.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace kv::core {
namespace {

// Nests the settings under instrument_rig in the track's extra JSON, which is where the reader
// looks for them. The fields set directly on the track stay outside it.
Track track_with_modifiers(nlohmann::json modifiers) {
    Track t;
    t.id = "t";
    t.midi_velocity_scale = 1.0;
    t.extra["instrument_rig"] = nlohmann::json{{"modifiers", std::move(modifiers)}};
    return t;
}

TEST(MidiModifiers, ReadFromTheTrackAndItsRig) {
    Track plain;
    plain.midi_transpose = -3;
    plain.midi_velocity_scale = 1.5;
    plain.midi_velocity_offset = 0.25;
    plain.midi_channel = 4;
    const MidiModifiers a = read_midi_modifiers(plain);
    EXPECT_EQ(a.transpose, -3);
    EXPECT_EQ(a.velocity_scale, 1.5);
    EXPECT_EQ(a.velocity_offset, 0.25);
    EXPECT_EQ(a.midi_channel, 4);
    EXPECT_EQ(a.velocity_compress, 1.0);
    EXPECT_EQ(a.velocity_pivot, 80.0 / 127.0);
    EXPECT_EQ(a.scale_id, kNoScale);
    EXPECT_FALSE(a.note_limit_low.has_value());

    // Braced pairs whose first item is a string become a JSON object in nlohmann::json, so this
    // builds named members and not nested arrays.
    const MidiModifiers b = read_midi_modifiers(track_with_modifiers({
        {"randomize", {{"pitch", 2}, {"velocity", 0.1}, {"length", 0.2}, {"position", 5}}},
        {"velocityCompress", 2},
        {"velocityPivot", 0.5},
        {"midiDelayMs", -250},
        {"lengthScale", 0.5},
        {"scaleSnapRoot", 261.5},
        {"scaleSnapId", "blues"},
        {"noteLimitLow", 61.9},
        {"noteLimitHigh", -5},
    }));
    EXPECT_EQ(b.randomize.pitch, 2.0);
    EXPECT_EQ(b.randomize.velocity, 0.1);
    EXPECT_EQ(b.randomize.length, 0.2);
    EXPECT_EQ(b.randomize.position, 5.0);
    EXPECT_EQ(b.velocity_compress, 2.0);
    EXPECT_EQ(b.velocity_pivot, 0.5);
    EXPECT_EQ(b.midi_delay_ms, -250.0);
    EXPECT_EQ(b.length_scale, 0.5);
    // 261.5 is held at the top of a byte. Wrapping round would have given 5, a plausible but wrong
    // root.
    EXPECT_EQ(b.scale_root, 255);
    EXPECT_EQ(b.scale_id, 5);
    // Limits lose their fraction, so 61.9 gives 61, and a negative limit is raised to 0.
    EXPECT_EQ(b.note_limit_low, std::uint8_t{61});
    EXPECT_EQ(b.note_limit_high, std::uint8_t{0});

    // Wrong JSON kinds read as the defaults.
    const MidiModifiers c = read_midi_modifiers(track_with_modifiers({
        {"randomize", 3},
        {"velocityCompress", "2"},
        {"scaleSnapId", "Major"},
        {"noteLimitLow", true},
        {"lengthScale", nullptr},
    }));
    EXPECT_EQ(c.randomize.pitch, 0.0);
    EXPECT_EQ(c.velocity_compress, 1.0);
    EXPECT_EQ(c.scale_id, kNoScale);
    EXPECT_FALSE(c.note_limit_low.has_value());
    EXPECT_EQ(c.length_scale, 1.0);
}

TEST(MidiModifiers, ChannelIndex) {
    // Channels 1 to 16 map to 0 to 15. Channel 0 shares index 0 with channel 1, and values above
    // 16 stay at 15, so the index fits in a MIDI status byte.
    const std::pair<std::uint32_t, std::uint8_t> cases[] = {{0, 0}, {1, 0}, {2, 1}, {16, 15}, {17, 15}, {255, 15}};
    for (const auto& [channel, index] : cases) EXPECT_EQ(midi_channel_index(channel), index) << channel;
}

TEST(MidiModifiers, NotePitch) {
    struct Case {
        const char* name;
        std::int32_t transpose;
        std::uint8_t scale_id;
        std::uint8_t root;
        // An empty limit means that side is open. An empty want means the note is dropped and not
        // moved to the nearest valid pitch.
        std::optional<std::uint8_t> low;
        std::optional<std::uint8_t> high;
        std::uint8_t note;
        std::optional<std::uint8_t> want;
    };
    // Snapping works relative to the root: 61 is 11 semitones above a D, a degree of the major
    // scale, so it stays. Limits move a note by octaves, so 50 rises to 62. When no octave fits,
    // the low limit is used: 70 falls to 58, below 60, and becomes 60. With just a high limit of
    // 60, 75 goes through 63 to 51. In the last case 10 climbs to 118, as another octave would
    // give 130.
    const Case cases[] = {
        {"transposed above 127", 10, kNoScale, 0, {}, {}, 120, std::nullopt},
        {"transposed below 0", -6, kNoScale, 0, {}, {}, 5, std::nullopt},
        {"transposed", 7, kNoScale, 0, {}, {}, 60, 67},
        {"C major tie takes the lower degree", 0, 0, 0, {}, {}, 61, 60},
        {"C major F sharp", 0, 0, 0, {}, {}, 66, 65},
        {"D major keeps C sharp", 0, 0, 2, {}, {}, 61, 61},
        {"blues tie takes degree 0 an octave up", 0, 5, 0, {}, {}, 71, 72},
        {"minor keeps its degree", 0, 1, 0, {}, {}, 63, 63},
        {"limits raise", 0, kNoScale, 0, 60, 64, 50, 62},
        {"limits lower and end at the low limit", 0, kNoScale, 0, 60, 64, 70, 60},
        {"only a high limit", 0, kNoScale, 0, {}, 60, 75, 51},
        {"only a low limit", 0, kNoScale, 0, 40, {}, 20, 44},
        {"limits given the wrong way round", 0, kNoScale, 0, 64, 60, 50, 62},
        {"limits beyond the MIDI range stay a note", 0, kNoScale, 0, 130, 140, 10, 118},
    };
    for (const Case& c : cases) {
        MidiModifiers m;
        m.transpose = c.transpose;
        m.scale_id = c.scale_id;
        m.scale_root = c.root;
        m.note_limit_low = c.low;
        m.note_limit_high = c.high;
        EXPECT_EQ(modify_note_pitch(m, c.note), c.want) << c.name;
    }
}

TEST(MidiModifiers, RandomOffsets) {
    // Seed 0, note 0: the four streams are the first four outputs of the
    // published splitmix64 sequence from state 0.
    const NoteRandomOffsets o = randomize_note({2.0, 0.5, 0.25, 10.0}, 0, 0);
    // An amount of 2 allows five offsets, -2 to 2. The first output leaves remainder 0 when
    // divided by 5, so the offset is -2. The cast to a signed type comes before the subtraction,
    // which would otherwise wrap.
    EXPECT_EQ(o.pitch_offset, static_cast<std::int32_t>(0xe220a8397b1dcdafULL % 5) - 2);
    // The top 53 bits fill a double exactly and give a fraction from 0 up to but not including 1.
    // Doubling it and subtracting 1 centres it on 0, and the amount then sets the width.
    EXPECT_DOUBLE_EQ(o.velocity_offset, (2.0 * static_cast<double>(0x6e789e6aa1b965f4ULL >> 11) * 0x1.0p-53 - 1.0) * 0.5);
    EXPECT_DOUBLE_EQ(o.length_factor, 1.0 + (2.0 * static_cast<double>(0x06c45d188009454fULL >> 11) * 0x1.0p-53 - 1.0) * 0.25);
    EXPECT_DOUBLE_EQ(o.position_offset, (2.0 * static_cast<double>(0xf88bb8a8724c81ecULL >> 11) * 0x1.0p-53 - 1.0) * 10.0);

    // Amounts that are not above 0 (or below one semitone) draw nothing.
    for (const RandomizeAmounts a : {RandomizeAmounts{0.9, 0, 0, 0}, RandomizeAmounts{-1, -1, -1, -1},
                                     RandomizeAmounts{std::nan(""), std::nan(""), std::nan(""), std::nan("")}}) {
        // NaN lands here too, because any ordered comparison with it is false. The neutral length
        // is a factor of 1, not 0, since it multiplies.
        const NoteRandomOffsets n = randomize_note(a, 1234, 7);
        EXPECT_EQ(n.pitch_offset, 0);
        EXPECT_EQ(n.velocity_offset, 0.0);
        EXPECT_EQ(n.length_factor, 1.0);
        EXPECT_EQ(n.position_offset, 0.0);
    }

    std::set<std::int32_t> pitches;
    for (std::uint64_t i = 0; i < 200; ++i) {
        // Just the note index changes between passes, so the spread of pitches comes from the
        // index alone.
        const NoteRandomOffsets n = randomize_note({2.0, 0.1, 0.5, 10.0}, 99, i);
        pitches.insert(n.pitch_offset);
        EXPECT_LE(std::abs(n.velocity_offset), 0.1);
        EXPECT_LE(std::abs(n.length_factor - 1.0), 0.5);
        EXPECT_LE(std::abs(n.position_offset), 10.0);
        const NoteRandomOffsets again = randomize_note({2.0, 0.1, 0.5, 10.0}, 99, i);
        EXPECT_EQ(again.pitch_offset, n.pitch_offset);
        EXPECT_EQ(again.position_offset, n.position_offset);
    }
    // Requires all five offsets to turn up in 200 notes, which catches a range that misses one
    // end.
    EXPECT_EQ(pitches, (std::set<std::int32_t>{-2, -1, 0, 1, 2}));

    // A huge pitch spread stays representable.
    const NoteRandomOffsets wide = randomize_note({1e300, 0, 0, 0}, 5, 5);
    // Widened before std::abs, because the magnitude of the lowest 32-bit integer does not fit in
    // 32 bits.
    EXPECT_LE(std::abs(static_cast<std::int64_t>(wide.pitch_offset)), 2147483647LL);
}

TEST(MidiModifiers, ClipContext) {
    Clip clip;
    clip.id = "a";
    clip.start_beats = 2.0;
    clip.length_beats = 3.0;
    clip.orch_section = 4;
    Track t = track_with_modifiers({{"midiDelayMs", 1000}, {"randomize", {{"length", 0.1}}}});
    t.midi_channel = 16;
    const ClipNoteContext ctx = clip_note_context(&t, clip, 0.0, TuningTable{});
    EXPECT_EQ(ctx.tempo, 120.0);  // a stored tempo of 0 plays at 120 bpm
    // 1000 ms at 120 bpm is two beats, so this also depends on the tempo that replaced 0.
    EXPECT_DOUBLE_EQ(ctx.delay_beats, 2.0);
    EXPECT_EQ(ctx.clip_end, 5.0);
    // The length amount alone is enough to turn drawing on, although pitch, velocity and position
    // have none.
    EXPECT_TRUE(ctx.draws);
    EXPECT_EQ(ctx.seed, 0xaf63dc4c8601ec8cULL);  // FNV-1a of "a"
    EXPECT_EQ(ctx.channel, 15);
    EXPECT_EQ(ctx.section, 4);
    EXPECT_TRUE(ctx.tuning.has_value());

    // Without a track: the default record and no tuning; no draws, no seed.
    const ClipNoteContext none = clip_note_context(nullptr, clip, 120.0, TuningTable{});
    EXPECT_EQ(none.modifiers.velocity_scale, 1.0);
    EXPECT_FALSE(none.draws);
    EXPECT_EQ(none.seed, 0U);
    // The same tuning table was passed in as before, so it is the null track that leaves it out.
    EXPECT_FALSE(none.tuning.has_value());
    EXPECT_EQ(clip_random_seed(""), 0xcbf29ce484222325ULL);
}

// Gives a neutral context at 120 bpm with no track and no tuning. clip_note_context works out
// delay_beats, draws and seed when it runs, so tests that change ctx.modifiers afterwards have to
// set those fields themselves.
ClipNoteContext context(double clip_length = 4.0) {
    Clip clip;
    clip.id = "c";
    clip.length_beats = clip_length;
    return clip_note_context(nullptr, clip, 120.0, std::nullopt);
}

TEST(MidiModifiers, Velocity) {
    struct Case {
        const char* name;
        std::uint8_t velocity;
        double scale;
        double offset;
        double compress;
        std::uint8_t want;
    };
    // In MIDI steps, compression moves a velocity about the default pivot of 80: 64 becomes 80 -
    // 16 * 0.5 = 72, and expanding 30 by 2 gives -20, which is raised to 1. The offset is a
    // fraction of full scale, so -0.1 takes 12.7 from 100, leaving 87. The result stays within 1
    // to 127, since MIDI reads a note-on with velocity 0 as a note-off.
    const Case cases[] = {
        {"velocity 0 plays at 1", 0, 1, 0, 1, 1},
        {"scaled past the top", 127, 2, 0, 1, 127},
        {"compressed toward the pivot", 64, 1, 0, 0.5, 72},
        {"compress 0 gives the pivot", 10, 1, 0, 0, 80},
        {"compress 0 gives the pivot from above", 120, 1, 0, 0, 80},
        {"offset", 100, 1, -0.1, 1, 87},
        {"expanded below 0", 30, 1, 0, 2, 1},
    };
    for (const Case& c : cases) {
        ClipNoteContext ctx = context();
        ctx.modifiers.velocity_scale = c.scale;
        ctx.modifiers.velocity_offset = c.offset;
        ctx.modifiers.velocity_compress = c.compress;
        // The note's fields are start, length, pitch, velocity from 0 to 1, and its own pitch
        // offset. The last argument is the note index used for random draws.
        const auto p = apply_midi_modifiers(ctx, {0.0, 1.0, 60, c.velocity / 127.0, 0.0}, 0);
        ASSERT_TRUE(p.has_value()) << c.name;
        EXPECT_EQ(p->velocity, c.want) << c.name;
    }
}

TEST(MidiModifiers, TimingLengthAndClipEnd) {
    struct Case {
        const char* name;
        double delay_ms;
        double length_scale;
        double clip_length;
        double start;
        double length;
        std::optional<std::pair<double, double>> want;
    };
    // want holds the start and end in beats. A delay shifts both ends before the cut: start 2 with
    // length 4 moves to 3 to 7 and is cut to 3 to 4. A start that reaches the clip end drops the
    // note, but one before the clip's start is left at -1. Length must be more than 0.0001 beats,
    // so exactly that much is dropped.
    const Case cases[] = {
        {"delay 250 ms at 120 bpm", 250, 1, 4, 0, 1, std::pair{0.5, 1.5}},
        {"negative delay keeps the whole note", -500, 1, 4, 0, 1, std::pair{-1.0, 0.0}},
        {"cut at the clip end", 0, 1, 1, 0, 4, std::pair{0.0, 1.0}},
        {"delayed end cut at the clip end", 500, 1, 4, 2, 4, std::pair{3.0, 4.0}},
        {"starting at the clip end", 0, 1, 4, 4, 1, std::nullopt},
        {"delayed to the clip end", 500, 1, 4, 3, 1, std::nullopt},
        {"length scale 0", 0, 0, 4, 0, 1, std::nullopt},
        {"negative length scale", 0, -1, 4, 0, 1, std::nullopt},
        {"0.0001 beats long", 0, 0.0001, 4, 0, 1, std::nullopt},
        {"0.00011 beats long", 0, 0.00011, 4, 0, 1, std::pair{0.0, 0.00011}},
    };
    for (const Case& c : cases) {
        ClipNoteContext ctx = context(c.clip_length);
        ctx.modifiers.length_scale = c.length_scale;
        // Converts milliseconds to beats: 250 / 1000 * 120 / 60 = 0.5.
        ctx.delay_beats = c.delay_ms / 1000.0 * ctx.tempo / 60.0;
        const auto p = apply_midi_modifiers(ctx, {c.start, c.length, 60, 1.0, 0.0}, 0);
        ASSERT_EQ(p.has_value(), c.want.has_value()) << c.name;
        // A dropped note has no times to compare. The assertion above makes p and want agree, so
        // want can be read whenever p is set.
        if (!p) continue;
        EXPECT_DOUBLE_EQ(p->start, c.want->first) << c.name;
        EXPECT_DOUBLE_EQ(p->end, c.want->second) << c.name;
    }
}

TEST(MidiModifiers, RandomisationAndTuningOfScheduledNotes) {
    // Position within ±10 ms (0.02 beats at 120 bpm); the same note index
    // always moves the same way.
    ClipNoteContext ctx = context();
    ctx.modifiers.randomize.position = 10.0;
    ctx.draws = true;
    ctx.seed = clip_random_seed("c");
    bool moved = false;
    for (std::uint64_t i = 0; i < 50; ++i) {
        const auto p = apply_midi_modifiers(ctx, {1.0, 1.0, 60, 0.5, 0.0}, i);
        ASSERT_TRUE(p.has_value());
        // The tiny allowance covers rounding when the offset is added to the start.
        EXPECT_LE(std::abs(p->start - 1.0), 0.02 + 1e-12);
        EXPECT_EQ(p->start, apply_midi_modifiers(ctx, {1.0, 1.0, 60, 0.5, 0.0}, i)->start);
        // Without this, a position setting that did nothing would pass the range check.
        moved = moved || p->start != 1.0;
    }
    EXPECT_TRUE(moved);

    // The random pitch comes after the note limits and may leave them.
    ClipNoteContext limited = context();
    limited.modifiers.note_limit_low = 60;
    limited.modifiers.note_limit_high = 72;
    limited.modifiers.randomize.pitch = 3.0;
    limited.draws = true;
    limited.seed = 17;
    bool above = false;
    for (std::uint64_t i = 0; i < 100; ++i) {
        // The limits bring 84 down an octave to 72, and a random offset of up to 3 semitones then
        // gives 69 to 75.
        const auto p = apply_midi_modifiers(limited, {0.0, 1.0, 84, 0.5, 0.0}, i);
        ASSERT_TRUE(p.has_value());
        EXPECT_GE(p->pitch, 69);
        EXPECT_LE(p->pitch, 75);
        above = above || p->pitch > 72;
    }
    // Seeing a pitch above 72 proves the order: limiting after the random offset would have
    // brought it back.
    EXPECT_TRUE(above);

    // Tuning gives notes without their own offset their pitch class's cents.
    ClipNoteContext tuned = context();
    // Entries are cents by pitch class starting at C, and offsets are in semitones, so -14 gives
    // -0.14 for note 60. A note's own 0.5 replaces the tuning and is not added to it, and note 61
    // uses the second entry.
    tuned.tuning = TuningTable{-14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_DOUBLE_EQ(apply_midi_modifiers(tuned, {0, 1, 60, 1, 0.0}, 0)->pitch_offset, -0.14);
    EXPECT_DOUBLE_EQ(apply_midi_modifiers(tuned, {0, 1, 60, 1, 0.5}, 0)->pitch_offset, 0.5);
    EXPECT_DOUBLE_EQ(apply_midi_modifiers(tuned, {0, 1, 61, 1, 0.0}, 0)->pitch_offset, 0.0);
}

}  // namespace
}  // namespace kv::core
