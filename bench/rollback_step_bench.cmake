# The fixture Japanese cartridge in the benchmark's own runtime, with the test support that runs
# it the way the combat module runs an online match.
if(TARGET gen_jp_fight AND TARGET gen_test_bios AND TARGET tessel_quorduel)
  target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${stem} PRIVATE tessel_quorduel gen_test_bios gen_jp_fight)
  target_compile_definitions(${stem} PRIVATE JP_FIXTURE_CART="${JP_FIXTURE_CART}")
endif()
