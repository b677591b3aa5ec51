// Join codes and invitation links: any text either gives the one join-code
// error or a code whose canonical form reads back as the same code.
#include <stdexcept>

#include "fuzz_target.h"
#include "product/joincode/join_code.h"

// Parses the input as a join code and, if that succeeds, formats the result both as a bare code
// and as a link and parses each again. Only the first parse sits inside the try, so a refusal
// there is a normal outcome, while an exception from a later parse goes uncaught and ends the
// process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessel::fuzz::check;
  quor::JoinCode code;
  try {
    code = quor::parse_join_code(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::runtime_error& e) {
    check(std::string(e.what()) == quor::kJoinCodeErrorText, "every refusal is the join-code error", e.what());
    return 0;
  }
  const std::string text = quor::format_join_code(code);
  check(text.size() == quor::kJoinCodeLength, "a code has its length", text);
  check(quor::parse_join_code(text) == code, "a code round-trips", text);
  check(quor::parse_join_code(quor::format_invite_link(code)) == code, "an invitation link round-trips", text);
  return 0;
}

void tessel_fuzz_seeds(std::vector<tessel::fuzz::Bytes>& seeds) {
  quor::JoinCode code;
  code.public_ipv4 = 0x0A0B0C0Du;
  code.public_port = 7000;
  code.lan_ipv4 = 0x0101A8C0u;
  code.lan_port = 7001;
  // Sixteen different bytes: 3, 20, 37 and so on; the last is 258, which the cast wraps to 2.
  for (int i = 0; i < 16; ++i) code.room_key[i] = static_cast<uint8_t>(i * 17 + 3);
  code.public_endpoint_learned = true;
  seeds.push_back(tessel::fuzz::bytes_of(quor::format_join_code(code)));
  code.lan_ipv4 = 0;
  code.use_nat_traversal = true;
  // The spaces and the newline put whitespace around the link in the input.
  seeds.push_back(tessel::fuzz::bytes_of("  " + quor::format_invite_link(code) + "\n"));
}
