# Writes the fixture launcher's quorgate_identity.h: the digests of the fixture images.
# -DUS=<us cartridge> -DJP=<japanese cartridge> -DBIOS=<bios> -DIN=<template> -DOUT=<header>
file(SHA256 "${US}" QUORGATE_US_ROM_SHA256)
file(SHA256 "${JP}" QUORGATE_JP_ROM_SHA256)
file(SHA1 "${BIOS}" QUORGATE_BIOS_SHA1)
configure_file("${IN}" "${OUT}" @ONLY)
