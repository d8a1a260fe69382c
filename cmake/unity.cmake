# Unity builds of the sanitizer tree (KV_UNITY, set by `scripts/build test`):
# each batch of KV_UNITY_BATCH files of a target is compiled as one unit, so
# the headers, the precompiled header and the template code they share (GoogleTest,
# nlohmann::json, the engine's own headers) are compiled once per batch
# instead of once per file. Most of a test file's compile time is that shared
# part. The release tree compiles every file alone.
#
# Files that define a name at namespace scope that another file of the same
# batch also defines must not merge silently: `scripts/unity-check` lists
# such names (and leaking macros) per batch, and files that cannot share a
# unit set SKIP_UNITY_BUILD_INCLUSION. A file with its own compile
# definitions, options or include folders is compiled alone anyway.
option(KV_UNITY "Compile the libraries and test executables in batches of files" OFF)
set(KV_UNITY_BATCH 8 CACHE STRING "Files per unity batch (KV_UNITY)")
# The server's units (library and tests) nearly all include Boost.Beast,
# the coroutine machinery and nlohmann::json, and most of each unit's time
# goes to instantiating the same templates from them: two server test batches
# of 8 took 92 s of processor time compiled apart and 60 s as one batch.
set(KV_UNITY_BATCH_SERVER 16 CACHE STRING "Files per unity batch of the server library and its tests (KV_UNITY)")
# The audio library's units share the mixer, plug-in host and engine headers
# with their templates (containers, variants, the command queues): as with
# the server, fewer and larger units instantiate them fewer times.
set(KV_UNITY_BATCH_AUDIO 16 CACHE STRING "Files per unity batch of the audio library (KV_UNITY)")

function(kv_unity target)
  if(KV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KV_UNITY_BATCH})
    # An included .cpp counts as a header for GCC, which then warns about
    # its classes holding anonymous-namespace types; in one file they are fine.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# kv_unity_batch(<target> <files>): a batch size of its own for one target.
function(kv_unity_batch target files)
  if(KV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${files})
  endif()
endfunction()

# Test executables compile in batches of their own size: a test file is
# mostly GoogleTest's and the engine headers' templates instantiated for it,
# the same in every file of an executable.
set(KV_UNITY_BATCH_TESTS 16 CACHE STRING "Files per unity batch of the test executables (KV_UNITY)")

# kv_unity_tests(<target>): kv_unity for a test executable.
function(kv_unity_tests target)
  kv_unity(${target})
  kv_unity_batch(${target} ${KV_UNITY_BATCH_TESTS})
endfunction()
