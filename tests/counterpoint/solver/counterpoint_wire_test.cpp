/*
 * Covers the binary request and reply of the counterpoint solver, both carried as base64 text.
 * Requests come from RequestBuilder, are damaged or changed in one respect, and are then decoded
 * to see which refusal or which field values result. The reply tests solve a small request, decode
 * the answer and read its fields at fixed byte offsets, so a change of layout has to be matched
 * here.
 */
#include "counterpoint/solver/counterpoint_wire.hpp"

#include <gtest/gtest.h>

#include "core/util/base64.hpp"
#include "counterpoint/solver/search.hpp"
#include "request_builder.hpp"

namespace kv::counterpoint {
namespace {

using test::RequestBuilder;

// The valid starting point for the other tests: V and P are both 2, so index 2 is the first one
// out of range. It encodes to 32 header bytes, 2 x 12 for the voices and 2 x 32 for the positions,
// 120 in all.
RequestBuilder two_voices_two_positions() {
    RequestBuilder b;
    b.voices = {test::RawVoice{}, test::RawVoice{0, 36, 60, 43, 55}};
    b.positions = {test::RawPosition{1.0F, test::pcs({0, 4, 7})}, test::RawPosition{0.5F, test::pcs({5, 9, 0})}};
    return b;
}

TEST(CounterpointWire, RefusalsAndAcceptances) {
    struct Case {
        const char* name;
        std::function<void(RequestBuilder&)> change;
        int cut_bytes;   // bytes removed from the end
        int extra_bytes;
        std::optional<RequestRefusal> expected;
    };
    // V 9 and P 513 change only the header count and leave the body short as well, so expecting
    // CountOutOfRange fixes that counts are judged before length. A record naming a missing voice
    // is refused, but one naming a missing position is accepted. The width is hi minus lo: 127 - 0
    // passes and 127 - (-1) = 128 does not. The full span is 65535, which a 16-bit subtraction
    // would wrap to -1 and let through, while lo above hi is a legal negative width.
    const std::vector<Case> cases = {
        {"valid", [](RequestBuilder&) {}, 0, 0, std::nullopt},
        {"one byte short", [](RequestBuilder&) {}, 1, 0, RequestRefusal::ShortData},
        {"trailing bytes", [](RequestBuilder&) {}, 0, 5, std::nullopt},
        {"V 0", [](RequestBuilder& b) { b.voice_count = 0; }, 0, 0, RequestRefusal::CountOutOfRange},
        {"V 9", [](RequestBuilder& b) { b.voice_count = 9; }, 0, 0, RequestRefusal::CountOutOfRange},
        {"P 513", [](RequestBuilder& b) { b.position_count = 513; }, 0, 0, RequestRefusal::CountOutOfRange},
        {"version 2", [](RequestBuilder& b) { b.version = 2; }, 0, 0, RequestRefusal::BadMagicOrVersion},
        {"magic RPSC", [](RequestBuilder& b) { b.magic[2] = 'S'; }, 0, 0, RequestRefusal::BadMagicOrVersion},
        {"fixed note voice V", [](RequestBuilder& b) { b.fixed.push_back({2, 0, 0, 60}); }, 0, 0,
         RequestRefusal::MissingVoice},
        {"pin voice V", [](RequestBuilder& b) { b.pins.push_back({2, 1, 0, 60}); }, 0, 0,
         RequestRefusal::MissingVoice},
        {"fixed note position P", [](RequestBuilder& b) { b.fixed.push_back({1, 0, 2, 60}); }, 0, 0, std::nullopt},
        {"range width 127", [](RequestBuilder& b) { b.voices[0].lo = 0, b.voices[0].hi = 127; }, 0, 0,
         std::nullopt},
        {"range width 128", [](RequestBuilder& b) { b.voices[0].lo = -1, b.voices[0].hi = 127; }, 0, 0,
         RequestRefusal::RangeTooWide},
        {"full span", [](RequestBuilder& b) { b.voices[1].lo = -32768, b.voices[1].hi = 32767; }, 0, 0,
         RequestRefusal::RangeTooWide},
        {"lo above hi", [](RequestBuilder& b) { b.voices[0].lo = 70, b.voices[0].hi = 60; }, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RequestBuilder b = two_voices_two_positions();
        c.change(b);
        auto bytes = b.bytes();
        bytes.resize(bytes.size() - static_cast<std::size_t>(c.cut_bytes));
        bytes.insert(bytes.end(), static_cast<std::size_t>(c.extra_bytes), 0xAB);
        const auto r = decode_counterpoint_request(encode_base64(bytes));
        if (c.expected) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.expected);
        } else {
            EXPECT_TRUE(r.has_value());
        }
    }
}

TEST(CounterpointWire, ShortHeaderAndBadBase64AreRefused) {
    RequestBuilder b = two_voices_two_positions();
    b.pins.push_back({0, 1, 0, 60});  // 128 bytes: the text ends in "=="
    const std::string good = b.text();
    // One byte less than the 32-byte header.
    EXPECT_EQ(decode_counterpoint_request(encode_base64(std::vector<std::uint8_t>(31, 0))).error(),
              RequestRefusal::ShortData);
    EXPECT_EQ(decode_counterpoint_request(good + "\n").error(), RequestRefusal::BadBase64);
    std::string line_break = good;
    // Offset 8 falls between two groups of four characters, so the line break is the only thing
    // wrong with the text.
    line_break.insert(8, "\n");
    EXPECT_EQ(decode_counterpoint_request(line_break).error(), RequestRefusal::BadBase64);
    // With the pin the request has 32 + 24 + 64 + 8 = 128 bytes, which does not divide by three,
    // so the text is padded. Without padding the next case would remove nothing.
    ASSERT_EQ(good.back(), '=');
    std::string unpadded = good;
    while (unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(decode_counterpoint_request(unpadded).error(), RequestRefusal::BadBase64);
}

TEST(CounterpointWire, FieldsAreReadAndClamped) {
    RequestBuilder b = two_voices_two_positions();
    b.style = 7;
    b.effort = 1234;
    b.options = 0xFF;
    b.voices[0].role = 9;
    b.positions[1] = test::RawPosition{0.25F, 0x0F0F, 0x00F0, 0x0300, 0x0C00, 9, 200, 26, 14};
    b.pins.push_back({1, 0, 1, 0});
    b.fixed.push_back({0, 0, 0, -5});
    const CounterpointRequest r = b.request();
    // Codes above their range are clamped: style 7 becomes 3, and further down function 9 becomes
    // 3 and cadence 200 becomes 4. The role is kept as sent.
    EXPECT_EQ(r.style, 3);
    EXPECT_EQ(r.search_effort, 1234U);
    EXPECT_TRUE(r.greedy_only);
    EXPECT_EQ(r.voices[0].role, 9);
    EXPECT_EQ(r.voices[1].range_low, 36);
    EXPECT_EQ(r.voices[1].comfort_high, 55);
    const PositionSpec& p = r.positions[1];
    EXPECT_EQ(p.metric_weight, 0.25F);
    EXPECT_EQ(p.chord_tones, 0x0F0F);
    EXPECT_EQ(p.stable_tones, 0x00F0);
    EXPECT_EQ(p.weak_beat_tones, 0x0300);
    EXPECT_EQ(p.free_tones, 0x0C00);
    EXPECT_EQ(p.function_code, 3);
    EXPECT_EQ(p.cadence_code, 4);
    // Pitch classes wrap by twelve instead of being clamped: 26 and 14 both become 2. The
    // builder's default bass of 255 does not wrap but means that no bass is given.
    EXPECT_EQ(p.root_pc, 2);
    EXPECT_EQ(p.bass_pc, 2);
    EXPECT_EQ(r.positions[0].bass_pc, kNoBassPc);
    ASSERT_EQ(r.pins.size(), 1U);
    // The pin was sent with flag 0, which asks for silence, so its pitch field carries no meaning.
    EXPECT_FALSE(r.pins[0].has_pitch);
    EXPECT_EQ(r.fixed_notes[0].pitch, -5);
}

TEST(CounterpointWire, NodeBudget) {
    // The budget is three nodes per unit of effort with a floor of 2000: 666 x 3 = 1998 is raised
    // to 2000, while 667 x 3 = 2001 stands.
    EXPECT_EQ(node_budget(0), 2000U);
    EXPECT_EQ(node_budget(666), 2000U);
    EXPECT_EQ(node_budget(667), 2001U);
    EXPECT_EQ(node_budget(100000), 300000U);
    // Larger efforts count as the cap, the saturating product included.
    EXPECT_EQ(node_budget(1398101), 4194303U);
    EXPECT_EQ(node_budget(1398102), kMaxNodeBudget);
    EXPECT_EQ(node_budget(2000000000), kMaxNodeBudget);
    EXPECT_EQ(node_budget(4294967295U), kMaxNodeBudget);
}

TEST(CounterpointWire, Base64RoundTrip) {
    std::vector<std::uint8_t> bytes;
    // The lengths 0 to 7 cover the empty input and every remainder modulo three, and so every
    // amount of padding.
    for (int n = 0; n < 8; ++n) {
        const std::string text = encode_base64(bytes);
        EXPECT_EQ(text.size() % 4, 0U);
        const auto back = core::decode_base64_strict(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes);
        bytes.push_back(static_cast<std::uint8_t>(0xF1 * (n + 1)));
    }
    // A known text is compared as well, since an encoder and decoder that share the same mistake
    // would still round-trip.
    EXPECT_EQ(encode_base64(std::vector<std::uint8_t>{'M', 'a'}), "TWE=");
}

std::vector<std::uint8_t> reply_of(const std::string& request_text) {
    const auto reply = solve_counterpoint(request_text);
    EXPECT_TRUE(reply.has_value());
    return *core::decode_base64_strict(*reply);
}

// The low byte comes first, matching the order in which the builder writes requests.
std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// The high half is widened before the shift; as a promoted int, a half of 0x8000 or more would not
// fit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return u16_at(b, at) | (std::uint32_t{u16_at(b, at + 2)} << 16);
}

TEST(CounterpointWire, EmptyPlanReplyIsHeaderOnly) {
    RequestBuilder b = two_voices_two_positions();
    b.positions.clear();
    const auto bytes = reply_of(b.text());
    ASSERT_EQ(bytes.size(), 32U);
    // Requests start with RPQC and replies with RPSC, so a reply sent back as a request is refused
    // by its magic.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RPSC");
    EXPECT_EQ(u16_at(bytes, 4), 1);
    EXPECT_EQ(u16_at(bytes, 6), 3);
    for (std::size_t at = 8; at < 32; at += 4) EXPECT_EQ(u32_at(bytes, at), 0U) << at;
}

TEST(CounterpointWire, ReplyLayoutWithSilentPin) {
    RequestBuilder b = two_voices_two_positions();
    b.pins.push_back({1, 0, 1, 0});   // voice 1 silent at position 1
    b.fixed.push_back({0, 0, 0, 64});  // voice 0 keeps 64 at position 0
    const auto bytes = reply_of(b.text());
    const std::uint32_t violations = u32_at(bytes, 12);
    // The header takes 32 bytes, each of the 2 x 2 notes 8, and each violation 16. The violation
    // count is read from the reply so that the test does not depend on how many the solver
    // reports.
    ASSERT_EQ(bytes.size(), 32U + 8U * 4 + 16U * violations);
    EXPECT_EQ(u32_at(bytes, 8), 4U);
    // Notes: position 0 voices 0, 1, then position 1.
    const auto note = [&](std::size_t i) { return bytes.begin() + static_cast<std::ptrdiff_t>(32 + 8 * i); };
    EXPECT_EQ(note(0)[0], 0);
    EXPECT_EQ(note(0)[1], 1);
    EXPECT_EQ(u16_at(bytes, 32 + 2), 0);
    EXPECT_EQ(u16_at(bytes, 32 + 4), 64);
    // The fourth note starts at 32 + 3 x 8 = 56. A note holds the voice, a flag that is 0 for
    // silence, then the position and the pitch. A silent note is still written, with pitch 0, so
    // the note count stays voices times positions.
    EXPECT_EQ(note(3)[0], 1);
    EXPECT_EQ(note(3)[1], 0);
    EXPECT_EQ(u16_at(bytes, 32 + 24 + 2), 1);
    EXPECT_EQ(u16_at(bytes, 32 + 24 + 4), 0);
    EXPECT_EQ(u16_at(bytes, 32 + 24 + 6), 0);
    EXPECT_EQ(u32_at(bytes, 28), 0U);
}

}  // namespace
}  // namespace kv::counterpoint
