# The short soak CI runs: a few fixed seeds of the restless player, side by side, on the
# sanitizer build of the fixture launcher, game host and combat module. A failure prints the
# seed, the step and the actions; scripts/soak.sh --seed S --steps N replays it. The optimised
# build and long runs are scripts/soak.sh's.
if(TESSEL_SANITIZE AND TARGET soak AND TARGET quorgate_fixture AND TARGET quor_rendezvous)
  set(SOAK_CI_SEEDS 3 CACHE STRING "seeds of the CI soak, run side by side")
  set(SOAK_CI_STEPS 60 CACHE STRING "actions of each seed of the CI soak")
  add_test(NAME soak_walk
           COMMAND soak --seed 1 --seeds ${SOAK_CI_SEEDS} --jobs ${SOAK_CI_SEEDS} --steps ${SOAK_CI_STEPS}
                   --work "${PROJECT_BINARY_DIR}/soak-ci"
           WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
  # Started first (the longest test), with a CPU for each seed's game hosts.
  set_tests_properties(soak_walk PROPERTIES LABELS soak TIMEOUT 600 COST 10000 PROCESSORS ${SOAK_CI_SEEDS}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
endif()
