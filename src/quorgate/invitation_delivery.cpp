// Handing a join code to a running game over the per-user invitation channel.
#include "platform/invite_channel.h"
#include "product/joincode/join_code.h"
#include "quorgate/launcher.h"

namespace quor {

int deliver_invitation(const std::string& game_program, const std::string& join_text) {
  const std::string code = format_join_code(parse_join_code(join_text));
  std::string bytes = code;
  bytes.push_back('\0');
  return tessel::platform::send_invitation(game_program, bytes, 750);
}

}  // namespace quor
