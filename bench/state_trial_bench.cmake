# Through the generated units of the test BIOS and the irq cartridge, when they are built.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake" OPTIONAL)
if(TARGET gen_test_bios AND TARGET gen_irq)
  target_link_libraries(${stem} PRIVATE gen_test_bios gen_irq)
endif()
