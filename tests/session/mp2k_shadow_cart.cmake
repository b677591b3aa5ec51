# Runs the test host linked with the generated units of the mp2k fixture cartridge.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake" OPTIONAL)
if(TARGET tessel_run_mp2k)
  add_dependencies(${t} tessel_run_mp2k)
endif()
