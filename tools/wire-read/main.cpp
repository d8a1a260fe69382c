// kv-wire-read: reads command frames as the engine reads /ws text frames and
// prints, for each, the record it becomes or the exact read error.
//
//   kv-wire-read [FILE...]      one frame per line (standard input without FILE)
//
// Output, one line per frame: "ok <record as JSON>" or "error <message>".
// Exit status 0 when every frame was read, 1 when one failed, 2 on a usage
// or file error.
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include "core/util/json_writer.hpp"
#include "server/wire/engine_action.hpp"
#include "server/wire/show_action.hpp"

namespace {

bool read_stream(std::istream& in) {
    bool all_ok = true;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        auto action = kv::server::parse_engine_action(line);
        if (action) {
            std::cout << "ok " << kv::core::write_json(kv::server::show_engine_action(*action)) << '\n';
        } else {
            all_ok = false;
            std::cout << "error " << action.error().message << '\n';
        }
    }
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool all_ok = true;
    if (argc < 2) {
        all_ok = read_stream(std::cin);
    } else {
        for (int i = 1; i < argc; ++i) {
            const std::string_view arg = argv[i];
            if (arg == "-h" || arg == "--help") {
                std::cout << "usage: kv-wire-read [FILE...]\n"
                             "Reads command frames, one per line, and prints \"ok <record>\" or \"error <message>\".\n";
                return 0;
            }
            std::ifstream file{std::string(arg)};
            if (!file) {
                std::cerr << "kv-wire-read: cannot open " << arg << '\n';
                return 2;
            }
            all_ok = read_stream(file) && all_ok;
        }
    }
    return all_ok ? 0 : 1;
}
