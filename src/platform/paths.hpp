// Where the engine keeps its own files and where it may put scratch files.
// The data folder holds state that must survive a reboot (quarantine list,
// catalogue, crash markers), so it never falls back to the temp folder.
#pragma once

#include <filesystem>

namespace kv::platform {

// LOCALAPPDATA when set, else $XDG_DATA_HOME, else ~/.local/share, then
// "Korvel". The folder is created when missing (best effort: a creation
// failure surfaces when a file inside it is written). Any thread; may touch
// the file system, so never on the audio thread.
std::filesystem::path data_dir();

// TMPDIR when set and non-empty, else /tmp. Any thread; no I/O.
std::filesystem::path temp_dir();

// Absolute path of the running executable (/proc/self/exe); empty when it
// cannot be read. Any thread.
std::filesystem::path executable_path();

}  // namespace kv::platform
