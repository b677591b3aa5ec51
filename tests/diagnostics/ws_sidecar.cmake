# The ws_field fixture through generated code: its units, and the test game entry
# linked with them (the function-entry hook runs only in generated code).
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
if(TESSEL_HAVE_ARM_TOOLCHAIN AND TARGET tessel_session)
  tessel_generated_units(NAME gen_ws_field KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/ws_field.gba"
                         DEPENDS fixture_ws_field UNITS 1)
  add_executable(tessel_test_entry_ws_field "${PROJECT_SOURCE_DIR}/tools/tessel_test_entry/tessel_test_entry.cpp")
  target_link_libraries(tessel_test_entry_ws_field PRIVATE gen_test_bios gen_ws_field tessel_session)
  set_target_properties(tessel_test_entry_ws_field PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tools")
  target_link_libraries(${t} PRIVATE gen_test_bios gen_ws_field)
  add_dependencies(${t} tessel_test_entry_ws_field)
else()
  target_compile_definitions(${t} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
endif()
