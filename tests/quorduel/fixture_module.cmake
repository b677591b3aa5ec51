# The fixture build of the combat module: libquorduel.so with the generated units of the test
# BIOS and the fixture Japanese cartridge, accepting their digests, and the small program that
# loads it into a process with a runtime of its own.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
if(NOT TARGET quorduel_fixture AND JP_FIXTURE_CART AND TARGET quorduel)
  tessel_generated_units(NAME gen_jp_fight KIND cart IMAGE "${JP_FIXTURE_CART}"
                         CONFIG "${PROJECT_SOURCE_DIR}/config/jp_fight.toml" DEPENDS fixture_jp_cart UNITS 2)
  set(QUORDUEL_FIXTURE_DIR "${PROJECT_BINARY_DIR}/quorduel_fixture" CACHE INTERNAL "")
  quorduel_module(NAME quorduel_fixture OUTPUT_DIR "${QUORDUEL_FIXTURE_DIR}" UNITS gen_test_bios gen_jp_fight
                  JP_IMAGE "${JP_FIXTURE_CART}" BIOS_IMAGE "${TESSEL_FIXTURE_DIR}/test_bios.bin"
                  DEPENDS fixture_jp_cart fixture_test_bios)
  add_executable(jp_module_driver "${PROJECT_SOURCE_DIR}/tests/quorduel/jp_module_driver.cpp")
  target_include_directories(jp_module_driver PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(jp_module_driver PRIVATE tessel_session tessel_runtime tessel_platform ${CMAKE_DL_LIBS})
  if(TARGET SDL2::SDL2)
    target_include_directories(jp_module_driver PRIVATE $<TARGET_PROPERTY:SDL2::SDL2,INTERFACE_INCLUDE_DIRECTORIES>)
  else()
    target_include_directories(jp_module_driver PRIVATE ${SDL2_INCLUDE_DIRS})
  endif()
  set_target_properties(jp_module_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${QUORDUEL_FIXTURE_DIR}")
endif()
if(TARGET quorduel_fixture)
  add_dependencies(${t} quorduel_fixture jp_module_driver)
  target_compile_definitions(${t} PRIVATE QUORDUEL_FIXTURE_MODULE="$<TARGET_FILE:quorduel_fixture>"
                             JP_MODULE_DRIVER="$<TARGET_FILE:jp_module_driver>" JP_FIXTURE_CART="${JP_FIXTURE_CART}")
endif()
