include("${PROJECT_SOURCE_DIR}/tests/host/x11_client.cmake")
