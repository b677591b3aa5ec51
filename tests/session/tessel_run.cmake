# The end-to-end tests run the test host built beside them, and the hosts
# linked with generated units when the generator's tests define them.
if(TARGET tessel_run)
  add_dependencies(${t} tessel_run)
endif()
foreach(host demo gbatests_arm gbatests_thumb gbatests_memory gbatests_save_sram gbatests_save_none)
  if(TARGET tessel_run_${host})
    add_dependencies(${t} tessel_run_${host})
  endif()
endforeach()
