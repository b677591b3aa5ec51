#include "quorduel/donor_reader.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quor::unpack_le_resource;

std::vector<uint8_t> le(uint32_t size, std::vector<uint8_t> stream) {
  std::vector<uint8_t> r = {'L', 'e', static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8),
                            static_cast<uint8_t>(size >> 16), 0};
  for (uint8_t b : stream) r.push_back(b);
  return r;
}

std::string error_of(const std::vector<uint8_t>& r) {
  try {
    unpack_le_resource(r.data(), r.size());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(UnpackLe, DecodesEveryCode) {
  const struct {
    const char* what;
    std::vector<uint8_t> resource;
    std::vector<uint8_t> out;
  } cases[] = {
      {"one literal", le(1, {0x02, 'a'}), {'a'}},
      {"three literals", le(3, {0x03, 'a', 'b', 'c'}), {'a', 'b', 'c'}},
      // Code 1 operand 0: distance 1, length 2.
      {"short reference repeats the last byte", le(3, {0x06, 'x', 0x00}), {'x', 'x', 'x'}},
      {"short reference, longest", le(66, {0x06, 'x', 0xFC}), std::vector<uint8_t>(66, 'x')},
      // Code 0: v = 0x0000 -> distance 5, length 3; copies overlap.
      {"long reference", le(9, {0x0F, 'a', 'b', 'c', 'd', 'e', 'f', 0x00, 0x00}),
       {'a', 'b', 'c', 'd', 'e', 'f', 'b', 'c', 'd'}},
      // Output complete after the first code: the later codes take no operands.
      {"unneeded codes read nothing", le(1, {0x00 | 0x02, 'q'}), {'q'}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> got;
    try {
      got = unpack_le_resource(c.resource.data(), c.resource.size());
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
      continue;
    }
    EXPECT_EQ(got, c.out) << c.what;
  }
}

TEST(UnpackLe, RefusesMalformedStreams) {
  const struct {
    const char* what;
    std::vector<uint8_t> resource;
    const char* error;
  } cases[] = {
      {"size 0", le(0, {0x02, 'a'}), "Invalid donor decompression size"},
      {"no control byte", le(1, {}), "Truncated compressed donor resource"},
      {"literal missing", le(1, {0x02}), "Truncated compressed donor resource"},
      {"literal group cut", le(3, {0x03, 'a', 'b'}), "Truncated compressed donor resource"},
      {"long operand cut", le(9, {0x03, 'a', 'b', 'c', 0x00}), "Truncated compressed donor resource"},
      {"reference before any output", le(2, {0x01, 0x00}), "Invalid donor back reference"},
      // Distance 2 with one byte written.
      {"reference too far", le(3, {0x06, 'x', 0x01}), "Invalid donor back reference"},
      {"literal group past the size", le(2, {0x03, 'a', 'b', 'c'}), "Donor decompression exceeded its declared size"},
      {"reference past the size", le(3, {0x06, 'x', 0x04}), "Donor decompression exceeded its declared size"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.resource), c.error) << c.what;
}

}  // namespace
