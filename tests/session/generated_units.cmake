# tessel_link_generated(<target> <cart>): links the generated units of the
# test BIOS and of one fixture cartridge into a test; without them the test
# is built with TESSEL_NO_GENERATED_UNITS and skips.
include_guard(GLOBAL)
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake" OPTIONAL)
function(tessel_link_generated target cart)
  if(TARGET gen_test_bios AND TARGET gen_${cart})
    target_link_libraries(${target} PRIVATE gen_test_bios gen_${cart})
  else()
    target_compile_definitions(${target} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
  endif()
endfunction()
