# The loader's checks run on a small shared library of our own.
if(NOT TARGET platform_sample_library)
  add_library(platform_sample_library SHARED "${PROJECT_SOURCE_DIR}/tests/platform/sample_library.cpp")
  set_target_properties(platform_sample_library PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/platform_sample")
endif()
add_dependencies(${t} platform_sample_library)
target_compile_definitions(${t} PRIVATE SAMPLE_LIBRARY="$<TARGET_FILE:platform_sample_library>")
