// The one unit that compiles Boost.Asio's and Boost.Beast's non-template code
// (see cmake/net_impl.cmake). Header-only, every unit that includes them
// parses and compiles that code again.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
