// nlohmann::json's own code (value handling, dump, the string parsers) is
// compiled once, in json_instances.cpp, instead of in every unit: the
// precompiled headers of the engine libraries and of the test executables
// declare these instantiations external. A JSON-heavy test unit spent about
// a quarter of its compile time generating this code. Member templates (get<T>, value, the converting
// constructors) are still instantiated where they are used, and so are the
// mutable iterator's members (iter_impl<json> cannot be instantiated whole:
// its conversions from the const iterator are ill-formed for it).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// The two input adapters json::parse meets: std::string and
// string_view/char pointers.
#define KV_JSON_INSTANCES(KIND)                                                                                     \
    KIND template class nlohmann::basic_json<>;                                                                    \
    KIND template class nlohmann::detail::serializer<nlohmann::json>;                                              \
    KIND template class nlohmann::detail::iter_impl<const nlohmann::json>;                                         \
    KIND template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                                     \
    KIND template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;                            \
    KIND template class nlohmann::detail::lexer<nlohmann::json,                                                    \
                                                nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
    KIND template class nlohmann::detail::parser<nlohmann::json,                                                   \
                                                 nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>; \
    KIND template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>; \
    KIND template class nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;

#ifndef KV_JSON_INSTANCES_HERE
KV_JSON_INSTANCES(extern)
#endif
