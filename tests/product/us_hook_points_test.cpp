// The product's hooks on the US cartridge against config/us.toml, and against the units of
// the fixture cartridge generated from it; the same for the routines the game host calls.
#include "product/hook_points_check.h"
#include "product/product_hooks.h"
#include "product/us_cartridge.h"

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

// The host calls the cursor-sound routine itself: the configuration makes it a function entry
// whatever the finder reaches in an image, so the call runs generated code, not the bridge.
TEST(UsHookPoints, RoutinesTheHostCallsAreFunctionEntries) {
  const std::string path = std::string(TESSEL_SOURCE_DIR) + "/config/us.toml";
  tessel_gen::GenConfig cfg;
  std::string error;
  ASSERT_TRUE(tessel_gen::parse_gen_config(hook_points::read(path), &cfg, &error)) << error;
  std::set<std::pair<uint32_t, bool>> extra;
  for (const auto& e : cfg.extra_funcs) extra.emplace(e.addr, e.thumb);
  EXPECT_TRUE(extra.contains({quor::us::kCursorFeedbackPc, true})) << "no [[extra_func]] for the cursor sound";
  if (!hook_points::units_built()) GTEST_SKIP() << "fixture units not built";
  char entry[40];
  std::snprintf(entry, sizeof entry, "{0x%08Xu, 1, ", quor::us::kCursorFeedbackPc);
  EXPECT_NE(hook_points::read(GENERATED_DIR "/cart_tables.c").find(entry), std::string::npos)
      << "no Thumb function at the cursor sound in the fixture units";
}

}  // namespace
