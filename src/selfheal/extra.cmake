# The runtime carries weak stand-ins for these; name them up front so that a
# program linking this library always takes the real ones from it.
target_link_options(tessel_selfheal INTERFACE
  "LINKER:--undefined=runtime_dispatch_miss"
  "LINKER:--undefined=runtime_bridge_interpret"
  "LINKER:--undefined=runtime_force_interpret_step"
  "LINKER:--undefined=runtime_fatal"
  "LINKER:--undefined=self_heal_run_overlay")

# Run-time overlays: the compiler the gcc back-end runs by default, and the
# source root whose src/runtime holds the overlay header.
set(TESSEL_HEAL_CXX "g++" CACHE STRING "Compiler of the gcc overlay back-end (TESSEL_HEAL_CXX overrides it)")
target_compile_definitions(tessel_selfheal PRIVATE
  TESSEL_HEAL_CXX_DEFAULT="${TESSEL_HEAL_CXX}"
  TESSEL_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
