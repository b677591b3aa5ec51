# The fixture Japanese cartridge in the benchmark's own runtime, with the test support that runs
# it the way the combat module runs an online match.
if(TARGET gen_jp_fight AND TARGET gen_test_bios AND TARGET tessel_quorduel)
  target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${stem} PRIVATE tessel_quorduel gen_test_bios gen_jp_fight)
  target_compile_definitions(${stem} PRIVATE JP_FIXTURE_CART="${JP_FIXTURE_CART}")
endif()
# The same step on a game-sized machine, built on request like synth_frames_bench_6000:
#   cmake --build build/default --target rollback_step_bench_6000
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
if(TARGET gen_synth_6000 AND TARGET gen_test_bios)
  add_executable(${stem}_6000 EXCLUDE_FROM_ALL "${src}")
  target_include_directories(${stem}_6000 PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench")
  target_link_libraries(${stem}_6000 PRIVATE ${all_libs} benchmark::benchmark Threads::Threads gen_test_bios
                        gen_synth_6000)
  tessel_test_data(${stem}_6000)
endif()
