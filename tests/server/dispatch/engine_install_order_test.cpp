// Notes behind an engine install: until the audio thread has applied every
// synth-engine and orchestra install, each note goes on the general channel,
// right behind the install it needs (the audio thread drains the priority
// channel first, so a note there would be applied ahead of its engine).
#include <string>
#include <variant>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/install_mailbox.hpp"
#include "dispatch_fixture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using EngineInstallOrder = DispatchTest;
using C = audio::AudioCommand;

std::vector<std::size_t> kinds(audio::AudioCommandReceiver& rx) {
    std::vector<std::size_t> out;
    while (auto c = rx.try_recv()) out.push_back(c->payload.index());
    return out;
}

template <class V>
std::size_t kind() {
    return C::Payload(V{}).index();
}

TEST_F(EngineInstallOrder, NotesFollowAnUnappliedInstallOnTheGeneralChannel) {
    add_track("h", "H", "instrument");
    struct Case {
        const char* doc;
        std::size_t install;
        std::vector<const char*> notes;
        std::vector<std::size_t> note_kinds;
    };
    const Case cases[] = {
        {R"({"action":"SET_HYPER_DOC","track_id":"h","params":[]})",
         kind<C::InstallHyperEngine>(),
         {R"({"action":"HYPER_NOTE_ON","track_id":"h","channel":0,"note":69,"velocity":100})",
          R"({"action":"MIDI_NOTE_ON","track_id":"h","channel":0,"note":70,"velocity":100})",
          R"({"action":"HYPER_NOTE_OFF","track_id":"h","channel":0,"note":69})"},
         {kind<C::HyperNoteOn>(), kind<C::LiveNoteOn>(), kind<C::HyperNoteOff>()}},
        {R"({"action":"SET_HYPER_DOC","track_id":"h"})",  // removal
         kind<C::InstallHyperEngine>(),
         {R"({"action":"HYPER_NOTE_ON","channel":0,"note":69,"velocity":100})"},
         {kind<C::HyperNoteOn>()}},
        {R"({"action":"SET_ORCH_DOC","track_id":"h","sections":1,"voices":2})",
         kind<C::InstallOrchestra>(),
         {R"({"action":"ORCH_NOTE_ON","track_id":"h","section":0,"note":60,"velocity":90})",
          R"({"action":"MIDI_NOTE_OFF","track_id":"h","channel":0,"note":60})",
          R"({"action":"ORCH_NOTE_OFF","track_id":"h","section":0,"note":60})"},
         {kind<C::OrchNoteOn>(), kind<C::LiveNoteOff>(), kind<C::OrchNoteOff>()}},
    };
    for (const Case& c : cases) {
        send(c.doc);
        for (const char* n : c.notes) send(n);
        EXPECT_TRUE(kinds(t->command_rx.priority).empty()) << c.doc;
        std::vector<std::size_t> expected{c.install};
        expected.insert(expected.end(), c.note_kinds.begin(), c.note_kinds.end());
        EXPECT_EQ(kinds(t->command_rx.general), expected) << c.doc;

        // Once the audio thread has applied the install, notes are fast again.
        app().commands->installs->engine_install_applied_rt();
        for (const char* n : c.notes) send(n);
        EXPECT_EQ(kinds(t->command_rx.priority), c.note_kinds) << c.doc;
        EXPECT_TRUE(kinds(t->command_rx.general).empty()) << c.doc;
    }
}

// An install the general channel refused is not waited for.
TEST_F(EngineInstallOrder, ARefusedInstallIsNotWaitedFor) {
    for (std::size_t i = 0; i < audio::kGeneralChannelCapacity; ++i) {
        ASSERT_TRUE(audio::try_send_general(*app().commands, C::SetBpm{}));
    }
    send(R"({"action":"SET_HYPER_DOC","track_id":"h","params":[]})");
    EXPECT_FALSE(app().commands->installs->engine_install_pending());
    send(R"({"action":"HYPER_NOTE_ON","track_id":"h","channel":0,"note":69,"velocity":100})");
    EXPECT_EQ(kinds(t->command_rx.priority), std::vector<std::size_t>{kind<C::HyperNoteOn>()});
}

}  // namespace
}  // namespace kv::server
