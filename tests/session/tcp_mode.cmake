# Drives the test host built beside it.
if(TARGET tessel_run)
  add_dependencies(${t} tessel_run)
endif()
if(TARGET tessel_run_irq)
  add_dependencies(${t} tessel_run_irq)
endif()
