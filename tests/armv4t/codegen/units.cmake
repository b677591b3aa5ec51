# Generated units of the test BIOS, the fixture cartridges and (when present) the public test ROMs.
# Included from the .cmake of every codegen test that links one of them.
include_guard(GLOBAL)

set(codegen_cfg "${PROJECT_SOURCE_DIR}/config")
set(TESSEL_LOCKSTEP_SHIM "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/lockstep_shim.h")

tessel_generated_units(NAME gen_test_bios KIND bios IMAGE "${TESSEL_FIXTURE_DIR}/test_bios.bin"
                       CONFIG "${codegen_cfg}/test_bios.toml" DEPENDS fixture_test_bios)
foreach(cart alu mem irq demo sram flash_tail ram_swi mp2k irq_leave irq_nest undefined stops timing)
  tessel_generated_units(NAME gen_${cart} KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/${cart}.gba"
                         CONFIG "${codegen_cfg}/${cart}.toml" DEPENDS fixture_${cart})
endforeach()
# Lock-step builds: the runtime interface goes through the recording shim of lockstep.h.
foreach(cart alu mem irq demo sram irq_leave irq_nest timing)
  tessel_generated_units(NAME gen_${cart}_ls KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/${cart}.gba"
                         CONFIG "${codegen_cfg}/${cart}.toml" DEPENDS fixture_${cart} UNITS 4
                         C_FLAGS -include "${TESSEL_LOCKSTEP_SHIM}")
endforeach()

set(codegen_host_carts alu mem irq demo sram flash_tail ram_swi mp2k irq_leave irq_nest undefined)
# Public gba-tests ROMs, plain and lock-step builds.
foreach(rom arm thumb memory save_sram save_none save_flash64 save_flash128)
  string(REPLACE "_" "/" sub "${rom}")
  get_filename_component(leaf "${sub}" NAME)
  if(rom MATCHES "^save_(.*)$")
    set(path "${TESSEL_TESTROMS_DIR}/gba-tests/save/${CMAKE_MATCH_1}.gba")
  else()
    set(path "${TESSEL_TESTROMS_DIR}/gba-tests/${sub}/${leaf}.gba")
  endif()
  if(EXISTS "${path}")
    tessel_generated_units(NAME gen_gbatests_${rom} KIND cart IMAGE "${path}"
                           CONFIG "${codegen_cfg}/gba-tests-${rom}.toml" UNITS 4)
    tessel_generated_units(NAME gen_gbatests_${rom}_ls KIND cart IMAGE "${path}"
                           CONFIG "${codegen_cfg}/gba-tests-${rom}.toml" UNITS 4
                           C_FLAGS -include "${TESSEL_LOCKSTEP_SHIM}")
    list(APPEND codegen_host_carts gbatests_${rom})
  endif()
endforeach()

# Cartridges of the codegen tests themselves.
if(TESSEL_HAVE_ARM_TOOLCHAIN)
  tessel_test_cart(NAME cg_recursion SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/recursion.s"
                   TITLE "CG RECURSION" CODE "TCGR")
  tessel_test_cart(NAME cg_ramwin SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/ramwin.s"
                   TITLE "CG RAMWIN" CODE "TCGW")
  tessel_test_cart(NAME cg_bench SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/bench.s"
                   TITLE "CG BENCH" CODE "TCGB")
  tessel_test_cart(NAME cg_cost SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/cost.s"
                   TITLE "CG COST" CODE "TCGK")
  tessel_test_cart(NAME cg_fast_leave SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/fast_leave.s"
                   TITLE "CG FASTLEAVE" CODE "TCGL")
  tessel_test_cart(NAME cg_stop_turn SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/stop_turn.s"
                   INCLUDE_DIRS ${TESSEL_CART_INCLUDE_DIR} TITLE "CG STOPTURN" CODE "TCGT")
  tessel_test_cart(NAME cg_corpus SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/corpus.s"
                   TITLE "CG CORPUS" CODE "TCGC")
  foreach(cart recursion ramwin bench cost fast_leave stop_turn)
    tessel_generated_units(NAME gen_cg_${cart} KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/cg_${cart}.gba"
                           CONFIG "${codegen_cfg}/cg_${cart}.toml" DEPENDS fixture_cg_${cart} UNITS 4)
  endforeach()
  tessel_generated_units(NAME gen_cg_corpus_ls KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/cg_corpus.gba"
                         CONFIG "${codegen_cfg}/cg_corpus.toml" DEPENDS fixture_cg_corpus UNITS 2
                         C_FLAGS -include "${TESSEL_LOCKSTEP_SHIM}")
  tessel_test_cart(NAME cg_quirks SOURCES "${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/asm/quirks.s"
                   INCLUDE_DIRS ${TESSEL_CART_INCLUDE_DIR} TITLE "CG QUIRKS" CODE "TCGQ")
  tessel_generated_units(NAME gen_cg_quirks_ls KIND cart IMAGE "${TESSEL_FIXTURE_DIR}/cg_quirks.gba"
                         CONFIG "${codegen_cfg}/cg_quirks.toml" DEPENDS fixture_cg_quirks
                         C_FLAGS -include "${TESSEL_LOCKSTEP_SHIM}")
endif()

# Links the units of the test BIOS and of `cart` into a test, or tells it that it has none
# (TESSEL_NO_GENERATED_UNITS).
function(tessel_link_test_units target cart)
  if(TARGET gen_test_bios AND TARGET gen_${cart})
    target_link_libraries(${target} PRIVATE gen_test_bios gen_${cart})
  else()
    target_compile_definitions(${target} PRIVATE TESSEL_NO_GENERATED_UNITS=1)
  endif()
endfunction()

# Test hosts: the session host linked with the test BIOS unit and one cartridge's units.
# Run each with the test BIOS (the only BIOS its BIOS unit was generated from).
if(TARGET tessel_session AND EXISTS "${PROJECT_SOURCE_DIR}/tools/tessel_run/tessel_run.cpp")
  foreach(cart IN LISTS codegen_host_carts)
    add_executable(tessel_run_${cart} "${PROJECT_SOURCE_DIR}/tools/tessel_run/tessel_run.cpp")
    target_include_directories(tessel_run_${cart} PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(tessel_run_${cart} PRIVATE gen_test_bios gen_${cart} tessel_session)
    set_target_properties(tessel_run_${cart} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tools")
  endforeach()
endif()

# Random guest programs from lockstep_fuzz (seeded; see scripts/fuzz_lockstep.sh for more seeds),
# lock-step and plain builds. The generator also writes the configuration naming every computed-branch target.
set(TESSEL_LOCKSTEP_FUZZ_SEED 1 CACHE STRING "Seed of the lock-step fuzz cartridge")
set(TESSEL_LOCKSTEP_FUZZ_FIRST 0 CACHE STRING "Index of the fuzz cartridge's first program")
set(TESSEL_LOCKSTEP_FUZZ_PROGRAMS 300 CACHE STRING "Number of random programs in the lock-step fuzz cartridge")
set(TESSEL_PLAIN_FUZZ_PROGRAMS 100 CACHE STRING
    "Number of the fuzz cartridge's programs (from its first) built as plain units")
# Writes fixture cart (cg_fuzz or the like: .gba, .toml, .map) with count programs of the fuzz seed.
function(tessel_fuzz_cart cart count)
  set(out "${TESSEL_FIXTURE_DIR}/${cart}")
  add_custom_command(OUTPUT "${out}.bin" "${out}.toml" "${out}.map"
    COMMAND lockstep_fuzz --seed ${TESSEL_LOCKSTEP_FUZZ_SEED} --first ${TESSEL_LOCKSTEP_FUZZ_FIRST} --programs ${count}
            --out "${out}"
    DEPENDS lockstep_fuzz COMMENT "Writing random guest programs: seed ${TESSEL_LOCKSTEP_FUZZ_SEED}" VERBATIM)
  add_custom_command(OUTPUT "${out}.gba"
    COMMAND cart_header --title "CG FUZZ" --code TCGZ "${out}.bin" "${out}.gba"
    DEPENDS "${out}.bin" cart_header VERBATIM)
  add_custom_target(fixture_${cart} DEPENDS "${out}.gba" "${out}.toml" "${out}.map")
  add_dependencies(fixtures fixture_${cart})
endfunction()
if(TARGET lockstep_fuzz AND TARGET cart_header)
  tessel_fuzz_cart(cg_fuzz ${TESSEL_LOCKSTEP_FUZZ_PROGRAMS})
  set(fuzz_out "${TESSEL_FIXTURE_DIR}/cg_fuzz")
  tessel_generated_units(NAME gen_cg_fuzz_ls KIND cart IMAGE "${fuzz_out}.gba" CONFIG "${fuzz_out}.toml"
                         DEPENDS fixture_cg_fuzz UNITS 8 C_FLAGS -include "${TESSEL_LOCKSTEP_SHIM}")
  # The same programs as plain units, the form the products run: the cartridge itself, or its
  # first TESSEL_PLAIN_FUZZ_PROGRAMS programs alone (a smaller cartridge compiles sooner).
  set(plain_cart cg_fuzz)
  if(NOT TESSEL_PLAIN_FUZZ_PROGRAMS EQUAL TESSEL_LOCKSTEP_FUZZ_PROGRAMS)
    set(plain_cart cg_fuzz_plain)
    tessel_fuzz_cart(cg_fuzz_plain ${TESSEL_PLAIN_FUZZ_PROGRAMS})
  endif()
  set(plain_out "${TESSEL_FIXTURE_DIR}/${plain_cart}")
  tessel_generated_units(NAME gen_cg_fuzz_plain KIND cart IMAGE "${plain_out}.gba" CONFIG "${plain_out}.toml"
                         DEPENDS fixture_${plain_cart} UNITS 8)
  target_compile_definitions(gen_cg_fuzz_plain INTERFACE TESSEL_FUZZ_CART="${plain_cart}")
endif()

# tessel_synth_units(ROUTINES n PASSES p [ON_REQUEST]): the synthetic cartridge of synth_cart
# (fixtures/synth_<n>.gba, its routines run p times to a defined end) and its units, gen_synth_<n>,
# with one declared unit file per 15 routines (the code is denser than the build's rule of thumb
# assumes). ON_REQUEST leaves the image and units out of the default build: a game-sized
# cartridge is minutes of compiling, built only for the benchmark that names it.
function(tessel_synth_units)
  cmake_parse_arguments(ARG "ON_REQUEST" "ROUTINES;PASSES" "" ${ARGN})
  set(name synth_${ARG_ROUTINES})
  if(TARGET gen_${name} OR NOT TARGET synth_cart)
    return()
  endif()
  set(image "${TESSEL_FIXTURE_DIR}/${name}.gba")
  add_custom_command(OUTPUT "${image}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${TESSEL_FIXTURE_DIR}"
    COMMAND synth_cart --routines ${ARG_ROUTINES} --passes ${ARG_PASSES} --out "${image}"
    DEPENDS synth_cart COMMENT "Writing the synthetic cartridge of ${ARG_ROUTINES} routines" VERBATIM)
  if(ARG_ON_REQUEST)
    add_custom_target(fixture_${name} DEPENDS "${image}")
  else()
    add_custom_target(fixture_${name} ALL DEPENDS "${image}")
  endif()
  math(EXPR files "${ARG_ROUTINES} / 15 + 8")
  tessel_generated_units(NAME gen_${name} KIND cart IMAGE "${image}" DEPENDS fixture_${name} UNIT_FILES ${files})
  if(ARG_ON_REQUEST)
    set_target_properties(gen_${name}_units PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  target_compile_definitions(gen_${name} INTERFACE SYNTH_CART="${image}" SYNTH_ROUTINES=${ARG_ROUTINES}
                             SYNTH_PASSES=${ARG_PASSES})
endfunction()
# The small synthetic cartridge of the codegen test and the benchmark's default build, and the
# game-sized ones of the scale benchmarks (passes enough that their counted frames end before
# the run does).
tessel_synth_units(ROUTINES 128 PASSES 2)
tessel_synth_units(ROUTINES 1500 PASSES 20 ON_REQUEST)
tessel_synth_units(ROUTINES 6000 PASSES 20 ON_REQUEST)

# Links the fuzz cartridge's units (gen_cg_fuzz_ls or gen_cg_fuzz_plain) and the test BIOS's, which
# takes its interrupts, into a test, or tells it that it has none (TESSEL_NO_FUZZ_UNITS).
function(tessel_link_fuzz_units target units)
  if(TARGET ${units} AND TARGET gen_test_bios)
    target_link_libraries(${target} PRIVATE ${units} gen_test_bios)
  else()
    target_compile_definitions(${target} PRIVATE TESSEL_NO_FUZZ_UNITS=1)
  endif()
endfunction()
