# The synthetic cartridge of tools/synth_cart through its generated units: the small one of the
# codegen test in every build (this benchmark keeps building); on request, one of 240 routines
# run long enough for the counted frames (the game-sized ones' code at a fixture's size), and the
# game-sized ones of 1,500 and 6,000 routines, each minutes of compiling:
#   cmake --build build/default --target synth_frames_bench_240 synth_frames_bench_1500 synth_frames_bench_6000
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
target_link_libraries(${stem} PRIVATE gen_synth_128 GTest::gtest)
tessel_synth_units(ROUTINES 240 PASSES 255 ON_REQUEST)
foreach(size 240 1500 6000)
  if(NOT TARGET gen_synth_${size})
    continue()
  endif()
  add_executable(${stem}_${size} EXCLUDE_FROM_ALL "${src}")
  target_include_directories(${stem}_${size} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench"
                             "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${stem}_${size} PRIVATE ${all_libs} benchmark::benchmark Threads::Threads gen_synth_${size}
                        GTest::gtest)
  tessel_test_data(${stem}_${size})
endforeach()
