// Precompiled header of the engine libraries (each library builds its own,
// with its own flags): the standard and third-party headers most of their
// units include, parsed once per library instead of once per unit.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

// nlohmann::json's own code is compiled once, not in every unit that uses it
// (the server's command and job units nearly all do).
#include "json_instances.hpp"

// Only where spdlog is set up to use the system fmt (its users define this
// through the spdlog target); elsewhere spdlog would bring its own fmt.
#if defined(SPDLOG_FMT_EXTERNAL)
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#endif
