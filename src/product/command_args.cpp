/*
 * Reads the on/off flag and the two key masks from a command's JSON.
 */
#include "product/command_args.h"

namespace quor {

bool command_enabled(const tessel::JsonValue& doc) {
  const tessel::JsonValue* v = doc.find("enabled");
  if (v == nullptr) return true;
  if (v->kind == tessel::JsonValue::kBoolean) return v->boolean != 0;
  if (v->kind == tessel::JsonValue::kNumber) return v->number != 0.0;
  return true;
}

uint32_t command_scripted_masks(const tessel::JsonValue& doc) {
  const int64_t p1 = doc.get_int("p1", 0);
  const int64_t p2 = doc.get_int("p2", 0);
  // Bits above the tenth are dropped: p1 = 0x401 and p2 = 1 give 0x10001.
  return static_cast<uint32_t>(((static_cast<uint64_t>(p2) << 16) & 0x3FFFFFF) | (static_cast<uint64_t>(p1) & 0x3FF));
}

}  // namespace quor
