# cmake -DCXX=… -DSRC_DIR=… -DSOURCE=… -DCASE=n [-DEXPECT=text] -P expect_compile.cmake
# Compiles one case of SOURCE. Without EXPECT the case must compile cleanly;
# with it, the compile must fail and its diagnostics must contain EXPECT, so
# a case cannot pass by failing for some other reason.
execute_process(
  COMMAND ${CXX} -std=c++2b -fsyntax-only -Wall -Wextra -Wpedantic -Werror -I${SRC_DIR}
          -DKV_SCHEMA_CASE=${CASE} ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT DEFINED EXPECT OR EXPECT STREQUAL "")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "case ${CASE} must compile:\n${out}")
  endif()
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "case ${CASE} compiled, but must fail with: ${EXPECT}")
endif()
string(FIND "${out}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "case ${CASE} failed without \"${EXPECT}\":\n${out}")
endif()
