# The synthetic cartridge of tools/synth_cart through its generated units: the small one of the
# codegen test in every build (this benchmark keeps building), the game-sized ones of 1,500 and
# 6,000 routines only on request, each minutes of compiling:
#   cmake --build build/default --target synth_frames_bench_1500 synth_frames_bench_6000
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(${stem} PRIVATE gen_synth_128 GTest::gtest)
foreach(size 1500 6000)
  add_executable(${stem}_${size} EXCLUDE_FROM_ALL "${src}")
  target_include_directories(${stem}_${size} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench"
                             "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${stem}_${size} PRIVATE ${all_libs} benchmark::benchmark Threads::Threads gen_synth_${size}
                        GTest::gtest)
  tessel_test_data(${stem}_${size})
endforeach()
