target_sources(kv_core_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/alloc_probe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bounded_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unbounded_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/broadcast_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/latest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spsc_ring_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seqlock_test.cpp
)

# The same tests again, alone, under ThreadSanitizer.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tsan ${CMAKE_BINARY_DIR}/tests/core/channel_tsan)
