# The fixture game host in a window (Xvfb).
include("${PROJECT_SOURCE_DIR}/tests/product/quorhost_session.cmake")
include("${PROJECT_SOURCE_DIR}/tests/host/x11_client.cmake")
