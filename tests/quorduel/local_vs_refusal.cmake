# The fixture game host, driven over its TCP server, with the fixture combat module beside it.
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/fixture_module.cmake")
