# The runtime carries weak stand-ins for these; name them up front so that a
# program linking this library always takes the real ones from it.
target_link_options(tessel_selfheal INTERFACE
  "LINKER:--undefined=runtime_dispatch_miss"
  "LINKER:--undefined=runtime_bridge_interpret"
  "LINKER:--undefined=runtime_force_interpret_step"
  "LINKER:--undefined=runtime_fatal"
  "LINKER:--undefined=self_heal_run_overlay")
