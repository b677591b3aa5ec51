# Runs the generated hosts of the alu and irq fixtures.
foreach(host tessel_run_alu tessel_run_irq)
  if(TARGET ${host})
    add_dependencies(${t} ${host})
  endif()
endforeach()
