# Warnings and sanitizers of the project's own targets.
#
# TROVIK_SANITIZE (address, undefined, thread, or a comma-separated list) instruments every
# project target; a sanitizer build stops at the first report (-fno-sanitize-recover). The
# instrumentation perturbs GCC's flow analysis, which then reports uninitialised values and
# out-of-bounds accesses that cannot happen, inside system headers as well (<regex>,
# <functional>): in a sanitizer build those stay warnings instead of errors. The plain build
# keeps them as errors.
#
# TROVIK_FUZZ builds with clang for libFuzzer: coverage instrumentation plus AddressSanitizer
# and UBSan on every project target; the fuzz targets link the libFuzzer driver.
#
# The instrumentation is a private option of each target (every project target calls
# trovik_warnings), so that a target can narrow it: see trovik_coroutines.
set(_trovik_flow_warnings
  maybe-uninitialized uninitialized array-bounds stringop-overflow stringop-overread
  free-nonheap-object use-after-free dangling-pointer null-dereference restrict)

function(trovik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 reports std::string concatenations at -O3 as overlapping copies (a known false
    # positive of its -Wrestrict).
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(TROVIK_SANITIZE)
      foreach(w ${_trovik_flow_warnings})
        target_compile_options(${target} PRIVATE -Wno-error=${w})
      endforeach()
    endif()
  endif()
  if(TROVIK_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=address,undefined)
  elseif(TROVIK_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TROVIK_SANITIZE} -fno-sanitize-recover=all
                                             -fno-omit-frame-pointer)
    target_link_options(${target} PUBLIC -fsanitize=${TROVIK_SANITIZE})
  endif()
endfunction()

# A target whose code has C++20 coroutines (the HTTP layer and everything that serves it). Under
# clang 14, UBSan's check of calls through mistyped function pointers (-fsanitize=function)
# cannot emit its prologue data for coroutine frames ("Cannot represent a difference across
# sections"), so such a target goes without that one check; the others keep it.
function(trovik_coroutines target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (TROVIK_FUZZ OR TROVIK_SANITIZE MATCHES "undefined"))
    target_compile_options(${target} PRIVATE -fno-sanitize=function)
  endif()
endfunction()
