# Assembles tests/selfheal/finder/asm/*.s once, each linked at 0x08000000, into
# ${TESSEL_FIXTURE_DIR}/finder_<name>.bin and .elf, with finder_<name>.sym (the nm
# listing) beside them, and makes test ${t} depend on them.
if(NOT TARGET finder_asm)
  add_custom_target(finder_asm)
  find_program(FINDER_ARM_NM arm-none-eabi-nm)
  if(COMMAND tessel_guest_binary AND TESSEL_HAVE_ARM_TOOLCHAIN AND FINDER_ARM_NM)
    file(GLOB finder_asm_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/asm/*.s")
    foreach(src IN LISTS finder_asm_sources)
      get_filename_component(n "${src}" NAME_WE)
      tessel_guest_binary(NAME finder_${n} SOURCES "${src}" ORIGIN 0x08000000)
      set(sym "${TESSEL_FIXTURE_DIR}/finder_${n}.sym")
      add_custom_command(OUTPUT "${sym}"
        COMMAND sh -c "\"$0\" \"$1\" > \"$2\"" "${FINDER_ARM_NM}" "${finder_${n}_ELF}" "${sym}"
        DEPENDS "${finder_${n}_ELF}" VERBATIM)
      add_custom_target(finder_${n}_sym DEPENDS "${sym}")
      add_dependencies(finder_${n}_sym fixture_finder_${n})
      add_dependencies(finder_asm finder_${n}_sym)
    endforeach()
  else()
    message(WARNING "arm-none-eabi toolchain not found: finder fixtures are not assembled")
  endif()
endif()
add_dependencies(${t} finder_asm)
