# Links the generated units of the test BIOS and the irq_nest cartridge.
include("${PROJECT_SOURCE_DIR}/tests/session/generated_units.cmake")
tessel_link_generated(${t} irq_nest)
