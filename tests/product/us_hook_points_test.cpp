// The product's hooks on the US cartridge against config/us.toml, and against the units of
// the fixture cartridge generated from it.
#include "product/hook_points_check.h"
#include "product/product_hooks.h"

namespace {

TEST(UsHookPoints, TheConfigurationNamesTheRegisteredHooks) {
  const auto hooks = hook_points::registered(quor::product_hooks());
  EXPECT_EQ(hooks.size(), 4u);
  EXPECT_EQ(hook_points::configured("us.toml"), hooks);
}

TEST(UsHookPoints, GeneratedUnitsCallTheRegistryAtTheRegisteredHooksAlone) {
  if (!hook_points::units_built()) GTEST_SKIP() << "fixture units not built";
  hook_points::expect_units_carry(hook_points::registered(quor::product_hooks()));
}

}  // namespace
