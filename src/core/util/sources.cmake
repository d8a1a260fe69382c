target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/number_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/engine_clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/atomic_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/base64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/env_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rt_guard.cpp
)
# The real-time guard checks allocations on threads marked real-time.
if(KV_RT_GUARD)
  target_compile_definitions(kv_core PRIVATE KV_RT_GUARD=1)
endif()
