# Links the generated units of the test BIOS and the ram_swi cartridge.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake" OPTIONAL)
target_link_libraries(${t} PRIVATE tessel_session)
if(TARGET gen_test_bios AND TARGET gen_ram_swi)
  target_link_libraries(${t} PRIVATE gen_test_bios gen_ram_swi)
else()
  target_compile_definitions(${t} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
endif()
