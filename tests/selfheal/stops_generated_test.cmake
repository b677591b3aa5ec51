# Links the generated units of the test BIOS and the stops cartridge.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
tessel_link_test_units(${t} stops)
