// The pitch jobs: harmonic note extraction, the bake with its binary frame,
// the NMF analysis against an independent float64 fit, and the refusals of
// both starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <complex>
#include <cstring>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "jobs_rig.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/context/client_id.hpp"
#include "server/context/job_results.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/harmonic_extract.hpp"
#include "server/jobs/pitch_jobs.hpp"

namespace kv::server {
namespace {

// Sample rate the tone generators here divide by. It matches the 48000 that the tests pass to
// bake_extract_config and bake_channel and that upload() stores, so a tone made for 220 Hz is read
// back as 220 Hz.
constexpr double kRate = 48000.0;

// A job gives its slot back just after its last event; wait for that.
bool slots_all_free() {
    // The limit of five seconds turns a slot that is never given back into a false result for the
    // caller to report, not a test run that hangs.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (heavy_job_slots().load() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Harmonics 1..8 of `f0` with falling amplitudes.
std::vector<float> harmonic_tone(std::size_t frames, double f0, float level = 0.3F) {
    // The amplitude of harmonic h is level / h, so the fundamental dominates and the tone crosses
    // zero upwards once in each period. Keep f0 below 3000 Hz, or the eighth harmonic passes half
    // the sample rate and folds back to a wrong frequency.
    std::vector<float> x(frames, 0.0F);
    for (int h = 1; h <= 8; ++h) {
        for (std::size_t i = 0; i < frames; ++i) {
            x[i] += level / static_cast<float>(h) *
                    static_cast<float>(std::sin(2.0 * std::numbers::pi * f0 * h * static_cast<double>(i) / kRate));
        }
    }
    return x;
}

// Root mean square over the half-open range from..to. The range must lie inside x and must not be
// empty, since equal bounds divide 0 by 0 and give NaN. It is exactly 0.0 only when the squares of
// the samples sum to zero, which the silence checks use.
double rms(std::span<const float> x, std::size_t from, std::size_t to) {
    double s = 0.0;
    for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(to - from));
}

// Builds the note type that the extraction functions take. Fields not set here, the contour among
// them, keep their defaults, and a test that needs a contour sets it afterwards.
BakeNote note_of(float f0, std::uint64_t start, std::uint64_t end, float semitones = 0.0F, float gain = 1.0F) {
    BakeNote n;
    n.f0_hz = f0;
    n.start_sample = start;
    n.end_sample = end;
    n.semitones = semitones;
    n.gain = gain;
    return n;
}

// Checks the forward transform against a DFT summed directly in double precision, then the way
// back, then a slice that is too short for the plan.
TEST(PitchFft, MatchesTheDftAndLeavesShortSlicesAlone) {
    const PitchFftPlan plan = new_pitch_fft_plan(256);
    std::vector<float> re(256), im(256);
    for (std::size_t i = 0; i < 256; ++i) {
        re[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) + 0.2 * std::cos(1.3 * static_cast<double>(i)));
        im[i] = 0.0F;
    }
    // The transform overwrites re and im in place, so the input is kept for the direct sum and for
    // the round trip.
    const std::vector<float> x = re;
    pitch_fft_transform(plan, re, im, 1);
    // A step of 17 visits 16 bins from 0 to 255, both odd and even, and spares the cost of the
    // direct sum for all 256.
    for (std::size_t k = 0; k < 256; k += 17) {
        std::complex<double> sum = 0.0;
        for (std::size_t i = 0; i < 256; ++i) {
            sum += static_cast<double>(x[i]) * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * i) / 256.0);
        }
        EXPECT_NEAR(re[k], sum.real(), 1e-3) << k;
        EXPECT_NEAR(im[k], sum.imag(), 1e-3) << k;
    }
    // Neither direction scales its output, so going forward and back multiplies the signal by the
    // length. That is why the comparison divides by 256.
    pitch_fft_transform(plan, re, im, -1);
    for (std::size_t i = 0; i < 256; ++i) EXPECT_NEAR(re[i] / 256.0F, x[i], 1e-5) << i;

    // One sample fewer than the plan's 256: the call must return with both buffers untouched. The
    // different fill values would also reveal a swap of the two.
    std::vector<float> short_re(255, 1.0F), short_im(255, 2.0F);
    pitch_fft_transform(plan, short_re, short_im, 1);
    EXPECT_EQ(short_re, std::vector<float>(255, 1.0F));
    EXPECT_EQ(short_im, std::vector<float>(255, 2.0F));
}

TEST(HarmonicExtract, SizesAreSanitised) {
    struct Case {
        std::size_t fft, hop, n, sanitised_hop;
    };
    // An FFT size of 100 is raised to 256, 5000 goes up to the next power of two, 8192, and 100000
    // is held at 16384. For a size of 4096 the hop of 1 becomes 256, a sixteenth of the size, and
    // 10000 becomes 2048, half of it.
    const Case cases[] = {{100, 64, 256, 64}, {5000, 1024, 8192, 1024}, {100000, 1024, 16384, 1024},
                          {4096, 1, 4096, 256}, {4096, 10000, 4096, 2048}};
    for (const Case& c : cases) {
        HarmonicExtractConfig cfg;
        cfg.fft_size = c.fft;
        cfg.hop = c.hop;
        const HarmonicExtractConfig s = sanitise_extract_config(cfg);
        EXPECT_EQ(s.fft_size, c.n) << c.fft;
        EXPECT_EQ(s.hop, c.sanitised_hop) << c.hop;
    }
    HarmonicExtractConfig odd;
    odd.max_harmonics = 200;
    odd.neighbour_limit = 0.5F;
    odd.sample_rate = -1.0F;
    odd.residual_weight = 100.0F;
    const HarmonicExtractConfig s = sanitise_extract_config(odd);
    EXPECT_EQ(s.max_harmonics, 96U);
    // A neighbour limit of 0.5 is not raised to some smallest allowed value but becomes infinite,
    // so it no longer limits anything.
    EXPECT_TRUE(std::isinf(s.neighbour_limit));
    EXPECT_EQ(s.sample_rate, 48000.0F);
    EXPECT_EQ(s.residual_weight, 8.0F);
}

TEST(HarmonicExtract, SilentCasesExtractNothing) {
    // The channel holds a real tone at 220 Hz, so a zero result comes from the note being refused
    // and not from silent input.
    const std::vector<float> x = harmonic_tone(48000, 220.0);
    const HarmonicExtractConfig cfg = bake_extract_config(48000);
    // The note has a valid f0_hz of 220, yet it must extract nothing: a contour, once present,
    // takes precedence over the single fundamental.
    BakeNote zero_contour = note_of(220.0F, 0, 48000, 0.0F, 2.0F);
    zero_contour.contour = {0.0F, 0.0F, 0.0F};
    const BakeNote cases[] = {
        note_of(0.0F, 0, 48000, 0.0F, 2.0F),       // no fundamental
        zero_contour,                               // a contour of zeros
        note_of(24000.0F, 0, 48000, 0.0F, 2.0F),   // at the Nyquist frequency: unvoiced
        note_of(220.0F, 30000, 20000, 0.0F, 2.0F),  // start after end
    };
    for (const BakeNote& n : cases) {
        // Both outputs keep the channel's full length even when nothing is extracted, so callers
        // can add them sample by sample without checking sizes.
        const ExtractedNote r = extract_note_harmonics(x, n, cfg, false);
        ASSERT_EQ(r.extracted.size(), x.size());
        ASSERT_EQ(r.replacement.size(), x.size());
        EXPECT_EQ(rms(r.extracted, 0, x.size()), 0.0) << n.f0_hz;
        EXPECT_EQ(rms(r.replacement, 0, x.size()), 0.0) << n.f0_hz;
    }
    EXPECT_TRUE(extract_note_harmonics({}, note_of(220.0F, 0, 10), cfg, false).extracted.empty());
}

TEST(HarmonicExtract, TakesTheNotesPartialsWithinItsRange) {
    // The note's tone over low noise: its range comes out near the tone,
    // nothing outside it, and gain 2 doubles the replacement exactly.
    std::vector<float> x = harmonic_tone(96000, 220.0);
    std::uint32_t seed = 1;
    for (float& v : x) {
        // A linear congruential step on 32 unsigned bits, where wrapping is well defined. The
        // upper 24 bits divided by 2^24 give a value from 0 up to but not including 1, so the
        // noise stays within ±0.005. The fixed seed makes each run see the same samples.
        seed = seed * 1664525U + 1013904223U;
        v += 0.01F * (static_cast<float>(seed >> 8) / 16777216.0F - 0.5F);
    }
    const ExtractedNote r = extract_note_harmonics(x, note_of(220.0F, 24000, 72000, 0.0F, 2.0F),
                                                   bake_extract_config(48000), false);
    for (std::size_t i = 0; i < 24000; ++i) ASSERT_EQ(r.extracted[i], 0.0F);
    for (std::size_t i = 72000; i < 96000; ++i) ASSERT_EQ(r.extracted[i], 0.0F);
    // The comparison stays 6000 samples inside the note at both ends, so the fades at its edges do
    // not count against the level.
    EXPECT_NEAR(rms(r.extracted, 30000, 66000) / rms(x, 30000, 66000), 1.0, 0.05);
    // Exact equality is fair here: with no transposition the replacement is the extracted part
    // times the gain, and doubling a float only raises its exponent, without rounding.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r.replacement[i], 2.0F * r.extracted[i]);

    // One contour value acts as a constant fundamental.
    BakeNote one = note_of(0.0F, 24000, 72000);
    // f0_hz is 0 in this note, which alone would extract nothing, so a result equal to the first
    // one can only come from the contour.
    one.contour = {220.0F};
    one.gain = 2.0F;
    EXPECT_EQ(extract_note_harmonics(x, one, bake_extract_config(48000), false).extracted, r.extracted);
}

// A note that starts where the channel does: the overlap-add's window sum
// is nearly zero over the first frame's rising edge, and dividing by it
// gave a spike (6.3 at sample 14 from a tone peaking near 0.6) that the
// bake's peak guard then paid for over the whole result. The extracted part
// stays within the tone's own peak from every start, and follows the tone
// once the frames overlap.
TEST(HarmonicExtract, ANoteFromTheFirstSampleHasNoSpike) {
    const HarmonicExtractConfig cfg = bake_extract_config(48000);
    // Start 0 puts the note on the channel's first sample, 1 just beside it, and 4800 leaves a
    // tenth of a second of silence before it. The same tone is used each time, so the same peak
    // limit applies to all three.
    for (const std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{4800}}) {
        const std::vector<float> tone = harmonic_tone(48000, 220.0);
        std::vector<float> x(start, 0.0F);
        x.insert(x.end(), tone.begin(), tone.end());
        const ExtractedNote r = extract_note_harmonics(x, note_of(220.0F, start, x.size()), cfg, false);
        float tone_peak = 0.0F;
        for (const float v : tone) tone_peak = std::max(tone_peak, std::fabs(v));
        float peak = 0.0F;
        std::size_t at = 0;
        for (std::size_t i = 0; i < r.extracted.size(); ++i) {
            // This check has to come before the peak search: a comparison with NaN is false, so a
            // NaN sample would otherwise slip past the maximum unnoticed.
            ASSERT_TRUE(std::isfinite(r.extracted[i])) << "start " << start << ", sample " << i;
            if (std::fabs(r.extracted[i]) > peak) peak = std::fabs(r.extracted[i]), at = i;
        }
        EXPECT_LE(peak, 1.1F * tone_peak) << "start " << start << ": " << peak << " at sample " << at;
        // The level is compared only from 8192 samples after the start to 8192 before the end,
        // away from the edges where few frames overlap. The peak limit above covers the whole
        // length.
        EXPECT_NEAR(rms(r.extracted, start + 8192, x.size() - 8192) / rms(x, start + 8192, x.size() - 8192), 1.0, 0.05)
            << "start " << start;
    }
}

TEST(HarmonicExtract, TranspositionMovesTheExtractedPartUp) {
    const std::vector<float> x = harmonic_tone(48000, 220.0);
    const ExtractedNote r = extract_note_harmonics(x, note_of(220.0F, 0, 48000, 12.0F), bake_extract_config(48000), false);
    // Rising zero crossings of the fundamental-dominated tone, an octave up.
    int up = 0, base = 0;
    // The middle half second is counted. A 220 Hz tone has about 110 rising crossings there, and
    // twelve semitones up is a factor of 2, so the replacement should show about 220. The loop
    // starts at 12001 because it looks one sample back.
    for (std::size_t i = 12001; i < 36000; ++i) {
        if (r.replacement[i - 1] < 0.0F && r.replacement[i] >= 0.0F) ++up;
        if (x[i - 1] < 0.0F && x[i] >= 0.0F) ++base;
    }
    EXPECT_NEAR(static_cast<double>(up) / base, 2.0, 0.1);
}

// Two lists equal bit for bit (NaN and the sign of zero included).
::testing::AssertionResult same_bits(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The bits are compared because == would accept −0 for +0 and would reject a NaN against
        // the same NaN.
        if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) {
            return ::testing::AssertionFailure() << "at " << i << ": " << a[i] << " and " << b[i];
        }
    }
    return ::testing::AssertionSuccess();
}

// Four seconds of changing harmonic notes over a little noise, with a few
// exact −0 samples (the sum must keep their sign as the whole form does).
std::vector<float> changing_notes() {
    std::vector<float> x(192000, 0.0F);
    const double roots[] = {196.0, 220.0, 246.9, 261.6};
    std::uint32_t seed = 7;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        // The root changes every half second: t * 2 rises by one per 24000 samples, and the
        // remainder by 4 runs through the four roots twice in the four seconds.
        const double f0 = roots[static_cast<std::size_t>(t * 2.0) % 4];
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += 0.12 / h * std::sin(2.0 * std::numbers::pi * f0 * h * t);
        seed = seed * 1664525U + 1013904223U;
        v += 0.002 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
        x[i] = static_cast<float>(v);
    }
    // Adding +0 to −0 gives +0, so a form that adds a zero where the other adds nothing, or adds a
    // zero of the other sign, shows up at these samples in the bit comparison.
    for (std::size_t i = 5; i < x.size(); i += 9973) x[i] = -0.0F;
    return x;
}

// The span form returns only the stretches that differ from a constant, with their first
// positions. The test lays them back into full-length lists and asks for the same bits as the
// whole-length form.
TEST(HarmonicExtract, SpanFormEqualsTheWholeLengthForm) {
    const std::vector<float> x = changing_notes();
    const HarmonicExtractConfig cfg = bake_extract_config(48000);
    struct Case {
        const char* name;
        std::uint64_t start, end;
        float semitones, gain;
        bool formants;
        bool bounded;  // the span is much shorter than the channel
    };
    // The ranges cover a note in mid channel, one at the first sample, one whose end of 250000
    // lies past the 192000 samples, and one whose start is after its end. The last two cases are
    // not expected to give a short span.
    const Case cases[] = {
        {"mid note up", 70000, 100000, 2.0F, 0.8F, false, true},
        {"mid note down with formants", 90000, 110000, -5.0F, 1.0F, true, true},
        {"two octaves up", 100000, 110000, 24.0F, 1.0F, false, true},
        {"two octaves down with formants", 60000, 70000, -24.0F, 1.0F, true, true},
        {"at the start", 0, 20000, 7.0F, 1.0F, false, true},
        {"past the end, negative gain", 180000, 250000, 3.0F, -0.5F, true, true},
        {"gain only", 50000, 60000, 0.0F, 2.0F, false, true},
        {"shift below the stretch's own tolerance", 50000, 60000, 0.001F, 1.5F, false, true},
        {"empty range", 100000, 90000, 2.0F, 0.8F, false, true},
        {"whole channel", 0, 192000, 1.0F, 1.0F, true, false},
        {"gain not finite", 80000, 90000, 2.0F, std::numeric_limits<float>::infinity(), false, false},
    };
    for (const Case& c : cases) {
        const BakeNote note = note_of(220.0F, c.start, c.end, c.semitones, c.gain);
        const ExtractedNote whole = extract_note_harmonics(x, note, cfg, c.formants);
        const NoteSpan span = extract_note_span(x, note, cfg, c.formants);
        ASSERT_EQ(span.length, x.size()) << c.name;
        std::vector<float> extracted(x.size(), 0.0F);
        // Outside the span the replacement is span.outside and not simply 0. A zero times a
        // negative gain is −0, for example, and the bit comparison tells that from +0.
        std::vector<float> replacement(x.size(), span.outside);
        // The bounds are asserted before the copies, because a span reaching past the channel
        // would make std::copy write beyond the lists.
        ASSERT_LE(span.extracted_first + span.extracted.size(), x.size()) << c.name;
        ASSERT_LE(span.replacement_first + span.replacement.size(), x.size()) << c.name;
        std::copy(span.extracted.begin(), span.extracted.end(), extracted.begin() + static_cast<std::ptrdiff_t>(span.extracted_first));
        std::copy(span.replacement.begin(), span.replacement.end(),
                  replacement.begin() + static_cast<std::ptrdiff_t>(span.replacement_first));
        EXPECT_TRUE(same_bits(extracted, whole.extracted)) << c.name;
        EXPECT_TRUE(same_bits(replacement, whole.replacement)) << c.name;
        if (c.bounded) {
            // Equal bits alone would also pass if the span always covered the whole channel. This
            // shows that work and memory are really saved.
            EXPECT_LT(span.replacement.size(), x.size() / 2) << c.name;
        }
    }
}

TEST(PitchBake, ChannelEqualsTheWholeLengthSum) {
    const std::vector<float> x = changing_notes();
    // The first two notes overlap from 50000 to 60000, the fourth ends past the channel, and the
    // last stands out of time order, so the sum cannot rely on sorted or separate notes.
    std::vector<BakeNote> notes = {note_of(220.0F, 20000, 60000, 2.0F, 0.8F), note_of(196.0F, 50000, 90000, -3.0F),
                                   note_of(261.6F, 120000, 130000, 0.0F, -0.5F), note_of(246.9F, 150000, 200000, 5.0F),
                                   note_of(220.0F, 0, 4000, 12.0F, 1.2F)};
    for (const bool formants : {false, true}) {
        std::vector<float> want = x;
        for (const BakeNote& n : notes) {
            // Each note is extracted from the untouched channel x and not from the running sum, so
            // overlapping notes do not see each other's edits. Extracting from want would give
            // other samples.
            const ExtractedNote r = extract_note_harmonics(x, n, bake_extract_config(48000), formants);
            // The difference is formed first and then added, note after note in list order. Float
            // addition is not associative, so another grouping or order could change the last bits
            // and fail the comparison.
            for (std::size_t j = 0; j < want.size(); ++j) want[j] += r.replacement[j] - r.extracted[j];
        }
        for (float& v : want) {
            // Samples that are not finite become 0 only after all notes are summed. Doing it after
            // each note could change what the later notes add to.
            if (!std::isfinite(v)) v = 0.0F;
        }
        EXPECT_TRUE(same_bits(bake_channel(x, notes, 48000, formants), want)) << "formants " << formants;
    }
}

struct BakeRig : test::JobsRig {
    // Results travel on the event stream; this second receiver looks at
    // them only, so event() still finds every event.
    EventReceiver results = app().event_tx.subscribe();
    BakeRig() : JobsRig("bake") {}
    void upload(const std::string& hash, std::vector<float> samples, std::uint16_t channels) {
        auto a = std::make_shared<audio::DecodedAudio>();
        a->channels = channels;
        a->sample_rate = 48000;
        // The divisor is at least 1, so an asset with 0 channels can be stored. The division
        // rounds down: five samples in two channels give 2 frames here, while the bake answers
        // with 3. This line must stay before the move, which takes the samples away.
        a->frames = samples.size() / std::max<std::uint16_t>(channels, 1);
        a->samples = std::move(samples);
        insert_asset(*app().assets, hash, std::move(a));
    }
    // The frame of the next job result.
    std::optional<std::vector<std::uint8_t>> frame(std::chrono::milliseconds wait = std::chrono::milliseconds(60000)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            auto item = results.recv_timeout(std::chrono::milliseconds(20));
            if (!item) continue;
            const JobResult* result = job_result_of(*item);
            if (result == nullptr) continue;
            // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return without a value and
            // so cannot stand in a function that returns one.
            EXPECT_EQ(result->frames.size(), 1U);
            if (result->frames.empty()) return std::nullopt;
            return *result->frames.front();
        }
        return std::nullopt;
    }
};

// Reads four bytes, lowest first: 80 BB 00 00 in hexadecimal gives 0xBB80, which is 48000. Each
// byte is widened to unsigned before the shift, since a promoted int would overflow into its sign
// at 24 bits. The caller makes sure that at + 3 is inside the frame.
std::uint32_t pitch_frame_u32(const std::vector<std::uint8_t>& f, std::size_t at) {
    return static_cast<std::uint32_t>(f[at]) | static_cast<std::uint32_t>(f[at + 1]) << 8 |
           static_cast<std::uint32_t>(f[at + 2]) << 16 | static_cast<std::uint32_t>(f[at + 3]) << 24;
}

// The samples follow a header of 16 bytes. The frame must be at least that long, or the unsigned
// subtraction wraps to a huge count. The copy keeps the byte order as it is, so the result is
// right on a little-endian host.
std::vector<float> samples_of(const std::vector<std::uint8_t>& f) {
    std::vector<float> out((f.size() - 16) / 4);
    if (!out.empty()) std::memcpy(out.data(), f.data() + 16, out.size() * 4);
    return out;
}

// Builds the note as a command carries it, with 32-bit positions and a formant factor, unlike
// note_of, which builds the note for the extraction itself. A formant of 1 means no formant edit.
core::PitchBakeNote bake_note(float f0, std::uint32_t start, std::uint32_t end, float semitones, float gain,
                              float formant = 1.0F) {
    core::PitchBakeNote n;
    n.f0_hz = f0;
    n.start_sample = start;
    n.end_sample = end;
    n.semitones = semitones;
    n.gain = gain;
    n.formant = formant;
    return n;
}

TEST(PitchBake, HalfGainNoteThroughTheDispatcher) {
    BakeRig rig;
    const std::vector<float> x = harmonic_tone(96000, 220.0);
    rig.upload("h", x, 1);
    // The note leaves out semitones and formant, so the command also relies on their defaults. The
    // extra pair of braces around the note makes "notes" an array holding one object.
    nlohmann::json cmd = {{"action", "PITCH_BAKE"}, {"source_hash", "h"}, {"request_id", 7},
                          {"notes", {{{"f0_hz", 220.0}, {"start_sample", 24000}, {"end_sample", 72000}, {"gain", 0.5}}}}};
    handle_action_text(cmd.dump(), ClientId{}, rig.app());
    const auto f = rig.frame();
    ASSERT_TRUE(f);
    // A header of 16 bytes and 96000 mono samples of four bytes each, 384016 bytes in all. In the
    // header, byte 2 is the channel count, and the words at 4, 8 and 12 are the request id, the
    // sample rate and the frame count.
    ASSERT_EQ(f->size(), 16U + 4U * 96000U);
    EXPECT_EQ((*f)[0], 0xB9);
    EXPECT_EQ((*f)[1], 1);
    EXPECT_EQ((*f)[2], 1);
    EXPECT_EQ((*f)[3], 0);
    EXPECT_EQ(pitch_frame_u32(*f, 4), 7U);
    EXPECT_EQ(pitch_frame_u32(*f, 8), 48000U);
    EXPECT_EQ(pitch_frame_u32(*f, 12), 96000U);
    const auto done = rig.event("PITCH_BAKE_COMPLETE", std::chrono::milliseconds(10000));
    ASSERT_TRUE(done);
    // The whole text can be compared because nlohmann::json writes object keys in sorted order.
    EXPECT_EQ(done->dump(), R"({"channels":1,"event":"PITCH_BAKE_COMPLETE","frames":96000,"request_id":7})");
    const std::vector<float> y = samples_of(*f);
    // Half the amplitude is about −6.02 dB, and the measured change inside the note may differ
    // from it by 1 dB.
    EXPECT_NEAR(20.0 * std::log10(rms(y, 30000, 66000) / rms(x, 30000, 66000)), 20.0 * std::log10(0.5), 1.0);
    // Sample 18000 is 6000 before the note's start, so this stretch must keep its level: the edit
    // may not leak ahead of its range.
    EXPECT_NEAR(rms(y, 0, 18000) / rms(x, 0, 18000), 1.0, 0.01);
    EXPECT_TRUE(slots_all_free());
}

TEST(PitchBake, ShapesOfTheResult) {
    struct Case {
        std::vector<float> samples;
        std::uint16_t channels;
        std::vector<core::PitchBakeNote> notes;
        std::uint8_t header_channels;
        std::uint32_t frames;
    };
    const std::vector<float> tone = harmonic_tone(9600, 220.0);
    std::vector<float> odd_stereo = {0.1F, 0.2F, 0.3F, 0.4F, 0.5F};
    const Case cases[] = {
        {tone, 1, {}, 1, 9600},                                                // no notes
        {tone, 1, {bake_note(220.0F, 0, 9600, 0.0F, 1.0F)}, 1, 9600},          // unedited
        {tone, 0, {}, 1, 9600},                                                // 0 channels read as 1
        {odd_stereo, 2, {}, 2, 3},                                             // odd sample count
        {{}, 1, {bake_note(220.0F, 0, 10, 3.0F, 1.0F)}, 1, 0},                 // empty asset
    };
    for (const Case& c : cases) {
        // A new rig for each case, so the asset "h" and the events of one case cannot be taken for
        // those of the next.
        BakeRig rig;
        rig.upload("h", c.samples, c.channels);
        run_pitch_bake(rig.app(), "h", 3, c.notes, false);
        const auto f = rig.frame();
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)[2], c.header_channels);
        EXPECT_EQ(pitch_frame_u32(*f, 12), c.frames);
        std::vector<float> want = c.samples;
        // Five stereo samples make 3 frames, so 6 values are expected and the sixth is 0. In the
        // other cases the size is already right and this changes nothing.
        want.resize(static_cast<std::size_t>(c.frames) * c.header_channels, 0.0F);  // the missing sample is 0
        // Exact equality, also for the unedited note: a note without any change must not send the
        // samples through extraction and back, which would round them.
        EXPECT_EQ(samples_of(*f), want);
        const auto done = rig.event("PITCH_BAKE_COMPLETE");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["frames"], c.frames);
        EXPECT_EQ((*done)["channels"], c.header_channels);
    }
}

TEST(PitchBake, FormantOnlyEditChangesNothingButRounding) {
    BakeRig rig;
    const std::vector<float> x = harmonic_tone(48000, 220.0);
    rig.upload("h", x, 1);
    run_pitch_bake(rig.app(), "h", 1, {bake_note(220.0F, 0, 48000, 0.0F, 1.0F, 1.3F)}, false);
    const auto f = rig.frame();
    ASSERT_TRUE(f);
    const std::vector<float> y = samples_of(*f);
    // With no transposition and a gain of 1 the replacement almost cancels the extracted part.
    // Small rounding is allowed here, unlike for the unedited note, which has to come back
    // exactly.
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-6F) << i;
}

// A bake's frame travels inside its completion event's item, with the
// failure event a client that cannot take the frame gets instead; a
// receiver that lags past the item finds that failure event by number.
TEST(PitchBake, TheResultTravelsAsOneItemAndALaggingReaderFindsItsFailure) {
    BakeRig rig;
    rig.upload("r", std::vector<float>(10, 0.25F), 1);
    run_pitch_bake(rig.app(), "r", 31, {}, false);
    const auto done = rig.event("PITCH_BAKE_COMPLETE");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->dump(), R"({"channels":1,"event":"PITCH_BAKE_COMPLETE","frames":10,"request_id":31})");
    const auto f = rig.frame(std::chrono::milliseconds(2000));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->size(), 16U + 40U);
    EXPECT_EQ(pitch_frame_u32(*f, 4), 31U);

    JobResultLedger& ledger = *rig.app().job_results;
    std::uint64_t number = 0;
    {
        std::lock_guard lock(ledger.mutex);
        ASSERT_EQ(ledger.recent.size(), 1U);
        number = ledger.recent.back().first;
        EXPECT_EQ(*ledger.recent.back().second,
                  R"({"error":"the result could not be delivered: this client fell too far behind",)"
                  R"("event":"PITCH_BAKE_FAILED","request_id":31})");
    }
    // The two arguments are a first number and a count. One item from number on finds the failure,
    // while five items from number + 1 and the items 0 to number − 1 both miss it, so the range
    // excludes its end.
    EXPECT_EQ(lost_job_outcomes(ledger, number, 1).size(), 1U);
    EXPECT_EQ(lost_job_outcomes(ledger, number + 1, 5).size(), 0U);
    EXPECT_EQ(lost_job_outcomes(ledger, 0, number).size(), 0U);
    // An ordinary event is not a job result and gives null, which frame() uses to pass over it.
    EXPECT_EQ(job_result_of(make_event_text("{}")), nullptr);
}

TEST(PitchBake, Refusals) {
    BakeRig rig;
    rig.upload("h", std::vector<float>(4800, 0.1F), 1);
    rig.upload("wide", std::vector<float>(300, 0.1F), 300);
    struct Case {
        std::string hash;
        std::vector<core::PitchBakeNote> notes;
        std::string error;
    };
    // One note more than the 4096 allowed, each of them valid, so the count alone causes the
    // refusal.
    std::vector<core::PitchBakeNote> many(4097, bake_note(220.0F, 0, 10, 0.0F, 0.5F));
    // The channel count has a single byte in the frame's header, hence the limit of 255. The first
    // list of bad notes puts a valid note ahead of the one at 24.5 semitones, showing that the
    // message counts from 0. NaN gets its own case because it is neither below −24 nor above 24.
    const Case cases[] = {
        {"unknown", {}, "source asset not uploaded to engine"},
        {"wide", {}, "the asset has more than 255 channels"},
        {"h", {bake_note(220.0F, 0, 10, 0.0F, 0.5F), bake_note(220.0F, 0, 10, 24.5F, 1.0F)},
         "note 1: semitones must be a number between -24 and 24"},
        {"h", {bake_note(220.0F, 0, 10, std::numeric_limits<float>::quiet_NaN(), 1.0F)},
         "note 0: semitones must be a number between -24 and 24"},
        {"h", many, "more than 4096 edited notes"},
    };
    for (const Case& c : cases) {
        start_pitch_bake(rig.app(), c.hash, 9, c.notes, false);
        const auto failed = rig.event("PITCH_BAKE_FAILED");
        ASSERT_TRUE(failed) << c.error;
        EXPECT_EQ(failed->dump(), nlohmann::json({{"error", c.error}, {"event", "PITCH_BAKE_FAILED"}, {"request_id", 9}}).dump());
        // A refusal sends the failure event only. The wait is short because this passes by running
        // out of time.
        EXPECT_FALSE(rig.frame(std::chrono::milliseconds(50)));
    }
    EXPECT_TRUE(slots_all_free());

    // Takes every slot, which needs all of them free beforehand; the check above waits for that.
    for (std::uint32_t i = 0; i < kMaxHeavyJobs; ++i) ASSERT_TRUE(try_take_heavy_job_slot());
    start_pitch_bake(rig.app(), "h", 11, {}, false);
    const auto busy = rig.event("PITCH_BAKE_FAILED");
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["error"], "too many analysis/bake/separation jobs already running");
    release_heavy_job_slot();
    start_pitch_bake(rig.app(), "h", 12, {}, false);
    EXPECT_TRUE(rig.event("PITCH_BAKE_COMPLETE"));
    // Starts at 1 because one slot was already released above. The bake that ran in it gives it
    // back by itself, so releasing all kMaxHeavyJobs here would be one too many.
    for (std::uint32_t i = 1; i < kMaxHeavyJobs; ++i) release_heavy_job_slot();
}

// The Part's fit, literally, in double precision: every iteration walks all
// frames.
std::vector<double> reference_power(const PitchAnalysisInput& in) {
    const std::size_t notes = in.notes.size(), bins = in.bins, frames = in.frames;
    // The bin of each of the twelve partials of a note, or −1 for a partial that has none.
    std::vector<std::vector<long>> where(notes, std::vector<long>(12, -1));
    for (std::size_t n = 0; n < notes; ++n) {
        for (int k = 1; k <= 12; ++k) {
            const double f0 = in.notes[n].f0_hz, beta = in.notes[n].beta;
            // Partial k lies at k · f0 · √(1 + beta · k²). For 165 Hz, a beta of 1e-4 and bins of
            // 10 Hz, the twelfth is at about 1994 Hz, bin 199, where beta 0 would give bin 198. A
            // negative value under the root gives NaN, which fails the range test below and leaves
            // the partial absent.
            const double b = std::round(k * f0 * std::sqrt(1.0 + beta * k * k) / in.bin_hz);
            if (f0 > 0.0 && b >= 0.0 && b <= static_cast<double>(bins - 1)) where[n][k - 1] = static_cast<long>(b);
        }
    }
    double g[9];
    // A bell shape over nine bins, 1 in the middle and about 0.044 at four bins away. It is not
    // normalised, so an activation is the height of its peak and not its sum.
    for (int m = -4; m <= 4; ++m) g[m + 4] = std::exp(-0.5 * (m / 1.6) * (m / 1.6));
    std::vector<double> act(notes * frames * 12, 0.0);
    auto A = [&](std::size_t n, std::size_t t, std::size_t k) -> double& { return act[(n * frames + t) * 12 + k]; };
    auto S = [&](std::size_t t, long b) { return static_cast<double>(in.spectro[t * bins + static_cast<std::size_t>(b)]); };
    // Activations start at the spectrogram's own value, raised to at least 1e-4. The updates only
    // multiply, so a partial that started at 0 could never grow.
    for (std::size_t n = 0; n < notes; ++n)
        for (std::size_t t = 0; t < frames; ++t)
            for (std::size_t k = 0; k < 12; ++k) A(n, t, k) = where[n][k] < 0 ? 0.0 : std::max(S(t, where[n][k]), 1e-4);
    const std::size_t iters = in.iters == 0 ? 1 : std::min<std::uint64_t>(in.iters, 200);
    std::vector<double> model(bins);
    // Adds one note's partials in one frame to a row of bins. The part of a bell that falls
    // outside the row is dropped. The fit uses it to sum all notes, and the end uses it to draw
    // each note alone.
    auto spread = [&](std::size_t n, std::size_t t, std::vector<double>& into) {
        for (std::size_t k = 0; k < 12; ++k) {
            if (where[n][k] < 0 || !(A(n, t, k) > 0.0)) continue;
            for (int m = -4; m <= 4; ++m) {
                const long at = where[n][k] + m;
                if (at >= 0 && at < static_cast<long>(bins)) into[static_cast<std::size_t>(at)] += g[m + 4] * A(n, t, k);
            }
        }
    };
    for (std::size_t it = 0; it < iters; ++it) {
        for (std::size_t t = 0; t < frames; ++t) {
            // The model is built once per frame, before any activation of that frame changes, so
            // all notes and partials are updated against the same state. Rebuilding it between
            // updates would be a different fit.
            std::fill(model.begin(), model.end(), 0.0);
            for (std::size_t n = 0; n < notes; ++n) spread(n, t, model);
            for (std::size_t n = 0; n < notes; ++n) {
                for (std::size_t k = 0; k < 12; ++k) {
                    if (where[n][k] < 0 || !(A(n, t, k) > 0.0)) continue;
                    double num = 0.0, den = 0.0;
                    for (int m = -4; m <= 4; ++m) {
                        const long at = where[n][k] + m;
                        if (at < 0 || at >= static_cast<long>(bins)) continue;
                        num += g[m + 4] * S(t, at);
                        den += g[m + 4] * model[static_cast<std::size_t>(at)];
                    }
                    // The activation grows where the spectrogram exceeds the model around the
                    // partial and shrinks where it falls short. The 1e-9 keeps the division
                    // defined when the model is zero there.
                    A(n, t, k) *= num / (den + 1e-9);
                }
            }
        }
    }
    std::vector<double> power;
    for (std::size_t n = 0; n < notes; ++n) {
        for (std::size_t t = 0; t < frames; ++t) {
            std::vector<double> v(bins, 0.0);
            spread(n, t, v);
            // Squared values, ordered by note, then frame, then bin. The comparison with
            // fit_note_power relies on this order.
            for (double x : v) power.push_back(x * x);
        }
    }
    return power;
}

// Makes a repeatable spectrogram with bins of 10 Hz, so the partials of 110 Hz fall on bins 11,
// 22, 33 and so on. Noise below 0.01 lies under all bins.
PitchAnalysisInput analysis_input(std::size_t frames, std::size_t bins, std::vector<core::PitchAnalyzeNote> notes,
                                  std::uint64_t iters = 24) {
    PitchAnalysisInput in;
    in.request_id = 5;
    in.frames = frames;
    in.bins = bins;
    in.bin_hz = 10.0F;
    in.iters = iters;
    in.notes = std::move(notes);
    in.spectro.resize(frames * bins);
    std::uint32_t seed = 7;
    for (std::size_t t = 0; t < frames; ++t) {
        for (std::size_t b = 0; b < bins; ++b) {
            seed = seed * 1664525U + 1013904223U;
            float v = 0.01F * static_cast<float>(seed >> 8) / 16777216.0F;
            // Partials of 110 Hz and 220 Hz notes, the second fading in.
            if (b % 11 == 0) v += 1.0F / static_cast<float>(1 + b / 11);
            if (b % 22 == 0) v += 0.5F * static_cast<float>(t) / static_cast<float>(frames);
            in.spectro[t * bins + b] = v;
        }
    }
    return in;
}

TEST(PitchAnalysis, MatchesAFloat64Fit) {
    const PitchAnalysisInput in = analysis_input(40, 200, {{110.0F, 0.0F}, {220.0F, 0.0F}, {165.0F, 1e-4F}});
    const std::vector<float> got = fit_note_power(in);
    const std::vector<double> want = reference_power(in);
    ASSERT_EQ(got.size(), want.size());
    double top = 0.0;
    for (double v : want) top = std::max(top, v);
    for (std::size_t i = 0; i < want.size(); ++i) {
        // The tolerance is a thousandth of the expected value, but that value counts as at least a
        // millionth of the largest. Without this floor, values near zero would have to agree more
        // closely than float precision allows.
        ASSERT_NEAR(got[i], want[i], 1e-3 * std::max(std::abs(want[i]), 1e-6 * top)) << i;
    }
}

TEST(PitchAnalysis, IterationLimitsAndPartialBins) {
    const auto base = analysis_input(6, 120, {{110.0F, 0.0F}});
    auto with = [&](std::uint64_t iters) {
        PitchAnalysisInput in = base;
        in.iters = iters;
        return fit_note_power(in);
    };
    EXPECT_EQ(with(0), with(1));
    EXPECT_EQ(with(1000), with(200));
    // Without this check the two before it would also pass if the iteration count were ignored.
    EXPECT_NE(with(24), with(1));

    struct Case {
        core::PitchAnalyzeNote note;
        float bin_hz;
        std::uint64_t bins;
        std::vector<std::int64_t> present;  // the bins of the partials that exist
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{100.0F, 0.0F}, 10.0F, 15, {10}},                      // second partial beyond the last bin
        {{100.0F, 0.0F}, 10.0F, 121, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120}},
        {{100.0F, -0.5F}, 10.0F, 1000, {7}},  // negative beta: √(1 − 0.5) for k = 1, NaN beyond: absent
        {{nan, 0.0F}, 10.0F, 1000, {}},
        {{0.0F, 0.0F}, 10.0F, 1000, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> present;
        // Absent partials come back as negative bins, so only bins from 0 up are collected. Twelve
        // partials of 100 Hz need bin 120, which 121 bins just include.
        for (std::int64_t b : note_partial_bins(c.note, c.bin_hz, c.bins)) {
            if (b >= 0) present.push_back(b);
        }
        EXPECT_EQ(present, c.present) << c.note.f0_hz << " " << c.note.beta;
    }
}

TEST(PitchAnalysis, ZerosStayZeroAndOverflowIsNull) {
    PitchAnalysisInput in = analysis_input(4, 100, {{100.0F, 0.0F}});
    std::fill(in.spectro.begin(), in.spectro.end(), 0.0F);
    const std::vector<float> quiet = fit_note_power(in);
    for (float v : quiet) {
        ASSERT_LT(v, 1e-6F);  // the floor of 1e-4 fades towards 0
    }
    // An activation near 1e30 still fits in a float, but its square does not and becomes infinite.
    // JSON has no infinity, so the event writes null and stays parseable.
    std::fill(in.spectro.begin(), in.spectro.end(), 1e30F);
    in.iters = 1;
    const std::string text = pitch_analysis_event_text(in, fit_note_power(in));
    EXPECT_NE(text.find("null"), std::string::npos);
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["notes"], 1);
    EXPECT_EQ(parsed["power"].size(), 400U);

    // No notes is a valid request: the answer is a result with an empty power list, not a failure.
    PitchAnalysisInput none = analysis_input(3, 10, {});
    EXPECT_EQ(pitch_analysis_event_text(none, fit_note_power(none)),
              R"({"event":"PITCH_ANALYZE_RESULT","frames":3,"notes":0,"power":[],"request_id":5})");
}

TEST(PitchAnalysis, StartChecksSizesAndSlots) {
    test::JobsRig rig("analyze");
    // The slot count is shared by the tests in this process, and the refusals below expect it to
    // be exactly 0, so jobs of earlier tests must have finished first.
    ASSERT_TRUE(slots_all_free());
    struct Case {
        std::uint64_t frames, bins;
        std::size_t values;
        float bin_hz;
        std::size_t notes;
        const char* error;  // null: the job runs
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // With 2^33 frames and 2^33 bins the product is 2^66, which wraps to 0 in 64 bits and would
    // make ten values seem enough. 1024 notes of 32769 values are 1024 more than 2^25. The case
    // that runs stands last, so its slot cannot disturb the zero count checked after each refusal.
    const Case cases[] = {
        {0, 10, 0, 10.0F, 1, "spectrogram is shorter than frames × bins"},
        {10, 0, 0, 10.0F, 1, "spectrogram is shorter than frames × bins"},
        {10, 10, 99, 10.0F, 1, "spectrogram is shorter than frames × bins"},
        {1ULL << 33, 1ULL << 33, 10, 10.0F, 1, "spectrogram is shorter than frames × bins"},
        {10, 10, 100, 0.0F, 1, "bin_hz must be a positive number"},
        {10, 10, 100, nan, 1, "bin_hz must be a positive number"},
        {1, 1, 1, 10.0F, 1025, "more than 1024 notes"},
        {1, 32769, 32769, 10.0F, 1024, "the result would hold more than 2^25 values"},
        {10, 10, 100, 10.0F, 2, nullptr},
    };
    for (const Case& c : cases) {
        PitchAnalysisInput in;
        in.request_id = 4;
        in.frames = c.frames;
        in.bins = c.bins;
        in.spectro.assign(c.values, 1.0F);
        in.bin_hz = c.bin_hz;
        in.notes.assign(c.notes, core::PitchAnalyzeNote{100.0F, 0.0F});
        start_pitch_analysis(rig.app(), std::move(in));
        if (c.error == nullptr) {
            const auto result = rig.event("PITCH_ANALYZE_RESULT");
            ASSERT_TRUE(result);
            // Two notes of 10 frames by 10 bins give 200 values.
            EXPECT_EQ((*result)["power"].size(), 200U);
        } else {
            const auto failed = rig.event("PITCH_ANALYZE_FAILED");
            ASSERT_TRUE(failed) << c.error;
            EXPECT_EQ((*failed)["error"], c.error);
            EXPECT_EQ((*failed)["request_id"], 4);
            EXPECT_EQ(heavy_job_slots().load(), 0U) << c.error;
        }
    }
    EXPECT_TRUE(slots_all_free());
    for (std::uint32_t i = 0; i < kMaxHeavyJobs; ++i) ASSERT_TRUE(try_take_heavy_job_slot());
    PitchAnalysisInput fifth = analysis_input(2, 10, {{10.0F, 0.0F}});
    // Passed without std::move, because the same input is started again once a slot is free.
    start_pitch_analysis(rig.app(), fifth);
    const auto busy = rig.event("PITCH_ANALYZE_FAILED");
    ASSERT_TRUE(busy);
    EXPECT_EQ((*busy)["error"], "too many analysis/bake/separation jobs already running");
    release_heavy_job_slot();
    start_pitch_analysis(rig.app(), fifth);
    EXPECT_TRUE(rig.event("PITCH_ANALYZE_RESULT"));
    // One slot was released above and the finished job gives that one back itself, so one fewer
    // than kMaxHeavyJobs remain to be released.
    for (std::uint32_t i = 1; i < kMaxHeavyJobs; ++i) release_heavy_job_slot();
}

}  // namespace
}  // namespace kv::server
