target_sources(kv_server PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/heavy_jobs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recorded_asset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_mount.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asset_upload.cpp
)
