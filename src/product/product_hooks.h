// Installing the product into a session: the selection-art pack, the front-end's paths, the
// four guest hooks on the US cartridge and the RunOptions callbacks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "product/guest_hook.h"
#include "session/run_options.h"

namespace quor {

struct ProductPaths {
  std::string pack_path;
  std::string jp_rom_path;
  std::string bios_path;
  std::string jp_save_path;
  std::string module_path;
  int32_t jp_tcp_port = 0;
  uint32_t label_digest = 0;
  std::string jp_rom_sha256;  // the cartridge the selection-art pack must come from
};

// The four hooks on the US cartridge, registered and enabled by install_product_hooks;
// config/us.toml names the same points.
std::span<const GuestHook> product_hooks();

// Stores the paths and registers the hooks; the select draws from the pack that
// prepare_selection_art (product/selection_art_setup.h) loaded.
void install_product_hooks(tessel::RunOptions& options, const ProductPaths& paths);

// Loads the pack into the front-end's store; throws std::runtime_error.
void load_front_end_art(const std::string& pack_path, const std::string& jp_rom_sha256);

}  // namespace quor
