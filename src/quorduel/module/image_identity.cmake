# Writes a quorduel_identity.h from the images themselves (fixture builds):
# -DJP=<japanese cartridge> -DBIOS=<bios image> -DIN=<quorduel_identity.h.in> -DOUT=<header>
file(SHA1 "${JP}" QUOR_MODULE_JP_ROM_SHA1)
file(SHA256 "${JP}" QUOR_MODULE_JP_ROM_SHA256)
file(SHA1 "${BIOS}" QUOR_MODULE_BIOS_SHA1)
configure_file("${IN}" "${OUT}.tmp" @ONLY)
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
