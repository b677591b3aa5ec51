include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(${stem} PRIVATE gen_cg_bench GTest::gtest)
