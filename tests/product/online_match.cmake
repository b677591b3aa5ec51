# Two fixture game hosts with the fixture combat module beside each, in windows (Xvfb).
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
include("${PROJECT_SOURCE_DIR}/tests/quorduel/fixture_module.cmake")
include("${PROJECT_SOURCE_DIR}/tests/host/x11_client.cmake")
