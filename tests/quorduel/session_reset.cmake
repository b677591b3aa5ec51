# The fixture Japanese cartridge and its generated units, as the determinism test links them,
# and the archives whose writable symbols a session's state takes in.
include("${CMAKE_CURRENT_LIST_DIR}/jp_determinism.cmake")
include("${PROJECT_SOURCE_DIR}/tests/session/state_archives.cmake")
