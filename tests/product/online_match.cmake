# Two fixture game hosts with the fixture combat module beside each, in windows (Xvfb).
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
include("${PROJECT_SOURCE_DIR}/tests/quorduel/fixture_module.cmake")
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
find_package(X11)
if(X11_FOUND)
  target_include_directories(${t} PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(${t} PRIVATE ${X11_LIBRARIES})
  target_compile_definitions(${t} PRIVATE TESSEL_HAVE_X11=1)
endif()
