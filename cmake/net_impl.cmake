# Boost.Asio and Boost.Beast compiled separately: their non-template code
# (the reactor, scheduler, sockets, error categories, WebSocket and HTTP
# helpers) is built once in kv_net_impl instead of being parsed and compiled
# in every unit that includes them. Every unit that includes either library
# must see the same two definitions, so their users link kv_net_impl, which
# hands the definitions on, instead of naming Boost::headers.
function(kv_net_impl_target)
  add_library(kv_net_impl STATIC ${PROJECT_SOURCE_DIR}/cmake/net/net_impl.cpp)
  target_compile_definitions(kv_net_impl PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
  target_link_libraries(kv_net_impl PUBLIC Boost::headers Threads::Threads)
  kv_warnings(kv_net_impl)
endfunction()
