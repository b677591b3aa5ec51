# A test that looks at its windows on the X server: the X client library when there is one
# (TESSEL_HAVE_X11). SDL and the X libraries keep allocations to process exit.
find_package(X11)
if(X11_FOUND)
  target_include_directories(${t} PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(${t} PRIVATE ${X11_LIBRARIES})
  target_compile_definitions(${t} PRIVATE TESSEL_HAVE_X11=1)
endif()
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
