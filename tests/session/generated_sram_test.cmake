# Links the generated units of the test BIOS and the sram cartridge.
include("${PROJECT_SOURCE_DIR}/tests/codegen/units.cmake" OPTIONAL)
if(TARGET gen_test_bios AND TARGET gen_sram)
  target_link_libraries(${t} PRIVATE gen_test_bios gen_sram)
else()
  target_compile_definitions(${t} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
endif()
