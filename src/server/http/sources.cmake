# The networking files are one set of their own (one unit in the unity tree):
# nearly all of them instantiate Boost.Beast's and Asio's stream, message and
# coroutine templates, which cost most of their compile time, and in one
# unit the same headers are parsed and the same instantiations generated
# once (the library's units: 677 s of processor time with the networking
# files spread over four units, 647 s with them in one).
# The listener's file is last: its using-directive for the networking
# aliases would otherwise reach the files after it.
kv_library_part(kv_server kv_server_http
  ${CMAKE_CURRENT_LIST_DIR}/host_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/origin_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshot_share.cpp
  ${CMAKE_CURRENT_LIST_DIR}/top_level_peek.cpp
  ${CMAKE_CURRENT_LIST_DIR}/routes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_doorbell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_frame_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session_sources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
)
kv_unity_batch(kv_server_http 16)
