/*
 * Walks the candidate names in order until one already holds the same bytes or can be created new,
 * then copies the original into it in 64 KiB chunks. The original is opened once and serves both
 * the comparisons and the copy. An empty result covers an unreadable original, a failed creation
 * or copy, and running out of names.
 */
#include "platform/damaged_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/file_replace.h"
#include "platform/new_file.h"
#include "platform/open_file.h"
#include "platform/paths.h"

namespace tessel::platform {
namespace {

constexpr size_t kChunk = size_t{1} << 16;
constexpr int kNames = 100;

bool same_bytes(const OpenFile& a, const OpenFile& b) {
  if (a.size() != b.size()) return false;
  std::vector<uint8_t> x(kChunk), y(kChunk);
  // 70000 bytes are compared as 65536, then 4464. A failed read counts as a difference, so the
  // search moves on to the next name.
  for (uint64_t at = 0; at < a.size(); at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, a.size() - at));
    if (!a.read_at(at, x.data(), n) || !b.read_at(at, y.data(), n)) return false;
    if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return false;
  }
  return true;
}

bool copy_into(const OpenFile& from, NewFile& to) {
  std::vector<uint8_t> chunk(kChunk);
  for (uint64_t at = 0; at < from.size(); at += kChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, from.size() - at));
    if (!from.read_at(at, chunk.data(), n) || !to.write(chunk.data(), n)) return false;
  }
  return to.sync();
}

}  // namespace

std::string keep_damaged_copy(const std::string& path) {
  OpenFile original;
  if (original.open(path) != FileReadResult::ok) return {};
  for (int n = 1; n <= kNames; ++n) {
    const std::string copy = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
    const PathFacts facts = path_facts(copy);
    if (facts.kind == PathFacts::regular) {
      OpenFile old;
      if (old.open(copy) == FileReadResult::ok && same_bytes(original, old)) return copy;  // kept before
      continue;
    }
    // Something that is neither a regular file nor missing holds the name: try the next one.
    if (facts.kind != PathFacts::missing) continue;
    NewFile file;
    bool exists = false;
    if (!file.create(copy, 0600, nullptr, &exists)) {
      if (exists) continue;  // taken meanwhile
      return {};
    }
    const bool copied = copy_into(original, file);
    // close() stands first in the test so that it also runs after a failed copy; either failure
    // removes the partial file.
    if (!file.close() || !copied) {
      ::unlink(copy.c_str());
      return {};
    }
    sync_folder(parent_folder(copy));
    return copy;
  }
  return {};
}

}  // namespace tessel::platform
