# Runs the generated-unit test host in a window on a private X server.
find_package(X11)
if(X11_FOUND)
  target_include_directories(${t} PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(${t} PRIVATE ${X11_LIBRARIES})
  target_compile_definitions(${t} PRIVATE TESSEL_HAVE_X11=1)
endif()
if(TARGET tessel_run_demo)
  add_dependencies(${t} tessel_run_demo)
endif()
# SDL and the X libraries keep allocations to process exit, in the test and in the session.
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
