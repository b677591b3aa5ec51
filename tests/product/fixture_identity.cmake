# Writes the fixture build's quorhost_identity.h: the digests of the fixture images it runs on.
# -DUS=<us cartridge> -DJP=<japanese cartridge> -DMODULE=<file name> -DOUT=<header>
file(SHA1 "${US}" us_sha1)
file(SHA256 "${JP}" jp_sha256)
# FNV-1a of the menu label as the cartridge draws it: OBJ tiles 196-213 of its tile data at
# ROM offset 0x100000.
math(EXPR label_offset "0x100000 + 196 * 32")
file(READ "${US}" label HEX OFFSET ${label_offset} LIMIT 576)
set(h 2166136261)
foreach(i RANGE 0 575)
  math(EXPR at "${i} * 2")
  string(SUBSTRING "${label}" ${at} 2 byte)
  math(EXPR h "((${h} ^ 0x${byte}) * 16777619) & 0xFFFFFFFF")
endforeach()
math(EXPR h "${h}" OUTPUT_FORMAT HEXADECIMAL)
file(WRITE "${OUT}.tmp"
"// The fixture build of quorhost: digests of the fixture cartridges it runs on.
#pragma once

#define QUOR_US_ROM_SHA1 \"${us_sha1}\"
#define QUOR_JP_ROM_SHA256 \"${jp_sha256}\"
#define QUOR_US_MENU_LABEL_FNV1A ${h}u
#define QUOR_COMBAT_MODULE_NAME \"${MODULE}\"
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
