# Links the generated units of the irq cartridge alone: the BIOS runs through the bridge.
include("${PROJECT_SOURCE_DIR}/tests/session/generated_units.cmake")
if(TARGET gen_irq)
  target_link_libraries(${t} PRIVATE gen_irq)
else()
  target_compile_definitions(${t} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
endif()
