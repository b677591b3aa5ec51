target_compile_definitions(${t} PRIVATE TESSEL_STATE_GOLDENS_DIR="${PROJECT_SOURCE_DIR}/tests/machine/state_goldens")
