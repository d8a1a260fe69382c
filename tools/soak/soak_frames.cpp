/*
 * Builds the random traffic of a soak run: JSON text commands that are well formed, mutated or
 * very large, binary asset uploads, and short ordered bursts meant to collide. make_frame returns
 * one frame of the class asked for, while make_race returns a sequence whose order matters.
 * Commands are assembled as plain strings, so field values travel as finished JSON text and
 * whoever supplies a string value must quote it first. Random choices are drawn from the caller's
 * Rng, so adding, dropping or reordering a draw changes every later frame for a given seed.
 */
#include "soak_frames.hpp"

#include <array>
#include <bit>
#include <cstdio>

namespace kv::soak {

namespace {

// The included list is expanded with this macro, which keeps the tag of each entry and drops its
// name and group. The trailing comma makes each expansion one array element.
#define KV_ENGINE_ACTION_KIND(name, tag, group) tag,
constexpr std::string_view kAllTags[] = {
#include "server/wire/engine_action_kinds.inc"
};
#undef KV_ENGINE_ACTION_KIND

// A few ids each, shared by every client: ids get removed by one client
// while another still edits them, and a removed id is soon used again.
constexpr int kIds = 12;
constexpr int kHashes = 6;  // the asset table keeps every hash it saw for good

// Keys the engine's commands use; a mutated command takes some of them
// whether or not its tag declares them.
constexpr std::array<std::string_view, 40> kKeys = {
    "track_id", "clip_id", "value", "enabled", "name", "path", "request_id", "start_beats", "end_beats",
    "bit_depth", "sample_rate", "buffer_size", "device_id", "bpm", "position_beats", "key", "params", "kind",
    "midi_notes", "note", "velocity", "channel", "level", "pan", "gain", "id", "scene_id", "slot", "host_id",
    "muted", "solo", "length_beats", "asset_hash", "instance_id", "live", "index", "order", "data", "seconds",
    "send_id"};

// The size is spelled out, so it must match the list: with too few entries the rest would be empty
// views that pick could still draw.
constexpr std::array<std::string_view, 14> kFxKeys = {
    "reverb.on", "reverb.mix", "reverb.size", "comp.on",  "comp.threshold", "delay.on", "delay.time",
    "eq.on",     "gain.on",    "flanger.on",  "harm.on", "vibrato.on",     "guitar.on", "no.such.key"};

// Returns an index from 0 to n - 1. n must be at least 1, since 0 - 1 wraps to the largest size_t.
std::size_t pick(Rng& rng, std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
bool chance(Rng& rng, double p) { return std::bernoulli_distribution(p)(rng); }
double uniform(Rng& rng, double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }

// 17 significant digits let a double survive the trip through text, so 0.1 becomes
// 0.10000000000000001. Pass finite values only, because infinity and NaN would print as words that
// are not JSON.
std::string number(double v) {
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%.17g", v);
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string track_id(Rng& rng) { return "soak-t" + std::to_string(pick(rng, kIds)); }
std::string clip_id(Rng& rng) { return "soak-c" + std::to_string(pick(rng, kIds)); }
std::string asset_hash(Rng& rng) { return "soak-h" + std::to_string(pick(rng, kHashes)); }

// Returns raw text, not JSON; callers pass it through quoted, which escapes the backslashes of the
// Windows forms.
std::string path_like(Rng& rng, const Sandbox& box) {
    const std::string in = box.root + "/files";
    switch (pick(rng, 14)) {
        case 0: return in + "/out.wav";
        case 1: return in + "/no/such/folder/x.wav";
        case 2: return "../../../x.wav";  // the working folder is deeper than this
        case 3: return "";
        case 4: return in + "/";
        // One path component of 304 characters, beyond the 255 that common file systems allow.
        case 5: return in + "/" + std::string(300, 'a') + ".wav";
        case 6: return "C:\\Windows\\System32\\x.wav";
        case 7: return "\\\\server\\share\\x.wav";
        // A reserved device name on Windows, an ordinary file name elsewhere.
        case 8: return in + "/con";
        case 9: return in + "/x\\u0000y.wav";
        case 10: return "./\xff\xfe.wav";
        // Resolves back to x.wav in the files folder, so it tests path clean-up rather than escape
        // from the folder.
        case 11: return in + "/../files/./x.wav";
        case 12: return "~";
        default: return in + "/" + std::to_string(pick(rng, 1000)) + ".clap";
    }
}

// A string value: plain, long, huge, invalid UTF-8, escapes.
std::string hostile_string(Rng& rng, const Sandbox& box) {
    // Each branch yields a complete JSON string token with its quotes, ready to be used as a field
    // value.
    switch (pick(rng, 9)) {
        case 0: return quoted(track_id(rng));
        case 1: return quoted(clip_id(rng));
        case 2: return quoted(std::string(pick(rng, 4) == 0 ? 2'000'000 : 70'000, 'x'));
        case 3: return "\"\xff\xfe\xc0\x80\xed\xa0\x80\"";  // bytes no UTF-8 allows
        // Written out by hand because quoted would double the backslashes. It holds a valid
        // surrogate pair, then a lone high surrogate, a space and an escaped NUL.
        case 4: return "\"\\ud800\\udc00\\ud800 \\u0000\"";
        case 5: return quoted(path_like(rng, box));
        case 6: return "\"\"";
        case 7: return quoted("reverb");
        default: return quoted(std::string(kFxKeys[pick(rng, kFxKeys.size())]));
    }
}

// Wraps the number 1 in depth levels of one kind, arrays or objects: depth 2 gives [[1]] or
// {"a":{"a":1}}. The two loops must run equally often for the brackets to balance.
std::string nested(Rng& rng, std::size_t depth) {
    const bool arrays = chance(rng, 0.5);
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += arrays ? "[" : "{\"a\":";
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += arrays ? "]" : "}";
    return s;
}

// Any value, mostly hostile.
std::string hostile_value(Rng& rng, const Sandbox& box) {
    // Cases 0 to 18 are fixed kinds, so the default takes 3 draws of 22 and yields a string.
    switch (pick(rng, 22)) {
        // Not a JSON token, so a strict parser rejects the whole frame and not just this field.
        case 0: return "NaN";
        case 1: return "1e308";
        case 2: return "-1e308";
        // Past the largest double, about 1.8e308; the 1e308 above still fits a double but not a
        // float.
        case 3: return "1e309";
        case 4: return "9223372036854775808";   // 2^63
        case 5: return "-9223372036854775809";  // below i64
        case 6: return "18446744073709551616";  // 2^64
        case 7: return "-0";
        case 8: return "null";
        case 9: return chance(rng, 0.5) ? "true" : "false";
        case 10: return "[]";
        case 11: return "{}";
        case 12: return nested(rng, 100 + pick(rng, 200));
        case 13: return number(uniform(rng, -2.0, 2.0));
        case 14: return std::to_string(pick(rng, 200000));
        case 15: return "1e30";
        case 16: return "[1,\"a\",null,{\"b\":[]}]";
        case 17: return "-1";
        case 18: return "4294967296";
        default: return hostile_string(rng, box);
    }
}

// Quotes the keys but copies the values as they are, so {"a", "1"} becomes {"a":1}. Duplicate keys
// are kept in the order given, which mutated_command relies on.
std::string object(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string s = "{";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) s += ',';
        s += quoted(fields[i].first);
        s += ':';
        s += fields[i].second;
    }
    s += '}';
    return s;
}

// Note i starts at i * 0.01 beats and lasts 0.25, so about 25 notes sound at once. With the 20000
// notes of large_command the last one starts at 199.99, just inside its clip of 200 beats.
std::string notes(Rng& rng, std::size_t count) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ',';
        s += "{\"id\":\"n" + std::to_string(i) + "\",\"start_beats\":" + number(static_cast<double>(i) * 0.01) +
             ",\"length_beats\":0.25,\"note\":" + std::to_string(24 + pick(rng, 80)) +
             ",\"velocity\":" + std::to_string(1 + pick(rng, 127)) + ",\"channel\":0}";
    }
    s += ']';
    return s;
}

// Takes the fields by value because it puts the action in front of them; the tag is therefore the
// first member of the object.
std::string action(std::string_view tag, std::vector<std::pair<std::string, std::string>> fields) {
    fields.insert(fields.begin(), {"action", quoted(tag)});
    return object(fields);
}

// The valid commands of the races, with their real fields.
std::string valid_command(Rng& rng, const Sandbox& box) {
    // Well formed does not mean applicable: the ids are drawn without tracking what exists, so a
    // command may name a track or clip that was never added or is already gone.
    const std::string t = quoted(track_id(rng));
    switch (pick(rng, 20)) {
        case 0: return action("ADD_TRACK", {{"kind", quoted(chance(rng, 0.7) ? "audio" : "midi")}, {"name", t}, {"track_id", t}});
        case 1: return action("REMOVE_TRACK", {{"track_id", t}});
        // The params value is raw JSON, so it arrives as a nested object and not as a string.
        case 2: return action("SET_TRACK_FX", {{"track_id", t}, {"params", "{\"reverbOn\":true,\"reverbMix\":0.5}"}});
        case 3:
        case 4:
            return action("SET_TRACK_FX_PARAM", {{"track_id", t},
                                                 {"key", quoted(kFxKeys[pick(rng, kFxKeys.size())])},
                                                 {"value", number(uniform(rng, 0.0, 1.0))}});
        case 5: return action("SET_FADER", {{"track_id", t}, {"value", number(uniform(rng, 0.0, 1.5))}});
        case 6: return action("SET_MUTE", {{"track_id", t}, {"muted", chance(rng, 0.5) ? "true" : "false"}});
        case 7:
            // The hash comes from the same small pool as upload_frame, so a clip can refer to an
            // asset that has not been uploaded yet.
            return action("ADD_CLIP", {{"track_id", t},
                                       {"clip_id", quoted(clip_id(rng))},
                                       {"name", "\"c\""},
                                       {"kind", "\"audio\""},
                                       {"asset_hash", quoted(asset_hash(rng))},
                                       {"start_beats", number(static_cast<double>(pick(rng, 16)))},
                                       {"length_beats", "8.0"}});
        case 8: return action("REMOVE_CLIP", {{"clip_id", quoted(clip_id(rng))}});
        case 9: return action(chance(rng, 0.5) ? "PLAY" : "STOP", {});
        case 10: return action("SEEK", {{"position_beats", number(uniform(rng, 0.0, 64.0))}});
        case 11: return action("SET_BPM", {{"bpm", number(uniform(rng, 40.0, 240.0))}});
        case 12:
            // The loop end is at least 0.5 beats, which keeps the loop from being empty.
            return action("SET_LOOPING", {{"enabled", chance(rng, 0.5) ? "true" : "false"},
                                          {"loop_start_beats", "0.0"},
                                          {"loop_end_beats", number(uniform(rng, 0.5, 16.0))}});
        case 13:
            // Rare: a render running all the time would refuse the probe's.
            if (!chance(rng, 0.1)) return action("SET_FADER", {{"track_id", t}, {"value", "0.5"}});
            // Reached by about 1 valid command in 200 (1/20 times 0.1). These request ids run from
            // 100000 to 199999, apart from the 300000 range that make_race uses.
            return action("EXPORT_MIX", {{"path", quoted(path_like(rng, box))},
                                         {"start_beats", "0.0"},
                                         {"end_beats", number(uniform(rng, 0.5, 8.0))},
                                         {"bit_depth", chance(rng, 0.5) ? "32" : "16"},
                                         {"request_id", std::to_string(100000 + pick(rng, 100000))}});
        case 14: return action("SET_MASTER_FADER", {{"value", number(uniform(rng, 0.0, 1.2))}});
        case 15: return action("SET_NATIVE_OUTPUT", {{"enabled", chance(rng, 0.8) ? "true" : "false"}});
        case 16: return action("REQUEST_SNAPSHOT", {});
        case 17: return action("SET_PAN", {{"track_id", t}, {"value", number(uniform(rng, -1.0, 1.0))}});
        case 18: return action("SET_SOLO", {{"track_id", t}, {"solo", chance(rng, 0.2) ? "true" : "false"}});
        default: return action("SET_CLIP_GAIN", {{"clip_id", quoted(clip_id(rng))}, {"gain", number(uniform(rng, 0.0, 2.0))}});
    }
}

// A real tag with a random handful of keys, most values hostile; now and
// then a duplicate key, a missing action or a frame that is not JSON.
std::string mutated_command(Rng& rng, const Sandbox& box) {
    const auto& tags = soak_tags();
    const std::string_view tag = tags[pick(rng, tags.size())];
    std::vector<std::pair<std::string, std::string>> fields;
    // Zero to five fields, with keys drawn independently, so a key can repeat here too.
    const std::size_t n = pick(rng, 6);
    for (std::size_t i = 0; i < n; ++i) {
        std::string key(kKeys[pick(rng, kKeys.size())]);
        // The chance is drawn before the key is compared, so each field uses up that draw whatever
        // its key. A track_id gets an id from the shared pool 30% of the time, which lets some
        // mutated commands hit a real track.
        std::string value = chance(rng, 0.3) && key == "track_id" ? quoted(track_id(rng)) : hostile_value(rng, box);
        fields.emplace_back(std::move(key), std::move(value));
    }
    switch (pick(rng, 20)) {
        // The drawn fields are dropped here. The two actions differ unless the tag is PLAY itself,
        // so the outcome depends on which duplicate the parser keeps.
        case 0: return "{\"action\":" + quoted(tag) + "," + "\"action\":\"PLAY\"}";
        case 1: return object(fields);                           // no action at all
        // Keeps the first 7 to 26 characters. substr stops at the end of the text, so a command as
        // short as {"action":"PLAY"}, 17 characters, can come through whole.
        case 2: return action(tag, fields).substr(0, 7 + pick(rng, 20));  // cut short
        // Valid JSON whose root is an array instead of an object.
        case 3: return "[" + quoted(tag) + "]";
        default: return action(tag, std::move(fields));
    }
}

// A multi-megabyte text frame: a huge note list, or a huge impulse.
std::string large_command(Rng& rng) {
    const std::string t = quoted(track_id(rng));
    if (chance(rng, 0.6)) {
        return action("ADD_CLIP", {{"track_id", t},
                                   {"clip_id", quoted(clip_id(rng))},
                                   {"name", "\"notes\""},
                                   {"kind", "\"midi\""},
                                   {"start_beats", "0.0"},
                                   {"length_beats", "200.0"},
                                   {"midi_notes", notes(rng, 20000)}});
    }
    std::string ir = "[";
    // 200000 to 399999 samples at about six characters each, which makes roughly 1.2 to 2.4 MB of
    // text.
    const std::size_t n = 200000 + pick(rng, 200000);
    for (std::size_t i = 0; i < n; ++i) {
        if (i) ir += ',';
        ir += i % 97 == 0 ? "0.5" : "0.001";
    }
    ir += ']';
    return action("SET_GUITAR_IR", {{"track_id", t}, {"ir_pcm", ir}});
}

// A whole-asset upload of 1 to 8 MB under one of the few shared hashes.
std::string upload_frame(Rng& rng) {
    const std::string hash = asset_hash(rng);
    // 131072 times 1 to 8 frames. Each frame is two 4-byte floats, so the samples take 1 to 8 MiB.
    const std::uint32_t frames = static_cast<std::uint32_t>((1U << 17) * (1U + pick(rng, 8)));
    // The cast is needed because 0xB7 does not fit a signed char and braces forbid narrowing.
    std::string f{static_cast<char>(0xB7), 1, 2, 0};
    // Appends an unsigned integer low byte first, whatever the host's byte order. The argument's
    // type sets the width of the field, so the casts at the calls are part of the frame layout.
    const auto put = [&](auto v) {
        for (std::size_t i = 0; i < sizeof v; ++i) f.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(std::uint32_t{48000});
    // Written before the possible cut at the end, so a halved frame still announces its full
    // count. With 131072 frames and a 7-byte hash, 1048597 bytes shrink to 524298.
    put(frames);
    put(static_cast<std::uint16_t>(hash.size()));
    f += hash;
    f.reserve(f.size() + std::size_t{8} * frames);
    for (std::uint32_t k = 0; k < 2 * frames; ++k) {
        // A fixed pattern from -0.5 to just under 0.5; k = 1 gives 1919 / 2000 - 0.5 = 0.4595. The
        // product may wrap at 32 bits, which is well defined for unsigned values. Samples depend
        // on k alone, so uploads under one hash differ in length, not in pattern.
        put(std::bit_cast<std::uint32_t>(static_cast<float>(((k * 7919U) % 2000U) / 2000.0 - 0.5)));
    }
    // Now and then a frame that lies about its size.
    if (chance(rng, 0.1)) f.resize(f.size() / 2);
    return f;
}

}  // namespace

// The list is built on the first call, once even if several threads arrive together, and later
// calls return the same vector.
const std::vector<std::string_view>& soak_tags() {
    static const std::vector<std::string_view> tags = [] {
        std::vector<std::string_view> v;
        for (const std::string_view t : kAllTags) {
            // Left out so that mutated_command cannot draw it as a tag.
            if (t != "SHUTDOWN") v.push_back(t);
        }
        return v;
    }();
    return tags;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default:
                // Without the cast, bytes from 0x80 up would be negative where char is signed and
                // would be escaped as control characters.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;  // other bytes pass as they are, valid UTF-8 or not
                }
        }
    }
    out += '"';
    return out;
}

// The flag is true for JSON text and false for the binary upload. A class without its own case
// falls to the mutated commands.
Frame make_frame(Rng& rng, const Sandbox& box, FrameClass cls) {
    switch (cls) {
        case FrameClass::Valid: return {true, valid_command(rng, box)};
        case FrameClass::Large: return {true, large_command(rng)};
        case FrameClass::Upload: return {false, upload_frame(rng)};
        default: return {true, mutated_command(rng, box)};
    }
}

// The frames must be sent in the order returned, as later ones act on the state that earlier ones
// set up.
std::vector<Frame> make_race(Rng& rng, const Sandbox& box) {
    std::vector<Frame> out;
    const std::string t = quoted(track_id(rng));
    switch (pick(rng, 4)) {
        case 0:  // a track removed while its effect is edited
            out.push_back({true, action("ADD_TRACK", {{"kind", "\"audio\""}, {"name", t}, {"track_id", t}})});
            out.push_back({true, action("SET_TRACK_FX", {{"track_id", t}, {"params", "{\"reverbOn\":true}"}})});
            for (int i = 0; i < 20; ++i) {
                out.push_back({true, action("SET_TRACK_FX_PARAM", {{"track_id", t},
                                                                    {"key", "\"reverb.mix\""},
                                                                    {"value", number(uniform(rng, 0.0, 1.0))}})});
                // Follows the eleventh edit, so nine more edits are aimed at a track that was just
                // removed.
                if (i == 10) out.push_back({true, action("REMOVE_TRACK", {{"track_id", t}})});
            }
            break;
        case 1:  // rate and buffer changes during an export
            // Three times in four this race is a single buffer change, which keeps exports rare.
            // Sizes are 64 shifted by 0 to 5, so 64 to 2048.
            if (!chance(rng, 0.25)) {
                out.push_back({true, action("SET_BUFFER_SIZE", {{"buffer_size", std::to_string(64U << pick(rng, 6))}})});
                break;
            }
            out.push_back({true, action("EXPORT_MIX", {{"path", quoted(box.root + "/files/race.wav")},
                                                       {"start_beats", "0.0"},
                                                       {"end_beats", "4.0"},
                                                       {"bit_depth", "32"},
                                                       {"request_id", std::to_string(300000 + pick(rng, 1000))}})});
            out.push_back({true, action("SET_SAMPLE_RATE", {{"sample_rate", chance(rng, 0.5) ? "44100" : "48000"}})});
            out.push_back({true, action("SET_BUFFER_SIZE", {{"buffer_size", std::to_string(64U << pick(rng, 6))}})});
            if (chance(rng, 0.3)) out.push_back({true, action("SET_AUDIO_DEVICE", {{"device_id", "\"\""}})});
            break;
        case 2:  // a transport storm
            for (int i = 0; i < 60; ++i) {
                static constexpr std::string_view kTransport[] = {"PLAY", "STOP", "PAUSE", "SEEK", "RECORD"};
                // RECORD must stay last in the table: index 4 is within reach only on the 5% draw,
                // and then one time in five, so about 1 command in 100 is a RECORD.
                const std::string_view tag = kTransport[pick(rng, 4 + (chance(rng, 0.05) ? 1 : 0))];
                if (tag == "SEEK") {
                    // The range starts below zero on purpose to include positions before the
                    // beginning.
                    out.push_back({true, action(tag, {{"position_beats", number(uniform(rng, -4.0, 400.0))}})});
                } else {
                    out.push_back({true, action(tag, {})});
                }
            }
            // Ends the burst with a stop, whatever command the random part finished on.
            out.push_back({true, action("STOP", {})});
            break;
        default:  // many tracks with a reverb each, then the rate and block size at their extremes
            for (int i = 0; i < 8; ++i) {
                // Eight draws from twelve ids can repeat, so the same track may be added twice and
                // the burst may name fewer than eight tracks.
                const std::string id = quoted(track_id(rng));
                out.push_back({true, action("ADD_TRACK", {{"kind", "\"audio\""}, {"name", id}, {"track_id", id}})});
                out.push_back({true, action("SET_TRACK_FX", {{"track_id", id}, {"params", "{\"reverbOn\":true}"}})});
            }
            // Rate and buffer size are drawn separately, giving four combinations. PLAY comes
            // after both, so playback is requested with the new settings already asked for.
            out.push_back({true, action("SET_SAMPLE_RATE", {{"sample_rate", chance(rng, 0.5) ? "192000" : "48000"}})});
            out.push_back({true, action("SET_BUFFER_SIZE", {{"buffer_size", chance(rng, 0.5) ? "4096" : "256"}})});
            out.push_back({true, action("PLAY", {})});
            break;
    }
    return out;
}

}  // namespace kv::soak
