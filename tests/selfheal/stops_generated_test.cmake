# Links the generated units of the test BIOS and the stops cartridge.
include("${PROJECT_SOURCE_DIR}/tests/codegen/units.cmake" OPTIONAL)
if(TARGET gen_test_bios AND TARGET gen_stops)
  target_link_libraries(${t} PRIVATE gen_test_bios gen_stops)
else()
  target_compile_definitions(${t} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
endif()
