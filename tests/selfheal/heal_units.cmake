# Generated units of the heal fixture (half of its functions left out) and its test host.
include_guard(GLOBAL)
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
if(TESSEL_HAVE_ARM_TOOLCHAIN)
  tessel_generated_units(NAME gen_heal KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/heal.gba"
                         CONFIG "${PROJECT_SOURCE_DIR}/config/heal.toml" DEPENDS fixture_heal UNITS 2)
  add_executable(tessel_run_heal "${PROJECT_SOURCE_DIR}/tools/tessel_run/tessel_run.cpp")
  target_include_directories(tessel_run_heal PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(tessel_run_heal PRIVATE gen_test_bios gen_heal tessel_session)
  set_target_properties(tessel_run_heal PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tools")
endif()
