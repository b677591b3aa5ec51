# Guest programs (test BIOS, test cartridges) assembled with the arm-none-eabi toolchain.
#
# Everything lands in ${TESSEL_FIXTURE_DIR} (<build>/fixtures) and hangs off the custom target
# `fixtures`; any folder can add its own outputs with add_dependencies(fixtures <target>).
#
# tessel_guest_binary(NAME name SOURCES a.s [b.S c.c ...] ORIGIN addr [THUMB]
#                     [INCLUDE_DIRS dir...] [DEFINES X=1 ...] [LINKER_SCRIPT file])
#   Assembles/compiles each source for -mcpu=arm7tdmi (.s with as, .S and .c with gcc; THUMB makes
#   Thumb the default instruction set; DEFINES become -D for .S/.c and --defsym for .s), links
#   them in the given order at ORIGIN and writes name.elf and name.bin (objcopy -O binary). The
#   default script puts .text (a section named .text.start first, then the sources' code in order),
#   .rodata and .data at ORIGIN, and .bss in IWRAM at 0x03000000 (between __bss_start__ and
#   __bss_end__; the program's start-up code clears it). Creates the target fixture_<name>.
#   Output variables: <name>_ELF, <name>_BIN (in the caller's scope).
#
# tessel_test_cart(NAME name SOURCES ... [THUMB] [TITLE t] [CODE c] [MAKER m] [VERSION v]
#                  [SAVE "SRAM_V113"] [PAD size] [INCLUDE_DIRS ...] [DEFINES ...])
#   A cartridge linked at 0x08000000 with 0xC0 bytes reserved for the header (code starts at
#   0x080000C0, the entry branch target), given its header by tools/cart_header: name.gba beside
#   name.elf and name.bin. TITLE defaults to the upper-case name, CODE to "TTST", MAKER to "01".
#   SAVE appends a save-library signature; PAD pads the image (0xFF) to the given size.
#   Output variable: <name>_GBA.
#
# TESSEL_CART_INCLUDE_DIR holds check.inc, the result-protocol macros for assembly cartridges.

if(NOT TESSEL_FIXTURE_DIR)
  set(TESSEL_FIXTURE_DIR "${PROJECT_BINARY_DIR}/fixtures")
endif()
file(MAKE_DIRECTORY "${TESSEL_FIXTURE_DIR}")

set(TESSEL_CART_INCLUDE_DIR "${PROJECT_SOURCE_DIR}/tests/fixtures/carts/include")

find_program(TESSEL_ARM_AS arm-none-eabi-as)
find_program(TESSEL_ARM_GCC arm-none-eabi-gcc)
find_program(TESSEL_ARM_OBJCOPY arm-none-eabi-objcopy)
if(TESSEL_ARM_AS AND TESSEL_ARM_GCC AND TESSEL_ARM_OBJCOPY)
  set(TESSEL_HAVE_ARM_TOOLCHAIN ON)
else()
  set(TESSEL_HAVE_ARM_TOOLCHAIN OFF)
  message(WARNING "arm-none-eabi binutils/gcc not found: test BIOS and cartridges are not built "
                  "(install binutils-arm-none-eabi and gcc-arm-none-eabi)")
endif()

if(NOT TARGET fixtures)
  add_custom_target(fixtures ALL)
endif()

set(TESSEL_GUEST_CPU_FLAGS -mcpu=arm7tdmi -mthumb-interwork)

function(tessel_guest_binary)
  cmake_parse_arguments(ARG "THUMB;_CART" "NAME;ORIGIN;LINKER_SCRIPT" "SOURCES;INCLUDE_DIRS;DEFINES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES OR NOT DEFINED ARG_ORIGIN)
    message(FATAL_ERROR "tessel_guest_binary: NAME, SOURCES and ORIGIN are required")
  endif()
  set(name "${ARG_NAME}")
  set(out "${TESSEL_FIXTURE_DIR}")
  set(${name}_ELF "${out}/${name}.elf" PARENT_SCOPE)
  set(${name}_BIN "${out}/${name}.bin" PARENT_SCOPE)
  if(NOT TESSEL_HAVE_ARM_TOOLCHAIN)
    return()
  endif()

  set(work "${CMAKE_CURRENT_BINARY_DIR}/guest_${name}")
  file(MAKE_DIRECTORY "${work}")
  set(mode_flags ${TESSEL_GUEST_CPU_FLAGS})
  if(ARG_THUMB)
    list(APPEND mode_flags -mthumb)
  else()
    list(APPEND mode_flags -marm)
  endif()
  set(inc_flags "")
  foreach(d IN LISTS ARG_INCLUDE_DIRS)
    get_filename_component(d "${d}" ABSOLUTE)
    list(APPEND inc_flags "-I${d}")
  endforeach()
  set(def_flags "")
  set(as_def_flags "")
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND def_flags "-D${d}")
    if(NOT d MATCHES "=")
      set(d "${d}=1")
    endif()
    list(APPEND as_def_flags --defsym "${d}")
  endforeach()

  set(objects "")
  if(ARG__CART)
    # Space for the cartridge header; cart_header fills it in.
    set(hdr_src "${work}/cart_header_space.s")
    file(WRITE "${hdr_src}.in" "    .section .text.start, \"ax\", %progbits\n    .space 0xC0\n")
    configure_file("${hdr_src}.in" "${hdr_src}" COPYONLY)
    set(hdr_obj "${work}/cart_header_space.o")
    add_custom_command(OUTPUT "${hdr_obj}"
      COMMAND "${TESSEL_ARM_AS}" -mcpu=arm7tdmi -o "${hdr_obj}" "${hdr_src}"
      DEPENDS "${hdr_src}" VERBATIM)
    list(APPEND objects "${hdr_obj}")
  endif()

  set(index 0)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src "${src}" ABSOLUTE)
    get_filename_component(stem "${src}" NAME)
    get_filename_component(ext "${src}" LAST_EXT)
    set(obj "${work}/${index}_${stem}.o")
    set(dep "${obj}.d")
    math(EXPR index "${index} + 1")
    if(ext STREQUAL ".s")
      set(as_mode "")
      if(ARG_THUMB)
        set(as_mode -mthumb)
      endif()
      add_custom_command(OUTPUT "${obj}"
        COMMAND "${TESSEL_ARM_AS}" -mcpu=arm7tdmi -mthumb-interwork ${as_mode} ${inc_flags} ${as_def_flags}
                --MD "${dep}" -o "${obj}" "${src}"
        DEPENDS "${src}" DEPFILE "${dep}"
        COMMENT "Assembling guest ${name}: ${stem}" VERBATIM)
    elseif(ext STREQUAL ".S" OR ext STREQUAL ".c")
      set(lang_flags "")
      if(ext STREQUAL ".c")
        set(lang_flags -std=c11 -Os -g -ffreestanding -fno-builtin -fno-common -Wall -Wextra)
      endif()
      add_custom_command(OUTPUT "${obj}"
        COMMAND "${TESSEL_ARM_GCC}" ${mode_flags} ${lang_flags} ${inc_flags} ${def_flags}
                -MD -MF "${dep}" -c -o "${obj}" "${src}"
        DEPENDS "${src}" DEPFILE "${dep}"
        COMMENT "Compiling guest ${name}: ${stem}" VERBATIM)
    else()
      message(FATAL_ERROR "tessel_guest_binary(${name}): unsupported source ${src}")
    endif()
    list(APPEND objects "${obj}")
  endforeach()

  if(ARG_LINKER_SCRIPT)
    get_filename_component(script "${ARG_LINKER_SCRIPT}" ABSOLUTE)
  else()
    set(script "${work}/${name}.ld")
    file(WRITE "${script}.in"
"ENTRY(_start)
SECTIONS
{
  . = ${ARG_ORIGIN};
  .text : {
    KEEP(*(.text.start))
    *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
  }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss 0x03000000 (NOLOAD) : { __bss_start__ = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end__ = .; }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) }
}
")
    configure_file("${script}.in" "${script}" COPYONLY)
  endif()

  set(elf "${out}/${name}.elf")
  set(bin "${out}/${name}.bin")
  add_custom_command(OUTPUT "${elf}"
    COMMAND "${TESSEL_ARM_GCC}" ${mode_flags} -nostdlib -nostartfiles -Wl,--no-warn-rwx-segments
            -Wl,-T,${script} -Wl,-Map,${work}/${name}.map -o "${elf}" ${objects} -lgcc
    DEPENDS ${objects} "${script}"
    COMMENT "Linking guest ${name}.elf" VERBATIM)
  add_custom_command(OUTPUT "${bin}"
    COMMAND "${TESSEL_ARM_OBJCOPY}" -O binary "${elf}" "${bin}"
    DEPENDS "${elf}" VERBATIM)
  if(NOT ARG__CART)
    add_custom_target(fixture_${name} DEPENDS "${elf}" "${bin}")
    add_dependencies(fixtures fixture_${name})
  endif()
endfunction()

function(tessel_test_cart)
  cmake_parse_arguments(ARG "THUMB" "NAME;TITLE;CODE;MAKER;VERSION;SAVE;PAD" "SOURCES;INCLUDE_DIRS;DEFINES" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_SOURCES)
    message(FATAL_ERROR "tessel_test_cart: NAME and SOURCES are required")
  endif()
  set(name "${ARG_NAME}")
  set(gba "${TESSEL_FIXTURE_DIR}/${name}.gba")
  set(${name}_GBA "${gba}" PARENT_SCOPE)
  set(${name}_ELF "${TESSEL_FIXTURE_DIR}/${name}.elf" PARENT_SCOPE)
  set(${name}_BIN "${TESSEL_FIXTURE_DIR}/${name}.bin" PARENT_SCOPE)
  if(NOT TESSEL_HAVE_ARM_TOOLCHAIN)
    return()
  endif()
  if(NOT TARGET cart_header)
    message(FATAL_ERROR "tessel_test_cart(${name}): the cart_header tool target is not defined yet")
  endif()
  set(thumb "")
  if(ARG_THUMB)
    set(thumb THUMB)
  endif()
  tessel_guest_binary(NAME "${name}" SOURCES ${ARG_SOURCES} ORIGIN 0x08000000 ${thumb} _CART
                      INCLUDE_DIRS ${ARG_INCLUDE_DIRS} DEFINES ${ARG_DEFINES})

  if(NOT ARG_TITLE)
    string(TOUPPER "${name}" ARG_TITLE)
  endif()
  if(NOT ARG_CODE)
    set(ARG_CODE "TTST")
  endif()
  if(NOT ARG_MAKER)
    set(ARG_MAKER "01")
  endif()
  set(opts --title "${ARG_TITLE}" --code "${ARG_CODE}" --maker "${ARG_MAKER}")
  if(DEFINED ARG_VERSION)
    list(APPEND opts --version "${ARG_VERSION}")
  endif()
  if(ARG_SAVE)
    list(APPEND opts --save "${ARG_SAVE}")
  endif()
  if(ARG_PAD)
    list(APPEND opts --pad "${ARG_PAD}")
  endif()
  set(bin "${TESSEL_FIXTURE_DIR}/${name}.bin")
  add_custom_command(OUTPUT "${gba}"
    COMMAND cart_header ${opts} "${bin}" "${gba}"
    DEPENDS "${bin}" cart_header
    COMMENT "Writing cartridge header: ${name}.gba" VERBATIM)
  add_custom_target(fixture_${name} DEPENDS "${gba}" "${TESSEL_FIXTURE_DIR}/${name}.elf")
  add_dependencies(fixtures fixture_${name})
endfunction()
