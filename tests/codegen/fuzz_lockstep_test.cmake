include("${PROJECT_SOURCE_DIR}/tests/codegen/units.cmake")
tessel_link_fuzz_units(${t} gen_cg_fuzz_ls)
