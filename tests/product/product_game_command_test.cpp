// Argument rules of the "quor_" commands and the text of their replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json_reader.h"
#include "product/front_end.h"
#include "product/product_game_command.h"

namespace quor {
namespace {

// A parse failure is recorded but doesn't stop the test, because ASSERT macros can't be used in a
// function that returns a value; the caller then checks whatever v holds.
tessel::JsonValue doc(const std::string& text) {
  tessel::JsonValue v;
  EXPECT_TRUE(tessel::JsonReader(text).parse(v)) << text;
  return v;
}

TEST(ProductCommandArguments, PortFramesEnabledAndMasks) {
  // Numbers are clamped to 1..65535 and lose their fraction, and numeric text is accepted, hex
  // included; a missing, empty or boolean port gives 7000.
  const std::pair<const char*, uint16_t> ports[] = {
      {"{}", 7000},           {"{\"port\":0}", 1},        {"{\"port\":-5}", 1},      {"{\"port\":70000}", 65535},
      {"{\"port\":7001.9}", 7001}, {"{\"port\":\"0x20\"}", 32}, {"{\"port\":\"\"}", 7000}, {"{\"port\":true}", 7000},
  };
  for (const auto& [text, port] : ports) EXPECT_EQ(command_port(doc(text)), port) << text;
  // The count is clamped to 3..18000 after the cut to 32 bits, so 4294967297 (2^32 + 1) becomes 1
  // and is then raised to 3.
  const std::pair<const char*, uint32_t> frames[] = {
      {"{}", 240}, {"{\"frames\":1}", 3}, {"{\"frames\":100000}", 18000}, {"{\"frames\":600}", 600},
      {"{\"frames\":4294967297}", 3},  // taken as 32 bits: 1
  };
  for (const auto& [text, n] : frames) EXPECT_EQ(command_frames(doc(text)), n) << text;
  // Only false and a numeric zero switch it off; text and null leave the default of true.
  const std::pair<const char*, bool> enabled[] = {
      {"{}", true},  {"{\"enabled\":false}", false}, {"{\"enabled\":true}", true}, {"{\"enabled\":0}", false},
      {"{\"enabled\":2}", true}, {"{\"enabled\":\"no\"}", true},      {"{\"enabled\":null}", true},
  };
  for (const auto& [text, on] : enabled) EXPECT_EQ(command_enabled(doc(text)), on) << text;
  // Player 1 takes the low half and player 2 the high half, each cut to ten bits: 4095 becomes
  // 0x3FF, and p2 = 8 becomes 8 << 16.
  EXPECT_EQ(command_scripted_masks(doc("{\"p1\":1023,\"p2\":1023}")), 0x03FF03FFu);
  EXPECT_EQ(command_scripted_masks(doc("{\"p1\":4095,\"p2\":65535}")), 0x03FF03FFu);
  EXPECT_EQ(command_scripted_masks(doc("{\"p2\":8}")), 0x00080000u);
}

TEST(ProductCommands, LinesThatAreNotProductCommandsFallThrough) {
  std::string reply;
  auto append = [](void* sink, const char* bytes, size_t n) { static_cast<std::string*>(sink)->append(bytes, n); };
  // The join line falls through as well, since no online lobby is open here.
  for (const char* line : {"ping", "{\"cmd\":\"ping\"}", "{\"cmd\":5}", "[1]", "{\"cmd\":\"quor_unknown\"}",
                           "{\"cmd\":\"quor_online_join\",\"invite\":\"x\"}"}) {
    EXPECT_EQ(product_game_command(line, append, &reply), 0) << line;
  }
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(product_game_command("{\"cmd\":\"quor_input\",\"p1\":5,\"p2\":6,\"enabled\":false}", append, &reply), 1);
  EXPECT_EQ(reply, "{\"ok\":true}");
  // The masks are stored even though the same command turns scripted input off.
  EXPECT_EQ(front_end().scripted_masks.load(), 0x00060005u);
  EXPECT_EQ(front_end().scripted.load(), 0);
}

TEST(ProductCommands, SelectorPixelsAreSixHexDigitsPerPixel) {
  std::vector<uint16_t> surface(240 * 160, 0);
  surface[0] = 0x7FFF;
  surface[1] = 0x001F;
  // Green is 1 of 31 here, which widens to 08, while a full 31 widens to ff.
  surface[240 * 160 - 1] = 0x8000 | (1 << 5);  // bit 15 is not a colour
  const std::string r = selector_pixels_reply(surface.data());
  const std::string head = "{\"ok\":true,\"w\":240,\"h\":160,\"data\":\"";
  // 38400 pixels of six digits each, then the closing quote and brace.
  ASSERT_EQ(r.size(), head.size() + 230400 + 2);
  EXPECT_EQ(r.substr(0, head.size()), head);
  EXPECT_EQ(r.substr(head.size(), 12), "ffffffff0000");
  EXPECT_EQ(r.substr(r.size() - 8), "000800\"}");
}

}  // namespace
}  // namespace quor
