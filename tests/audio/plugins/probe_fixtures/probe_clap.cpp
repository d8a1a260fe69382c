// CLAP files that misbehave while their module is opened, for the probe
// tests. One source, one file per KV_PROBE_CLAP value:
//   1 crash: the entry's init dies of SIGSEGV (default disposition, so no
//     handler of the process can catch it)
//   2 hang: the entry's init never returns
//   3 chatty: the entry's init writes text and a broken "KV-PROBE1 " line to
//     standard output, then succeeds
//   4 helper: the entry's init starts a process that keeps standard output
//     open for 30 s, then succeeds
//   5 odd: descriptors with an empty id, a non-ASCII name, no name
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "plugins/clap_abi.hpp"

using namespace kv::plugins::clapabi;

extern char** environ;

namespace {

const char* const kEffect[] = {"audio-effect", nullptr};
const char* const kInstrument[] = {"instrument", "synthesizer", nullptr};

#if KV_PROBE_CLAP == 5
const clap_plugin_descriptor kList[] = {
    {kHostClapVersion, "", "No Id", "Korvel tests", "", "", "", "1.0", "", kEffect},
    {kHostClapVersion, "kv.probe.odd", "Grüße Synth ✓", "Korvel tests", "", "", "", "2.1", "", kInstrument},
    {kHostClapVersion, "kv.probe.noname", nullptr, nullptr, "", "", "", nullptr, "", nullptr},
};
#else
const clap_plugin_descriptor kList[] = {
    {kHostClapVersion, "kv.probe.plain", "Probe Plain", "Korvel tests", "", "", "", "1.0", "", kEffect},
};
#endif

std::uint32_t f_count(const clap_plugin_factory*) { return sizeof(kList) / sizeof(kList[0]); }
const clap_plugin_descriptor* f_descriptor(const clap_plugin_factory*, std::uint32_t index) {
  return index < f_count(nullptr) ? &kList[index] : nullptr;
}
const clap_plugin* f_create(const clap_plugin_factory*, const clap_host*, const char*) { return nullptr; }
constexpr clap_plugin_factory kFactory{f_count, f_descriptor, f_create};

void say(std::string_view text) { (void)!::write(1, text.data(), text.size()); }

bool e_init(const char*) {
#if KV_PROBE_CLAP == 1
  ::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
#elif KV_PROBE_CLAP == 2
  for (;;) ::pause();
#elif KV_PROBE_CLAP == 3
  say("probe fixture: hello from init\r\n");
  say("KV-PROBE1 {\"event\":\"PLUGIN_INSPECTED\",\"ok\":\n");
  say("KV-PROBE1\n");
#elif KV_PROBE_CLAP == 4
  pid_t helper = 0;
  char sleep_arg[] = "sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_arg, seconds, nullptr};
  (void)::posix_spawn(&helper, "/bin/sleep", nullptr, nullptr, argv, environ);
#endif
  return true;
}
void e_deinit() {}
const void* e_factory(const char* id) {
  return std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr;
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const clap_plugin_entry clap_entry;
const clap_plugin_entry clap_entry{kHostClapVersion, e_init, e_deinit, e_factory};
}
