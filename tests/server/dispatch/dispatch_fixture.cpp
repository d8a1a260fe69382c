/*
 * Runs frames through a test app and hands back what came of them: event texts, engine commands
 * and the dirty bits. Reading drains: texts(), commands() and take_dirty() each remove what they
 * return, so a second call gives only what came since. events() parses what texts() took, so both
 * empty the same receiver.
 */
#include "dispatch_fixture.hpp"

namespace kv::server::test_support {

// rx subscribes through t, so t has to stay declared before rx in the class.
DispatchTest::DispatchTest() : t(test::make_test_app()), rx(t->app().event_tx.subscribe()) {}

DispatchTest::~DispatchTest() = default;

void DispatchTest::send(std::string_view frame, const ClientId& client) { handle_action_text(frame, client, app()); }

std::vector<std::string> DispatchTest::texts() {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) out.push_back(**e);
    return out;
}

std::vector<nlohmann::json> DispatchTest::events() {
    std::vector<nlohmann::json> out;
    for (auto& s : texts()) out.push_back(nlohmann::json::parse(s));
    return out;
}

std::vector<audio::AudioCommand> DispatchTest::commands() {
    std::vector<audio::AudioCommand> out;
    while (auto c = t->command_rx.priority.try_recv()) out.push_back(std::move(*c));
    while (auto c = t->next_general()) out.push_back(std::move(*c));
    return out;
}

std::uint8_t DispatchTest::take_dirty() { return app().schedule_dirty->exchange(0); }

core::Track& DispatchTest::add_track(std::string id, std::string name, std::string kind) {
    core::Track tr;
    tr.id = std::move(id);
    tr.name = std::move(name);
    tr.kind = std::move(kind);
    tr.color = "#4f8ef7";
    tr.fader = 1.0;
    // Taken before push_back, so the first track gets index 0 and the second 1.
    tr.index = state().tracks.size();
    state().tracks.push_back(std::move(tr));
    return state().tracks.back();
}

core::Clip& DispatchTest::add_clip(std::string id, std::string track_id, double start, double length) {
    core::Clip c;
    c.id = std::move(id);
    c.track_id = std::move(track_id);
    c.start_beats = start;
    c.length_beats = length;
    c.name = "Clip";
    c.kind = "midi";
    c.gain = 1.0;
    c.source = "desktop";
    state().clips.push_back(std::move(c));
    return state().clips.back();
}

}  // namespace kv::server::test_support
