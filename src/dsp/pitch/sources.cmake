# The two pitch followers of the bass effect and the harmonizer, and the
# pitch correction kind.
target_sources(kv_dsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/yin_tracker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/seed_estimator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pitch_fix.cpp)
