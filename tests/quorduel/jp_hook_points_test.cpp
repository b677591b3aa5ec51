// The combat module's hooks on the Japanese cartridge against config/jp.toml (the player's
// cartridge) and config/jp_fight.toml (the fixture one), and against the fixture's units.
#include "product/hook_points_check.h"
#include "product/jp_cartridge.h"
#include "quorduel/jp_combat_driver.h"

#include <set>
#include <string>
#include <utility>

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

// The module calls these routines from its hooks: each configuration makes them Thumb
// function entries, so the calls run generated code on any image, not the bridge.
TEST(JpHookPoints, RoutinesTheModuleCallsAreFunctionEntries) {
  for (const char* config : {"jp.toml", "jp_fight.toml"}) {
    SCOPED_TRACE(config);
    tessel_gen::GenConfig cfg;
    std::string error;
    ASSERT_TRUE(tessel_gen::parse_gen_config(
        hook_points::read(std::string(TESSEL_SOURCE_DIR) + "/config/" + config), &cfg, &error))
        << error;
    std::set<std::pair<uint32_t, bool>> extra;
    for (const auto& e : cfg.extra_funcs) extra.emplace(e.addr, e.thumb);
    EXPECT_TRUE(extra.contains({quor::jp::kStoreKeysPc, true}));
    EXPECT_TRUE(extra.contains({quor::jp::kHumanRightPc, true}));
  }
}

}  // namespace
