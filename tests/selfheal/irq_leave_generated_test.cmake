# Links the generated units of the test BIOS and the irq_leave cartridge.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
target_link_libraries(${t} PRIVATE tessel_session)
tessel_link_test_units(${t} irq_leave)
