# Generated guest code: runs tessel_gen over an image and its configuration.
# Included from tools/tessel_gen/CMakeLists.txt; including it again elsewhere is harmless.
#
# tessel_generated_units(NAME name KIND bios|cart IMAGE file CONFIG file
#                        [UNITS n | UNIT_FILES n] [DEPENDS target...] [C_FLAGS flag...])
#   Writes the units into <build>/generated/<name> (never into the source tree) and compiles them
#   optimised in every build type, with sibling calls so that the tail macros become jumps.
#   Without UNITS the generator picks the unit count from the code (at most
#   TESSEL_GENERATED_UNIT_SLOTS instruction slots a unit); the build declares one file per
#   8 KiB of image, and the generator leaves the ones it does not need empty (code denser
#   than that grows its units past the bound; UNIT_FILES declares n files instead, for an image
#   the build makes later whose code needs more than 16). Defines the static library
#   <name>_units and the interface target <name>, which links it whole (the tables are reached
#   only through weak references and the native-RAM initializer must not be dropped): link <name>.
#   DEPENDS names targets that produce the image (fixture targets). C_FLAGS are extra compile
#   options (tests use them to put a shim in front of the runtime interface).
#   Output variable: <name>_GENERATED_DIR.
include_guard(GLOBAL)

set(TESSEL_GENERATED_UNIT_SLOTS 1024 CACHE STRING "Most guest instruction slots in one generated cartridge unit")
option(TESSEL_GENERATED_DEBUG_INFO "Debug information and disassembly comments in generated units" OFF)

function(tessel_generated_units)
  cmake_parse_arguments(ARG "" "NAME;KIND;IMAGE;CONFIG;UNITS;UNIT_FILES" "DEPENDS;C_FLAGS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_KIND OR NOT ARG_IMAGE)
    message(FATAL_ERROR "tessel_generated_units: NAME, KIND and IMAGE are required")
  endif()
  set(unit_args --units ${ARG_UNITS})
  if(NOT ARG_UNITS)
    # One file per 8 KiB of image: as many units as code a quarter that dense (Thumb, every
    # halfword a slot) needs at 1,024 slots a unit, without a declared file for every unit of
    # an image that is all code. An image the build makes later (a fixture) gets 16.
    set(ARG_UNITS 16)
    if(ARG_UNIT_FILES)
      set(ARG_UNITS ${ARG_UNIT_FILES})
    elseif(EXISTS "${ARG_IMAGE}")
      file(SIZE "${ARG_IMAGE}" image_size)
      math(EXPR ARG_UNITS "(${image_size} + 8191) / 8192")
      if(ARG_UNITS LESS 1)
        set(ARG_UNITS 1)
      endif()
    endif()
    set(unit_args --unit-files ${ARG_UNITS} --unit-slots ${TESSEL_GENERATED_UNIT_SLOTS})
  endif()
  set(debug_options -g0)
  if(TESSEL_GENERATED_DEBUG_INFO)
    set(debug_options -g)
    list(APPEND unit_args --annotate)
  endif()
  set(dir "${PROJECT_BINARY_DIR}/generated/${ARG_NAME}")
  set(${ARG_NAME}_GENERATED_DIR "${dir}" PARENT_SCOPE)
  if(ARG_KIND STREQUAL "bios")
    set(sources "${dir}/bios_unit.c")
    set(outputs ${sources})
  elseif(ARG_KIND STREQUAL "cart")
    set(sources "")
    math(EXPR last "${ARG_UNITS} - 1")
    foreach(u RANGE 0 ${last})
      string(LENGTH "${u}" len)
      if(len LESS 2)
        set(u "0${u}")
      endif()
      list(APPEND sources "${dir}/cart_unit_${u}.c")
    endforeach()
    list(APPEND sources "${dir}/cart_tables.c")
    set(outputs ${sources} "${dir}/cart_decls.h" "${dir}/hook_points.inc")
  else()
    message(FATAL_ERROR "tessel_generated_units(${ARG_NAME}): KIND must be bios or cart")
  endif()
  set(config_args "")
  set(config_dep "")
  if(ARG_CONFIG)
    set(config_args --config "${ARG_CONFIG}")
    set(config_dep "${ARG_CONFIG}")
  endif()
  add_custom_command(OUTPUT ${outputs}
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    COMMAND tessel_gen --kind ${ARG_KIND} --image "${ARG_IMAGE}" ${config_args} --out "${dir}"
            ${unit_args}
    DEPENDS tessel_gen "${ARG_IMAGE}" ${config_dep}
    COMMENT "Generating guest code: ${ARG_NAME}" VERBATIM)
  add_library(${ARG_NAME}_units STATIC ${sources})
  target_include_directories(${ARG_NAME}_units PRIVATE "${PROJECT_SOURCE_DIR}/src" "${dir}")
  set_target_properties(${ARG_NAME}_units PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
  # Points-to analysis is most of the compile time of a large generated function (60 s against
  # 20 s for one of 2,900 Thumb instructions) and buys nothing: every guest access is a call.
  # -O1 with sibling calls (every tail dispatch and tail call must stay a jump): the rest of -O2
  # (PRE, VRP, scheduling, vectorising, ...) finds little in straight-line guest code. Global
  # CSE, the expensive clean-ups (and the backward jump threader they bring), combines of three
  # or four insns, tree constant propagation and RTL if-conversion would cost half as much
  # compile time again as all the rest of a game-sized build, for 1 to 4% of a frame; RTL
  # dead-store elimination finds nothing here. Tree full redundancy elimination costs a
  # twentieth of a unit's compile time, and the code it leaves runs up to 1.3% more
  # instructions a frame than without it. The dominator pass's jump threader copies blocks of
  # at most four statements, not fifteen: scanning for the longer ones is a twentieth of the
  # compile time again, for 0.9% of a frame's instructions in the fixture programs (none in
  # the synthetic cartridge). The whole-unit analyses of what each function reads, writes or
  # keeps pure buy nothing either: every generated function calls into the runtime, which may
  # touch any state. Debug information of generated code costs 40% of its compile time and
  # memory and is of use only to those stepping through it:
  # TESSEL_GENERATED_DEBUG_INFO turns it on.
  # The misleading-indentation check re-reads source lines through a cache that grows slow
  # on a unit of a megabyte (a tenth of such a unit's compile time), and the emitter's layout
  # is not hand-written.
  # The passes named are GCC's; clang (the fuzz build) takes -O1 alone.
  set(gcc_only --param=inline-unit-growth=5 --param=large-function-growth=400 --param=max-combine-insns=2 -fno-dse -fno-tree-ccp
               -fno-tree-fre -fno-if-conversion -fno-tree-pta -fno-ipa-modref -fno-ipa-pure-const -fno-ipa-reference
               -fno-ipa-reference-addressable -fno-ipa-profile
               --param=max-jump-thread-duplication-stmts=4)
  target_compile_options(${ARG_NAME}_units PRIVATE -O1 -foptimize-sibling-calls "$<$<C_COMPILER_ID:GNU>:${gcc_only}>"
                         ${debug_options} -Wno-misleading-indentation -Wno-unused-label -Wno-unused-variable
                         -Wno-unused-but-set-variable ${ARG_C_FLAGS})
  foreach(t IN LISTS ARG_DEPENDS)
    add_dependencies(${ARG_NAME}_units ${t})
  endforeach()
  add_library(${ARG_NAME} INTERFACE)
  target_link_libraries(${ARG_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${ARG_NAME}_units>")
endfunction()

# The player's images for the product builds. When an image is named and its SHA-1 matches, its
# units are generated and linked; otherwise the product gets empty tables and runs that code
# through the interpreter bridge of the self-heal path.
set(TESSEL_PLAYER_BIOS "" CACHE FILEPATH "The player's 16 KiB GBA BIOS image (optional)")
set(TESSEL_PLAYER_BIOS_SHA1 "300c20df6731a33952ded8c436f7f186d25d3492" CACHE STRING "SHA-1 the BIOS must have")
set(TESSEL_PLAYER_US_ROM "" CACHE FILEPATH "The player's US cartridge image (optional)")
set(TESSEL_PLAYER_US_ROM_SHA1 "" CACHE STRING "SHA-1 the US cartridge must have")
set(TESSEL_PLAYER_JP_ROM "" CACHE FILEPATH "The player's Japanese cartridge image (optional)")
set(TESSEL_PLAYER_JP_ROM_SHA1 "" CACHE STRING "SHA-1 the Japanese cartridge must have")

# tessel_player_units(NAME name KIND bios|cart IMAGE path SHA1 digest CONFIG file)
#   Defines the target <name>: the generated units of the image when it exists and its digest
#   matches (<name>_GENERATED is then ON in the caller's scope), else an empty interface target.
function(tessel_player_units)
  cmake_parse_arguments(ARG "" "NAME;KIND;IMAGE;SHA1;CONFIG" "" ${ARGN})
  set(${ARG_NAME}_GENERATED OFF PARENT_SCOPE)
  if(ARG_IMAGE AND EXISTS "${ARG_IMAGE}")
    file(SHA1 "${ARG_IMAGE}" digest)
    string(TOLOWER "${ARG_SHA1}" want)
    if(digest STREQUAL want)
      tessel_generated_units(NAME ${ARG_NAME} KIND ${ARG_KIND} IMAGE "${ARG_IMAGE}" CONFIG "${ARG_CONFIG}")
      set(${ARG_NAME}_GENERATED ON PARENT_SCOPE)
      message(STATUS "${ARG_NAME}: generated units from ${ARG_IMAGE}")
      return()
    endif()
    message(WARNING "${ARG_NAME}: ${ARG_IMAGE} has SHA-1 ${digest}, expected ${want}; building without its units")
  endif()
  add_library(${ARG_NAME} INTERFACE)
endfunction()
