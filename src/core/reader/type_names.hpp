// Names of plain record types and of their data members, known at compile
// time, so that a schema line need not repeat a member's name as its key or a
// record's name as its expectation text. Read from the compiler's signature
// of a function template (GCC and Clang spell it "[with auto M = &ns::Rec::x;
// …]" and "[M = &ns::Rec::x]"); the self-checks below stop the build if a
// compiler spells it otherwise. Meant for plain, non-template records.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv::core {
namespace detail {

// The last name of a qualified one ("a::b::Rec" gives "Rec"), skipping any
// "::" inside template arguments.
consteval std::string_view last_name(std::string_view qualified) {
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < qualified.size(); ++i) {
        const char c = qualified[i];
        if (c == '<' || c == '(') ++depth;
        if (c == '>' || c == ')') --depth;
        if (depth == 0 && c == ':' && i + 1 < qualified.size() && qualified[i + 1] == ':') start = i + 2;
    }
    return qualified.substr(start);
}

// The template argument `param` names in a signature: from "param = " to the
// next ';' or the closing ']'.
consteval std::string_view template_argument(std::string_view signature, std::string_view param) {
    const std::size_t at = signature.find(param);
    if (at == std::string_view::npos) return {};
    const std::size_t begin = at + param.size();
    std::size_t end = begin;
    int depth = 0;
    while (end < signature.size()) {
        const char c = signature[end];
        if (c == '<' || c == '(' || c == '[') ++depth;
        if (c == '>' || c == ')') --depth;
        if (c == ']') {
            if (depth == 0) break;
            --depth;
        }
        if (c == ';' && depth == 0) break;
        ++end;
    }
    return signature.substr(begin, end - begin);
}

template <auto Member>
consteval std::string_view member_signature() {
    return __PRETTY_FUNCTION__;
}
template <class T>
consteval std::string_view type_signature() {
    return __PRETTY_FUNCTION__;
}

}  // namespace detail

// "x" for &ns::Rec::x.
template <auto Member>
consteval std::string_view member_name() {
    return detail::last_name(detail::template_argument(detail::member_signature<Member>(), "Member = "));
}

// "Rec" for ns::Rec.
template <class T>
consteval std::string_view type_name() {
    return detail::last_name(detail::template_argument(detail::type_signature<T>(), "T = "));
}

namespace detail {
struct NameProbeRecord {
    int probe_member;
};
static_assert(member_name<&NameProbeRecord::probe_member>() == "probe_member",
              "this compiler spells member pointers in signatures differently");
static_assert(type_name<NameProbeRecord>() == "NameProbeRecord",
              "this compiler spells type names in signatures differently");
}  // namespace detail

}  // namespace kv::core
