# The fixture Japanese cartridge in the test's own runtime, as for the determinism test, and the
# fixture's colours.
include("${CMAKE_CURRENT_LIST_DIR}/jp_determinism.cmake")
target_link_libraries(${t} PRIVATE jp_fixture)
