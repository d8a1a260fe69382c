target_sources(kv_counterpoint PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/counterpoint_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/domains.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shape.cpp
  ${CMAKE_CURRENT_LIST_DIR}/search.cpp
)
