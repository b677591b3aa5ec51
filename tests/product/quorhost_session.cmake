# The fixture build of quorhost: the game host linked with the generated units of the test BIOS
# and the us_menu cartridge, in a folder of its own with a stand-in combat module beside it.
include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
set(QUORHOST_FIXTURE_DIR "${PROJECT_BINARY_DIR}/quorhost_fixture")
if(JP_FIXTURE_CART)
  set(QUOR_FIXTURE_JP_ROM "${JP_FIXTURE_CART}")
  set(jp_target fixture_jp_cart)
elseif(JP_FIXTURE_DATA)
  set(QUOR_FIXTURE_JP_ROM "${JP_FIXTURE_DATA}")
  set(jp_target fixture_jp_data)
else()
  set(QUOR_FIXTURE_JP_ROM "${TESSEL_FIXTURE_DIR}/us_menu.gba")
  set(jp_target fixture_us_menu)
endif()
if(NOT TARGET quorhost_fixture AND TARGET fixture_us_menu)
  tessel_generated_units(NAME gen_us_menu KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/us_menu.gba"
                         CONFIG "${PROJECT_SOURCE_DIR}/config/us.toml" DEPENDS fixture_us_menu UNITS 4)
  set(identity "${QUORHOST_FIXTURE_DIR}/include/quorhost_identity.h")
  add_custom_command(OUTPUT "${identity}"
    COMMAND "${CMAKE_COMMAND}" "-DUS=${TESSEL_FIXTURE_DIR}/us_menu.gba" "-DJP=${QUOR_FIXTURE_JP_ROM}"
            "-DMODULE=${QUOR_COMBAT_MODULE_NAME}" "-DOUT=${identity}"
            -P "${PROJECT_SOURCE_DIR}/tests/product/fixture_identity.cmake"
    DEPENDS "${TESSEL_FIXTURE_DIR}/us_menu.gba" "${QUOR_FIXTURE_JP_ROM}" fixture_us_menu ${jp_target}
            "${PROJECT_SOURCE_DIR}/tests/product/fixture_identity.cmake"
    COMMENT "Writing the fixture quorhost identity" VERBATIM)
  add_executable(quorhost_fixture "${PROJECT_SOURCE_DIR}/src/product/main.cpp" "${identity}")
  target_include_directories(quorhost_fixture PRIVATE "${QUORHOST_FIXTURE_DIR}/include")
  target_link_libraries(quorhost_fixture PRIVATE tessel_product gen_test_bios gen_us_menu)
  set_target_properties(quorhost_fixture PROPERTIES OUTPUT_NAME quorhost RUNTIME_OUTPUT_DIRECTORY "${QUORHOST_FIXTURE_DIR}")

  add_library(stub_quorduel SHARED "${PROJECT_SOURCE_DIR}/tests/product/stub_quorduel.cpp")
  target_include_directories(stub_quorduel PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(stub_quorduel PRIVATE OpenSSL::Crypto)
  if(TARGET SDL2::SDL2)
    target_link_libraries(stub_quorduel PRIVATE SDL2::SDL2)
  else()
    target_include_directories(stub_quorduel PRIVATE ${SDL2_INCLUDE_DIRS})
  endif()
  string(REGEX REPLACE "^lib|\\.so$" "" stub_name "${QUOR_COMBAT_MODULE_NAME}")
  set_target_properties(stub_quorduel PROPERTIES OUTPUT_NAME "${stub_name}"
                        LIBRARY_OUTPUT_DIRECTORY "${QUORHOST_FIXTURE_DIR}/module")
endif()
if(TARGET quorhost_fixture)
  add_dependencies(${t} quorhost_fixture stub_quorduel fixtures)
  target_compile_definitions(${t} PRIVATE QUORHOST_FIXTURE_DIR="${QUORHOST_FIXTURE_DIR}"
                             QUOR_FIXTURE_JP_ROM="${QUOR_FIXTURE_JP_ROM}"
                             QUOR_COMBAT_MODULE_NAME="${QUOR_COMBAT_MODULE_NAME}")
endif()
if(TARGET quorhost)
  add_dependencies(${t} quorhost)
endif()
