# The windowed dump test runs the test host built beside it.
if(TARGET tessel_run)
  add_dependencies(${t} tessel_run)
endif()
