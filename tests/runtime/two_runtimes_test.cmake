include("${CMAKE_CURRENT_LIST_DIR}/two_runtimes.cmake")
