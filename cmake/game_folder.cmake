# What a game folder holds beside the products.
#
# quor_folder_notices(target folder): <folder>/licenses/, the licence notices of what the products
# ship and link (SDL2, Dear ImGui, stb, zlib, libdeflate, OpenSSL's libcrypto and the Apache
# License it is under), copied at build time from the Debian packages the build uses.

function(quor_folder_notices target folder)
  set(notices
    "SDL2.txt=/usr/share/doc/libsdl2-2.0-0/copyright"
    "Dear-ImGui.txt=/usr/share/doc/libimgui-dev/copyright"
    "stb.txt=/usr/share/doc/libstb-dev/copyright"
    "zlib.txt=/usr/share/doc/zlib1g/copyright"
    "libdeflate.txt=/usr/share/doc/libdeflate0/copyright"
    "OpenSSL.txt=/usr/share/doc/libssl3/copyright"
    "Apache-2.0.txt=/usr/share/common-licenses/Apache-2.0")
  set(outputs "")
  foreach(entry IN LISTS notices)
    string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
    set(name "${CMAKE_MATCH_1}")
    set(source "${CMAKE_MATCH_2}")
    if(NOT EXISTS "${source}")
      message(WARNING "Licence notice ${source} is missing: ${folder}/licenses/${name} is not laid out")
      continue()
    endif()
    set(out "${folder}/licenses/${name}")
    add_custom_command(OUTPUT "${out}" COMMAND "${CMAKE_COMMAND}" -E copy "${source}" "${out}"
                       DEPENDS "${source}" COMMENT "Copying the licence notice ${name}" VERBATIM)
    list(APPEND outputs "${out}")
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outputs})
endfunction()

# quor_game_folder(TARGET name FOLDER dir LAUNCHER file HOST file MODULE file BIOS file US file
#                  JP file DEPENDS targets...): a game folder that works as it stands: the launcher,
# the game host and the combat module side by side (copies: each finds its folder through its
# own path), game.toml with the BIOS's SHA-1 for the game host, the notices, and, while the
# folder has none, launcher settings naming the three images.
function(quor_game_folder)
  cmake_parse_arguments(ARG "" "TARGET;FOLDER;LAUNCHER;HOST;MODULE;BIOS;US;JP" "DEPENDS" ${ARGN})
  set(script "${PROJECT_SOURCE_DIR}/cmake/lay_out_game_folder.cmake")
  # Runs on every build: it copies only what changed and never replaces the player's settings.
  add_custom_target(${ARG_TARGET} ALL
    COMMAND "${CMAKE_COMMAND}" "-DFOLDER=${ARG_FOLDER}" "-DLAUNCHER=${ARG_LAUNCHER}" "-DHOST=${ARG_HOST}"
            "-DMODULE=${ARG_MODULE}" "-DBIOS=${ARG_BIOS}" "-DUS=${ARG_US}" "-DJP=${ARG_JP}" -P "${script}"
    COMMENT "Laying out the game folder ${ARG_FOLDER}" VERBATIM)
  add_dependencies(${ARG_TARGET} ${ARG_DEPENDS})
  quor_folder_notices(${ARG_TARGET}_notices "${ARG_FOLDER}")
  add_dependencies(${ARG_TARGET} ${ARG_TARGET}_notices)
endfunction()
