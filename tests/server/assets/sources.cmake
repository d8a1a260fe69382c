target_sources(kv_server_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/analysis_frames_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_cache_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_upload_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorded_asset_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/meter_publisher_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/viz_session_test.cpp
)
