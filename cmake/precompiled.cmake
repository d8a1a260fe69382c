# nlohmann::json's code compiled once (cmake/pch/json_instances.hpp): every
# user of the libraries' or the tests' PCH, which declare it external, links
# this.
function(kv_json_instances_target)
  add_library(kv_json_instances STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/json_instances.cpp)
  target_link_libraries(kv_json_instances PUBLIC nlohmann_json::nlohmann_json)
  kv_warnings(kv_json_instances)
endfunction()

# One precompiled header shared by the engine libraries (lib_pch.hpp): it
# holds only standard and third-party headers, which none of the libraries'
# own definitions (KV_RT_GUARD, TBB_USE_DEBUG, Boost's separate compilation)
# reach, so one copy serves them all instead of each library parsing and
# writing the same 130 MB file. It is built with the flags every library
# has: the project's options and warnings, spdlog's definitions (they decide
# whether it holds fmt and spdlog) and _REENTRANT, which system headers test
# and the libraries get with -pthread.
function(kv_lib_pch_target)
  add_library(kv_lib_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/lib_pch.cpp)
  target_link_libraries(kv_lib_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt spdlog::spdlog)
  kv_warnings(kv_lib_pch)
  if(KV_UNITY)
    target_compile_options(kv_lib_pch PRIVATE -Wno-subobject-linkage)
  endif()
  target_compile_definitions(kv_lib_pch PRIVATE _REENTRANT)
  target_include_directories(kv_lib_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_precompile_headers(kv_lib_pch PRIVATE "<pch/lib_pch.hpp>")
endfunction()

# One precompiled header shared by every test executable: GoogleTest,
# GoogleMock and nlohmann/json cost seconds of parsing per unit otherwise.
# The engine libraries' defines do not appear in these headers, so one PCH
# serves executables that link different libraries; _REENTRANT does (system
# headers test it), so every user and the PCH itself define it.
function(kv_test_pch_target)
  add_library(kv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/test_pch.cpp)
  target_link_libraries(kv_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  # Same warning flags as the users: -Wpedantic changes predefined macros,
  # and a PCH built without it is silently not used.
  kv_warnings(kv_test_pch)
  target_compile_definitions(kv_test_pch PRIVATE _REENTRANT)
  target_include_directories(kv_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_precompile_headers(kv_test_pch PRIVATE "<pch/test_pch.hpp>")
  kv_test_code_options(kv_test_pch)
endfunction()

function(kv_use_test_pch target)
  target_precompile_headers(${target} REUSE_FROM kv_test_pch)
  kv_test_code_options(${target})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json kv_json_instances)
  target_compile_definitions(${target} PRIVATE _REENTRANT)
endfunction()

# Test code is compiled without UndefinedBehaviorSanitizer: its checks cost
# about an eighth of each test batch's compile time (a server test batch,
# 42 s of processor time against 37 s without them), and what they guard is
# the engine, whose own units keep every check. AddressSanitizer stays on in
# test code, so a test that reads past a buffer is still stopped there, and
# the executables still link the runtime the engine's units need. The PCH is
# built with the same flags as its users, or GCC would silently not use it.
# Header code of the engine instantiated in a test unit gets no checks in
# that unit.
function(kv_test_code_options target)
  if(KV_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()
