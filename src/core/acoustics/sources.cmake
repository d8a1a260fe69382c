target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/room_wire.cpp
)
