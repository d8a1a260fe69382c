/*
 * Turns a float or double into the shortest text that reads back as the same value. The public
 * overloads share one template, which writes NaN, infinities and zero itself. For other values it
 * splits the scientific form into bare digits and an exponent, and the layout step places the
 * point.
 */
#include "core/util/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace kv::core {
namespace {

// Lays out shortest digits `digits` (no sign, no point) whose value is
// 0.digits × 10^point, in the engine's notation.
void layout(std::string& out, std::string_view digits, int point) {
    const int n = static_cast<int>(digits.size());
    // Whole values are padded with zeros: digits "48" with point 5 give 48000.0.
    if (n <= point && point <= 16) {
        out.append(digits);
        out.append(static_cast<size_t>(point - n), '0');
        out.append(".0");
    } else if (0 < point && point <= 16) {
        out.append(digits.substr(0, static_cast<size_t>(point)));
        out.push_back('.');
        out.append(digits.substr(static_cast<size_t>(point)));
    } else if (-5 < point && point <= 0) {
        // Digits "1" with point -4 give 0.00001; point -5 falls through to 1e-6.
        out.append("0.");
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits);
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits.substr(1));
        }
        out.push_back('e');
        char buf[8];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, point - 1);
        (void)ec;
        out.append(buf, end);
    }
}

template <class F>
void append_float(std::string& out, F v) {
    if (std::isnan(v)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(v)) {
        out.append(v < 0 ? "-inf" : "inf");
        return;
    }
    // The sign goes out before the zero test, so negative zero prints as -0.0.
    if (std::signbit(v)) out.push_back('-');
    v = std::fabs(v);
    if (v == F{0}) {
        out.append("0.0");
        return;
    }
    // Scientific shortest form: d[.ddd]e±XX
    char buf[64];
    // Runs on F itself: widening a float to double first would print 0.1f as 0.10000000149011612.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    const size_t e = sci.find('e');
    std::string digits;
    digits.reserve(24);
    for (size_t i = 0; i < e; ++i) {
        if (sci[i] != '.') digits.push_back(sci[i]);
    }
    int exp10 = 0;
    // from_chars rejects a leading '+', so it is skipped. The result then grows by one because
    // d.ddd × 10^e equals 0.dddd × 10^(e+1).
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // from_chars accepts the leading '-' itself.
    layout(out, digits, exp10 + 1);
}

}  // namespace

void append_number(std::string& out, double v) { append_float(out, v); }
void append_number(std::string& out, float v) { append_float(out, v); }

std::string format_number(double v) {
    std::string s;
    append_number(s, v);
    return s;
}

std::string format_number(float v) {
    std::string s;
    append_number(s, v);
    return s;
}

}  // namespace kv::core
