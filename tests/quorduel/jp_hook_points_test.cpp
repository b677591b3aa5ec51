// The combat module's hooks on the Japanese cartridge against config/jp.toml (the player's
// cartridge) and config/jp_fight.toml (the fixture one), and against the fixture's units.
#include "product/hook_points_check.h"
#include "quorduel/jp_combat_driver.h"

namespace {

TEST(JpHookPoints, EveryConfigurationNamesTheRegisteredHooks) {
  const auto hooks = hook_points::registered(quor::jp_hooks());
  EXPECT_EQ(hooks.size(), 2u);
  for (const char* config : {"jp.toml", "jp_fight.toml"}) {
    SCOPED_TRACE(config);
    EXPECT_EQ(hook_points::configured(config), hooks);
  }
}

TEST(JpHookPoints, GeneratedUnitsCallTheRegistryAtTheRegisteredHooksAlone) {
  if (!hook_points::units_built()) GTEST_SKIP() << "fixture units not built";
  hook_points::expect_units_carry(hook_points::registered(quor::jp_hooks()));
}

}  // namespace
