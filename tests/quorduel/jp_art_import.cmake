include("${CMAKE_CURRENT_LIST_DIR}/fixture_module.cmake")
target_link_libraries(${t} PRIVATE jp_fixture)
