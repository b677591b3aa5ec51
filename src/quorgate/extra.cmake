# The supported images' digests come from the product's build settings.
target_include_directories(tessel_quorgate PRIVATE "${PROJECT_BINARY_DIR}/generated_include")
# The launcher's identity: the images it accepts. The product build takes them from the same
# settings; the fixture build (tests/quorgate) writes its own from the fixture images.
string(TOLOWER "${TESSEL_PLAYER_US_ROM_SHA256}" QUORGATE_US_ROM_SHA256)
string(TOLOWER "${TESSEL_PLAYER_JP_ROM_SHA256}" QUORGATE_JP_ROM_SHA256)
string(TOLOWER "${TESSEL_PLAYER_BIOS_SHA1}" QUORGATE_BIOS_SHA1)
configure_file("${dir}/quorgate_identity.h.in" "${PROJECT_BINARY_DIR}/quorgate_identity/quorgate_identity.h" @ONLY)
add_executable(quorgate "${dir}/main.cpp")
target_include_directories(quorgate PRIVATE "${PROJECT_BINARY_DIR}/quorgate_identity")
target_link_libraries(quorgate PRIVATE tessel_quorgate)
# The product folder, the build's top folder: the notices beside quorhost, libquorduel.so and quorgate.
include("${PROJECT_SOURCE_DIR}/cmake/game_folder.cmake")
quor_folder_notices(product_notices "${PROJECT_BINARY_DIR}")
