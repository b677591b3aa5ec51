# The replay tests run the test host built beside it.
if(TARGET tessel_run)
  add_dependencies(${t} tessel_run)
endif()
# SDL and the X libraries keep allocations to process exit.
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
