# The fixture game host in a window (Xvfb).
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
