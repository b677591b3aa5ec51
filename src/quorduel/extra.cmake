# The combat module: a shared library carrying its own complete runtime next to the game host's.
# Hidden visibility everywhere, -Bsymbolic and a version script that exports only the two entry
# points, so nothing binds across the two runtimes in one process.
#
# quorduel_module(NAME target OUTPUT_DIR dir UNITS targets...
#                 [IDENTITY header-dir] [JP_IMAGE file BIOS_IMAGE file DEPENDS targets...])
#   libquorduel.so in OUTPUT_DIR, linked with the generated units named by UNITS. The accepted
#   digests come from IDENTITY (a folder holding quorduel_identity.h) or are computed at build
#   time from JP_IMAGE and BIOS_IMAGE.

function(quorduel_module)
  set(QUORDUEL_MODULE_DIR "${PROJECT_SOURCE_DIR}/src/quorduel/module")
  cmake_parse_arguments(ARG "" "NAME;OUTPUT_DIR;IDENTITY;JP_IMAGE;BIOS_IMAGE" "UNITS;DEPENDS" ${ARGN})
  set(sources "${QUORDUEL_MODULE_DIR}/quorduel_exports.cpp")
  if(NOT ARG_IDENTITY)
    set(ARG_IDENTITY "${CMAKE_CURRENT_BINARY_DIR}/${ARG_NAME}_identity")
    set(header "${ARG_IDENTITY}/quorduel_identity.h")
    add_custom_command(OUTPUT "${header}"
      COMMAND "${CMAKE_COMMAND}" "-DJP=${ARG_JP_IMAGE}" "-DBIOS=${ARG_BIOS_IMAGE}"
              "-DIN=${QUORDUEL_MODULE_DIR}/quorduel_identity.h.in" "-DOUT=${header}"
              -P "${QUORDUEL_MODULE_DIR}/image_identity.cmake"
      DEPENDS "${ARG_JP_IMAGE}" "${ARG_BIOS_IMAGE}" ${ARG_DEPENDS} "${QUORDUEL_MODULE_DIR}/image_identity.cmake"
      COMMENT "Writing the identity of ${ARG_NAME}" VERBATIM)
    list(APPEND sources "${header}")
  endif()
  add_library(${ARG_NAME} SHARED ${sources})
  target_include_directories(${ARG_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${ARG_IDENTITY}")
  target_link_libraries(${ARG_NAME} PRIVATE tessel_quorduel ${ARG_UNITS})
  target_link_options(${ARG_NAME} PRIVATE -Wl,-Bsymbolic -Wl,--no-undefined
                      "-Wl,--version-script=${QUORDUEL_MODULE_DIR}/quorduel.version")
  set_target_properties(${ARG_NAME} PROPERTIES OUTPUT_NAME quorduel
                        LINK_DEPENDS "${QUORDUEL_MODULE_DIR}/quorduel.version"
                        LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
endfunction()

# The product build: the player's BIOS and Japanese cartridge units when their digests match
# (otherwise that code runs through the interpreter bridge), beside quorhost.
include("${PROJECT_SOURCE_DIR}/cmake/generated.cmake")
if(NOT TARGET gen_player_bios)
  tessel_player_units(NAME gen_player_bios KIND bios IMAGE "${TESSEL_PLAYER_BIOS}" SHA1 "${TESSEL_PLAYER_BIOS_SHA1}"
                      CONFIG "${PROJECT_SOURCE_DIR}/config/gba_bios.toml")
endif()
if(NOT TARGET gen_player_jp)
  tessel_player_units(NAME gen_player_jp KIND cart IMAGE "${TESSEL_PLAYER_JP_ROM}" SHA1 "${TESSEL_PLAYER_JP_ROM_SHA1}"
                      CONFIG "${PROJECT_SOURCE_DIR}/config/jp.toml")
endif()
string(TOLOWER "${TESSEL_PLAYER_JP_ROM_SHA1}" QUOR_MODULE_JP_ROM_SHA1)
string(TOLOWER "${TESSEL_PLAYER_JP_ROM_SHA256}" QUOR_MODULE_JP_ROM_SHA256)
string(TOLOWER "${TESSEL_PLAYER_BIOS_SHA1}" QUOR_MODULE_BIOS_SHA1)
configure_file("${dir}/module/quorduel_identity.h.in" "${PROJECT_BINARY_DIR}/quorduel_identity/quorduel_identity.h" @ONLY)
quorduel_module(NAME quorduel OUTPUT_DIR "${PROJECT_BINARY_DIR}" IDENTITY "${PROJECT_BINARY_DIR}/quorduel_identity"
                UNITS gen_player_bios gen_player_jp)
