target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/buffered_value.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_peek.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_readers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/record_schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/insert_tuning_mode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/json_tree_helpers.cpp
)
# The readers of the session records nested in commands are described with
# this framework; they live beside the session records they fill.
target_sources(kv_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/../session/record_readers.cpp
)
