# The fixture game host with the fixture combat module beside it, in a window (Xvfb).
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/fixture_module.cmake")
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
