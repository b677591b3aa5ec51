# A shared library carrying its own copy of the runtime, linked the way the
# combat module is: hidden visibility, -Bsymbolic and a version script.
if(NOT TARGET two_runtimes_module)
  add_library(two_runtimes_module SHARED "${CMAKE_CURRENT_LIST_DIR}/two_runtimes_module.cpp")
  target_include_directories(two_runtimes_module PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(two_runtimes_module PRIVATE tessel_runtime tessel_machine tessel_armv4t)
  target_link_options(two_runtimes_module PRIVATE -Wl,-Bsymbolic
    "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/two_runtimes.version")
  set_target_properties(two_runtimes_module PROPERTIES
    LINK_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/two_runtimes.version"
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/test_modules")
endif()
add_dependencies(${t} two_runtimes_module)
target_compile_definitions(${t} PRIVATE TWO_RUNTIMES_MODULE="$<TARGET_FILE:two_runtimes_module>")
target_link_libraries(${t} PRIVATE ${CMAKE_DL_LIBS})
