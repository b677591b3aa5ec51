include("${CMAKE_CURRENT_LIST_DIR}/heal_units.cmake")
if(TARGET gen_heal)
  target_link_libraries(${t} PRIVATE gen_test_bios gen_heal)
  add_dependencies(${t} tessel_run_heal)
  target_compile_definitions(${t} PRIVATE TESSEL_HAVE_HEAL_UNITS=1
                             TESSEL_RUN_HEAL="$<TARGET_FILE:tessel_run_heal>")
endif()
# It runs external compilers beside itself.
set_tests_properties(${t} PROPERTIES PROCESSORS 2)
