# Links the generated units of the test BIOS and the irq cartridge.
include("${PROJECT_SOURCE_DIR}/tests/codegen/units.cmake" OPTIONAL)
if(TARGET gen_test_bios AND TARGET gen_irq)
  target_link_libraries(${t} PRIVATE gen_test_bios gen_irq)
else()
  target_compile_definitions(${t} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
endif()
