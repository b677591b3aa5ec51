# Digests of the player's images the product accepts, compiled into product/image_digests.h.
# Empty means no image of that kind is known: nothing matches it.
set(TESSEL_PLAYER_BIOS_SHA1 "300c20df6731a33952ded8c436f7f186d25d3492" CACHE STRING "SHA-1 the BIOS must have")
set(TESSEL_PLAYER_US_ROM_SHA1 "" CACHE STRING "SHA-1 the US cartridge must have")
set(TESSEL_PLAYER_US_ROM_SHA256 "" CACHE STRING "SHA-256 the US cartridge must have")
set(TESSEL_PLAYER_JP_ROM_SHA1 "" CACHE STRING "SHA-1 the Japanese cartridge must have")
set(TESSEL_PLAYER_JP_ROM_SHA256 "" CACHE STRING "SHA-256 the Japanese cartridge must have")
foreach(v BIOS_SHA1 US_ROM_SHA1 US_ROM_SHA256 JP_ROM_SHA1 JP_ROM_SHA256)
  string(TOLOWER "${TESSEL_PLAYER_${v}}" TESSEL_DIGEST_${v})
endforeach()
set(product_generated "${PROJECT_BINARY_DIR}/generated_include")
configure_file("${dir}/image_digests.h.in" "${product_generated}/product/image_digests.h" @ONLY)
target_include_directories(tessel_product PUBLIC "${product_generated}")

if(EXISTS "${dir}/main.cpp")
  add_executable(quorhost "${dir}/main.cpp")
  target_link_libraries(quorhost PRIVATE tessel_product)
endif()
