# The end-to-end cheat test run the test host built beside them.
if(TARGET tessel_run)
  add_dependencies(${t} tessel_run)
endif()
