# Assembles tests/finder/asm/*.s once into <build>/finder_asm/<name>.bin, .elf and .sym
# (the nm listing), each linked at 0x08000000, and hands the folder to test ${t}.
if(NOT TARGET finder_asm)
  find_program(FINDER_ARM_AS arm-none-eabi-as)
  find_program(FINDER_ARM_LD arm-none-eabi-ld)
  find_program(FINDER_ARM_OBJCOPY arm-none-eabi-objcopy)
  find_program(FINDER_ARM_NM arm-none-eabi-nm)
  set(finder_asm_dir "${PROJECT_BINARY_DIR}/finder_asm")
  set(finder_asm_outputs "")
  if(FINDER_ARM_AS AND FINDER_ARM_LD AND FINDER_ARM_OBJCOPY AND FINDER_ARM_NM)
    file(GLOB finder_asm_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/asm/*.s")
    foreach(src IN LISTS finder_asm_sources)
      get_filename_component(n "${src}" NAME_WE)
      set(o "${finder_asm_dir}/${n}")
      add_custom_command(OUTPUT "${o}.bin" "${o}.sym" "${o}.elf"
        COMMAND ${CMAKE_COMMAND} -E make_directory "${finder_asm_dir}"
        COMMAND "${FINDER_ARM_AS}" -mcpu=arm7tdmi -o "${o}.o" "${src}"
        COMMAND "${FINDER_ARM_LD}" -Ttext=0x08000000 -e 0x08000000 -o "${o}.elf" "${o}.o"
        COMMAND "${FINDER_ARM_OBJCOPY}" -O binary "${o}.elf" "${o}.bin"
        COMMAND sh -c "\"$0\" \"$1\" > \"$2\"" "${FINDER_ARM_NM}" "${o}.elf" "${o}.sym"
        DEPENDS "${src}"
        COMMENT "Assembling finder fixture ${n}" VERBATIM)
      list(APPEND finder_asm_outputs "${o}.bin" "${o}.sym")
    endforeach()
  else()
    message(WARNING "arm-none-eabi binutils not found: finder fixtures are not assembled")
  endif()
  add_custom_target(finder_asm DEPENDS ${finder_asm_outputs})
endif()
add_dependencies(${t} finder_asm)
target_compile_definitions(${t} PRIVATE FINDER_ASM_DIR="${PROJECT_BINARY_DIR}/finder_asm")
