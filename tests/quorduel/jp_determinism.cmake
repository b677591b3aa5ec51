# The fixture Japanese cartridge in the test's own runtime: the generated units the fixture
# module links, and the cartridge's path.
include("${CMAKE_CURRENT_LIST_DIR}/fixture_module.cmake")
if(TARGET gen_jp_fight AND TARGET gen_test_bios)
  target_link_libraries(${t} PRIVATE gen_test_bios gen_jp_fight)
  target_compile_definitions(${t} PRIVATE JP_FIXTURE_CART="${JP_FIXTURE_CART}")
endif()
