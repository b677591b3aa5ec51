# Digests of the player's images the product accepts, compiled into product/image_digests.h.
# Empty means no image of that kind is known: nothing matches it.
set(TESSEL_PLAYER_BIOS_SHA1 "300c20df6731a33952ded8c436f7f186d25d3492" CACHE STRING "SHA-1 the BIOS must have")
set(TESSEL_PLAYER_US_ROM_SHA1 "" CACHE STRING "SHA-1 the US cartridge must have")
set(TESSEL_PLAYER_US_ROM_SHA256 "" CACHE STRING "SHA-256 the US cartridge must have")
set(TESSEL_PLAYER_JP_ROM_SHA1 "" CACHE STRING "SHA-1 the Japanese cartridge must have")
set(TESSEL_PLAYER_JP_ROM_SHA256 "" CACHE STRING "SHA-256 the Japanese cartridge must have")
# 32-bit FNV-1a of the US main-menu label tiles (0x06011880..0x06011ABF) as the game draws them;
# the default is the digest of the us_menu fixture cartridge's label.
set(QUOR_US_MENU_LABEL_FNV1A "0xC4CDF282" CACHE STRING "FNV-1a digest of the US menu label the game host rewrites")
# File name of the combat module beside quorhost.
set(QUOR_COMBAT_MODULE_NAME "libquorduel.so" CACHE STRING "File name of the combat module quorhost loads")
foreach(v BIOS_SHA1 US_ROM_SHA1 US_ROM_SHA256 JP_ROM_SHA1 JP_ROM_SHA256)
  string(TOLOWER "${TESSEL_PLAYER_${v}}" TESSEL_DIGEST_${v})
endforeach()
set(product_generated "${PROJECT_BINARY_DIR}/generated_include")
configure_file("${dir}/image_digests.h.in" "${product_generated}/product/image_digests.h" @ONLY)
target_include_directories(tessel_product PUBLIC "${product_generated}")

# quorhost's identity: what this build of the game host accepts. The product build takes it from
# the settings above; the fixture build (tests/product) writes its own from the fixture images.
set(QUOR_IDENTITY_US_ROM_SHA1 "${TESSEL_DIGEST_US_ROM_SHA1}")
set(QUOR_IDENTITY_JP_ROM_SHA256 "${TESSEL_DIGEST_JP_ROM_SHA256}")
set(QUOR_IDENTITY_LABEL_FNV1A "${QUOR_US_MENU_LABEL_FNV1A}")
set(QUOR_IDENTITY_MODULE_NAME "${QUOR_COMBAT_MODULE_NAME}")
configure_file("${dir}/quorhost_identity.h.in" "${PROJECT_BINARY_DIR}/quorhost_identity/quorhost_identity.h" @ONLY)

if(EXISTS "${dir}/main.cpp")
  # The player's BIOS and US cartridge units when their digests match; otherwise that code runs
  # through the interpreter bridge. Never linked with -rdynamic: the combat module keeps its
  # own runtime.
  include("${PROJECT_SOURCE_DIR}/cmake/generated.cmake")
  if(NOT TARGET gen_player_bios)
    tessel_player_units(NAME gen_player_bios KIND bios IMAGE "${TESSEL_PLAYER_BIOS}" SHA1 "${TESSEL_PLAYER_BIOS_SHA1}"
                        CONFIG "${PROJECT_SOURCE_DIR}/config/gba_bios.toml")
  endif()
  if(NOT TARGET gen_player_us)
    tessel_player_units(NAME gen_player_us KIND cart IMAGE "${TESSEL_PLAYER_US_ROM}" SHA1 "${TESSEL_PLAYER_US_ROM_SHA1}"
                        CONFIG "${PROJECT_SOURCE_DIR}/config/us.toml")
  endif()
  add_executable(quorhost "${dir}/main.cpp")
  target_include_directories(quorhost PRIVATE "${PROJECT_BINARY_DIR}/quorhost_identity")
  target_link_libraries(quorhost PRIVATE tessel_product gen_player_bios gen_player_us)
endif()

# The servers the online room uses to learn its public endpoint and to meet its opponent. Tests
# never use these: they run their own on 127.0.0.1.
set(QUOR_STUN_HOST "stun.l.google.com" CACHE STRING "Public STUN server the online room asks")
set(QUOR_STUN_PORT "19302" CACHE STRING "Port of the STUN server")
set(QUOR_RENDEZVOUS_HOST "" CACHE STRING "Rendezvous server (tools/quor_rendezvous) of the online room; empty for none")
set(QUOR_RENDEZVOUS_PORT "14763" CACHE STRING "Port of the rendezvous server")
set_property(SOURCE "${dir}/online_room.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
             "QUOR_STUN_HOST=\"${QUOR_STUN_HOST}\"" "QUOR_STUN_PORT=${QUOR_STUN_PORT}"
             "QUOR_RENDEZVOUS_HOST=\"${QUOR_RENDEZVOUS_HOST}\"" "QUOR_RENDEZVOUS_PORT=${QUOR_RENDEZVOUS_PORT}")
