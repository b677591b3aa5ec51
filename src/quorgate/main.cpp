/*
 * Registers the digests expected for both cartridges and the BIOS before the launcher takes over
 * the process.
 */
#include "quorgate/launcher.h"
#include "quorgate_identity.h"

int main(int argc, char** argv) {
  quor::set_expected_digest(quor::kUsCartridge, QUORGATE_US_ROM_SHA256);
  quor::set_expected_digest(quor::kJpCartridge, QUORGATE_JP_ROM_SHA256);
  quor::set_expected_digest(quor::kGbaBios, QUORGATE_BIOS_SHA1);
  return quor::launcher_main(argc, argv);
}
