// The one number formatter of the engine: event JSON, log lines and error
// messages all print floats the same way.
//
// Shortest round-trip digits; plain notation with a ".0" for whole values
// when the decimal point falls within 16 digits (48000.0, 0.00001), otherwise
// scientific without "+" or leading zeros (1e16, 1e-6, 1.5e-7).
#pragma once

#include <string>

namespace kv::core {

void append_number(std::string& out, double v);
void append_number(std::string& out, float v);

[[nodiscard]] std::string format_number(double v);
[[nodiscard]] std::string format_number(float v);

}  // namespace kv::core
