include("${CMAKE_CURRENT_LIST_DIR}/fixture_module.cmake")
