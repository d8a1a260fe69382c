// A stand-in for the outside microtuning master library: it has the six
// entry points the engine calls and appends each call to the file named by
// KV_TEST_MTS_LOG. It reports inter-process communication and two clients.
#include <cstdio>
#include <cstdlib>

namespace {

void record(const char* text) {
  const char* file = std::getenv("KV_TEST_MTS_LOG");
  if (file == nullptr) return;
  if (std::FILE* f = std::fopen(file, "a")) {
    std::fputs(text, f);
    std::fputc('\n', f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void MTS_RegisterMaster() { record("register"); }
__attribute__((visibility("default"))) void MTS_DeregisterMaster() { record("deregister"); }
__attribute__((visibility("default"))) bool MTS_HasIPC() { return true; }
__attribute__((visibility("default"))) int MTS_GetNumClients() { return 2; }
__attribute__((visibility("default"))) void MTS_SetNoteTunings(const double* hz) {
  char line[128];
  std::snprintf(line, sizeof line, "tunings 0=%.6f 60=%.6f 69=%.6f 127=%.6f", hz[0], hz[60], hz[69], hz[127]);
  record(line);
}
__attribute__((visibility("default"))) void MTS_SetScaleName(const char* name) {
  char line[256];
  std::snprintf(line, sizeof line, "scale %s", name);
  record(line);
}
}
