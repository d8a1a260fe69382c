target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_io.cpp
)
target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/midi_input.cpp
)
target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/live_input_snapshot.cpp
)
