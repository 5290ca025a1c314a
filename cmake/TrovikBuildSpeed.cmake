# What keeps the build quick on a 2-core machine with an empty compiler cache.
#
# Precompiled headers: the heavy third-party headers (nlohmann::json, OpenCV, Boost.Beast/Asio,
# GoogleTest) are parsed once per target instead of once per translation unit. The test programs
# share one precompiled header (made by trovik_test_pch, reused by every test), so GoogleTest and
# JSON are parsed once for all of them. ccache caches compiles that use a precompiled header only
# when told to trust it (the sloppiness below); the header itself is rebuilt when its inputs
# change, like any object.
#
# Instrumented builds (TROVIK_SANITIZE, TROVIK_FUZZ) are compiled at -O1 with line tables only:
# enough for the sanitizers' reports (file and line of every frame), much cheaper to compile
# than -O2 -g. Set TROVIK_INSTRUMENTED_FLAGS to change that.

set(TROVIK_PCH ON CACHE BOOL "Use precompiled headers for the heavy third-party headers")

set(TROVIK_PCH_JSON <nlohmann/json.hpp> <string> <vector> <map> <memory> <optional> <functional> <filesystem>)
set(TROVIK_PCH_VISION ${TROVIK_PCH_JSON} <opencv2/core.hpp> <opencv2/imgproc.hpp>)
set(TROVIK_PCH_HTTP ${TROVIK_PCH_JSON} <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>)
set(TROVIK_PCH_TESTS ${TROVIK_PCH_VISION} <gtest/gtest.h>)

# trovik_pch(target json|vision|http): precompile that set of headers for the target.
function(trovik_pch target set)
  if(NOT TROVIK_PCH)
    return()
  endif()
  string(TOUPPER "${set}" _set)
  target_precompile_headers(${target} PRIVATE ${TROVIK_PCH_${_set}})
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # A clang precompiled header records its inputs' times unless told not to, which would make
  # every compile that uses it a ccache miss; templates are instantiated once, in the header.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  set(CMAKE_PCH_INSTANTIATE_TEMPLATES ON)
endif()

if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND}" -E env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "${CCACHE_PROGRAM}")
endif()

if(TROVIK_SANITIZE OR TROVIK_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(_instrumented "-O1 -gline-tables-only -DNDEBUG")
  else()
    set(_instrumented "-O1 -g1 -DNDEBUG")
  endif()
  set(TROVIK_INSTRUMENTED_FLAGS "${_instrumented}" CACHE STRING "Optimisation and debug flags of instrumented builds")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${TROVIK_INSTRUMENTED_FLAGS}")
endif()
