// quorhost: runs the US cartridge with the product's options, hooks and commands.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "product/host_arguments.h"
#include "product/pending_invitation.h"
#include "product/product_hooks.h"
#include "product/selection_art_setup.h"
#include "quorhost_identity.h"
#include "session/run_game.h"

int main(int argc, char** argv) {
  tessel::RunOptions options;
  options.title = "Velkan Quor: Tarnhold (US)";
  options.expected_rom_sha1 = QUOR_US_ROM_SHA1;
  options.replay_capture_default = 0;

  // Declared outside the try block because the argument pointers handed to run_game point into its
  // strings.
  quor::HostArguments args;
  try {
    args = quor::scan_host_arguments(argc, argv);
    const std::string exe_folder = tessel::platform::executable_folder();
    if (exe_folder.empty()) throw std::runtime_error("Cannot find the folder of the running program.");
    quor::ProductPaths paths;
    paths.jp_save_path = quor::jp_save_path(args, exe_folder);
    // The art pack and the combat module are found next to the program, whatever the current
    // folder is.
    paths.pack_path = exe_folder + "/assets/orvane-selection.bin";
    paths.module_path = exe_folder + "/" + QUOR_COMBAT_MODULE_NAME;
    paths.jp_rom_path = args.jp_rom_path;
    // The import comes before the session finds its images; the session's choice replaces this.
    paths.bios_path = quor::selection_art_bios_path(args.bios_path, argv[0]);
    paths.jp_tcp_port = args.jp_tcp_port;
    paths.label_digest = QUOR_US_MENU_LABEL_FNV1A;
    paths.jp_rom_sha256 = QUOR_JP_ROM_SHA256;
    // An import is a run of its own: it ends here with 0, before any hook is installed or the game
    // started.
    if (!args.import_target.empty()) {
      quor::import_selection_art(paths, args.import_target);
      return 0;
    }
    quor::prepare_selection_art(paths);
    if (!args.join_code.empty()) quor::store_pending_invitation(args.join_code);
    quor::install_product_hooks(options, paths);
  } catch (const std::exception& e) {
    // Errors thrown during the setup end up here as one line on stderr and exit code 2.
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  std::vector<char*> passed;
  for (std::string& a : args.passed) passed.push_back(a.data());
  // The list ends with a null pointer like a regular argv, and the count leaves it out: three
  // arguments make four entries and a count of 3.
  passed.push_back(nullptr);
  return tessel::run_game(static_cast<int>(passed.size()) - 1, passed.data(), options);
}
