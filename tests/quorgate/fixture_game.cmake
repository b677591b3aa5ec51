# The fixture build of the launcher: the same program accepting the fixture images' digests,
# in a folder of its own, run with the fixture game host and combat module on a private X
# server whose input the test drives through XTest.
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
include("${PROJECT_SOURCE_DIR}/tests/quorduel/fixture_module.cmake")
set(QUORGATE_FIXTURE_DIR "${PROJECT_BINARY_DIR}/quorgate_fixture")
set(QUOR_GAME_DIR "${PROJECT_BINARY_DIR}/game")
if(NOT TARGET quorgate_fixture AND TARGET quorduel_fixture AND TARGET quorhost_fixture)
  set(identity "${QUORGATE_FIXTURE_DIR}/include/quorgate_identity.h")
  set(template "${PROJECT_SOURCE_DIR}/src/quorgate/quorgate_identity.h.in")
  set(script "${PROJECT_SOURCE_DIR}/tests/quorgate/launcher_identity.cmake")
  add_custom_command(OUTPUT "${identity}"
    COMMAND "${CMAKE_COMMAND}" "-DUS=${TESSEL_FIXTURE_DIR}/us_menu.gba" "-DJP=${JP_FIXTURE_CART}"
            "-DBIOS=${TESSEL_FIXTURE_DIR}/test_bios.bin" "-DIN=${template}" "-DOUT=${identity}" -P "${script}"
    DEPENDS "${TESSEL_FIXTURE_DIR}/us_menu.gba" "${JP_FIXTURE_CART}" "${TESSEL_FIXTURE_DIR}/test_bios.bin"
            fixture_us_menu fixture_jp_cart fixture_test_bios "${template}" "${script}"
    COMMENT "Writing the fixture launcher identity" VERBATIM)
  add_executable(quorgate_fixture "${PROJECT_SOURCE_DIR}/src/quorgate/main.cpp" "${identity}")
  target_include_directories(quorgate_fixture PRIVATE "${QUORGATE_FIXTURE_DIR}/include")
  target_link_libraries(quorgate_fixture PRIVATE tessel_quorgate)
  set_target_properties(quorgate_fixture PROPERTIES OUTPUT_NAME quorgate RUNTIME_OUTPUT_DIRECTORY "${QUORGATE_FIXTURE_DIR}")

  # The game folder of the fixture builds, which scripts/main.sh runs from and whose launcher
  # starts the game as it stands.
  include("${PROJECT_SOURCE_DIR}/cmake/game_folder.cmake")
  quor_game_folder(TARGET fixture_game_folder FOLDER "${QUOR_GAME_DIR}"
                   LAUNCHER "$<TARGET_FILE:quorgate_fixture>" HOST "$<TARGET_FILE:quorhost_fixture>"
                   MODULE "$<TARGET_FILE:quorduel_fixture>" BIOS "${TESSEL_FIXTURE_DIR}/test_bios.bin"
                   US "${TESSEL_FIXTURE_DIR}/us_menu.gba" JP "${JP_FIXTURE_CART}"
                   DEPENDS quorgate_fixture quorhost_fixture quorduel_fixture fixture_us_menu fixture_jp_cart
                           fixture_test_bios)
endif()
find_package(X11)
if(TARGET quorgate_fixture AND TARGET X11::Xtst)
  add_dependencies(${t} quorgate_fixture)
  target_link_libraries(${t} PRIVATE X11::X11 X11::Xtst)
  target_compile_definitions(${t} PRIVATE QUORGATE_FIXTURE_DIR="${QUORGATE_FIXTURE_DIR}")
endif()
if(TARGET fixture_game_folder)
  add_dependencies(${t} fixture_game_folder)
  target_compile_definitions(${t} PRIVATE QUOR_GAME_DIR="${QUOR_GAME_DIR}")
endif()
if(TARGET product_notices)
  add_dependencies(${t} product_notices)
endif()
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
