include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
target_link_libraries(${t} PRIVATE gen_demo_ls gen_test_bios)
