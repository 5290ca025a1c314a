# ONNX Runtime lives in a project-local prefix filled by scripts/setup.sh:
# lib/libonnxruntime.so.1 (from the onnxruntime-node package) and include/ (Debian headers).
set(TROVIK_ORT_ROOT "${TROVIK_DEPS_PREFIX}/onnxruntime")
set(TROVIK_ORT_LIBDIR "${TROVIK_ORT_ROOT}/lib")
if(NOT EXISTS "${TROVIK_ORT_LIBDIR}/libonnxruntime.so.1" OR NOT EXISTS "${TROVIK_ORT_ROOT}/include/onnxruntime_cxx_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${TROVIK_ORT_ROOT}; run scripts/setup.sh first")
endif()
add_library(trovik::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(trovik::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${TROVIK_ORT_LIBDIR}/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${TROVIK_ORT_ROOT}/include")
