# The sessions run in-process on the generated demo cartridge.
include("${PROJECT_SOURCE_DIR}/tests/session/generated_units.cmake")
tessel_link_generated(${t} demo)
# SDL and the X libraries keep allocations to process exit.
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
