# Runs the generated-unit test host in a window on a private X server.
include("${PROJECT_SOURCE_DIR}/tests/host/x11_client.cmake")
if(TARGET tessel_run_demo)
  add_dependencies(${t} tessel_run_demo)
endif()
