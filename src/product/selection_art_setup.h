// The selection-art pack at start-up: built through the combat module from the player's own
// cartridge when it is missing, built again when it is damaged, and loaded for the select.
#pragma once

#include <string>

#include "product/product_hooks.h"

namespace quor {

// The BIOS the start-up import reads: the --bios value, or else the path bios.cfg beside the
// program remembers (the one the session will take), when it is text that names a file.
std::string selection_art_bios_path(const std::string& requested, const std::string& argv0);

// What stands in the way of building the pack from these inputs, one line each naming the file,
// its option and what is wrong with it; empty when nothing is seen to be wrong (the module's own
// checks still decide).
std::string selection_art_input_problem(const std::string& jp_rom_path, const std::string& bios_path,
                                        const std::string& jp_rom_sha256);

// Builds the pack at pack_path through the combat module (paths.module_path), which is unloaded
// again right after the call, from paths.jp_rom_path and paths.bios_path. Throws
// std::runtime_error with the message for the player.
void import_selection_art(const ProductPaths& paths, const std::string& pack_path);

// Moves a damaged pack aside: "<pack>.bad", or "<pack>.bad.2" and on when an older, different
// copy holds the name; a pack equal to a copy already kept is removed. Returns the copy's path,
// empty (with the reason in *error) when it could not be kept, the pack then left in place.
std::string keep_damaged_pack(const std::string& pack_path, std::string* error);

// Makes paths.pack_path a pack the game host can use and loads it for the select: a missing one
// is built; one that cannot be loaded is kept aside and built again, once. A good pack is never
// rebuilt. Throws std::runtime_error naming the pack and the reason when no usable pack can be had
// (and a file-system error when the pack's status cannot be read).
void prepare_selection_art(const ProductPaths& paths);

}  // namespace quor
