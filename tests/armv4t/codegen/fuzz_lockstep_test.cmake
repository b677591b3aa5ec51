include("${PROJECT_SOURCE_DIR}/tests/armv4t/codegen/units.cmake")
tessel_link_fuzz_units(${t} gen_cg_fuzz_ls)
