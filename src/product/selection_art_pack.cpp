#include "product/selection_art_pack.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "base/byte_codec.h"
#include "platform/digest.h"
#include "platform/open_file.h"

namespace quor {

namespace {

constexpr char kTruncated[] = "Truncated JP selection art pack";
constexpr char kUnsupported[] = "Unsupported JP selection art pack";
constexpr char kMismatch[] = "JP selection art does not match the verified Orvane donor";
constexpr char kInvalidImage[] = "Invalid JP selection image";
constexpr char kInvalidBackground[] = "Invalid JP selection background";
constexpr char kIncomplete[] = "Incomplete JP selection roster art";

// The largest pack the checks below can accept: every image at screen size.
constexpr size_t kMaxPackBytes =
    kPackHeaderSize + size_t{kPackImageCount} * (kPackRecordHeader + 2u * kPackScreenWidth * kPackScreenHeight);

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool read_exact(std::istream& in, void* out, size_t size) {
  in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
  return static_cast<size_t>(in.gcount()) == size;
}

// The first limit bytes of a regular file; false when it cannot be read as one. A FIFO or a
// device in the pack's place is refused without blocking.
bool read_regular_prefix(const std::string& path, size_t limit, std::string& out) {
  tessel::platform::OpenFile file;
  if (file.open(path) != tessel::platform::FileReadResult::ok) return false;
  out.resize(static_cast<size_t>(std::min<uint64_t>(file.size(), limit)));
  return file.read_at(0, out.data(), out.size());
}

}  // namespace

uint32_t read_pack_u32(std::istream& in) {
  uint8_t b[4];
  if (!read_exact(in, b, 4)) fail(kTruncated);
  return base::load_le32(b);
}

void load_selection_art_pack(SelectionArtStore& store, const std::string& path) {
  load_selection_art_pack(store, path, supported_selection_art_identity());
}

void load_selection_art_pack(SelectionArtStore& store, const std::string& path, const SelectionArtIdentity& expected) {
  std::string bytes;
  // One byte past the largest valid pack is enough to see that anything follows it.
  if (!read_regular_prefix(path, kMaxPackBytes + 1, bytes)) {
    throw std::runtime_error("JP selection art is missing: " + path +
                             ". Launch again to generate it locally from your JP ROM.");
  }
  std::istringstream in(std::move(bytes));

  char magic[8];
  if (!read_exact(in, magic, 8)) fail(kTruncated);
  if (std::memcmp(magic, kPackMagic, 8) != 0) fail(kUnsupported);
  if (read_pack_u32(in) != kPackScreenWidth) fail(kUnsupported);
  if (read_pack_u32(in) != kPackScreenHeight) fail(kUnsupported);
  if (read_pack_u32(in) != kPackImageCount) fail(kUnsupported);

  uint8_t digest[32];
  uint8_t grid[32];
  if (!read_exact(in, digest, 32) || !read_exact(in, grid, 32)) fail(kTruncated);
  if (expected.rom_sha256.empty() || tessel::platform::hex_text(digest, 32) != expected.rom_sha256 ||
      std::memcmp(grid, expected.roster_grid, 32) != 0) {
    fail(kMismatch);
  }

  // Read into a map of its own: a refused pack leaves the store as it was.
  std::map<uint32_t, SelectionImage> images;
  for (uint32_t n = 0; n < kPackImageCount; ++n) {
    uint8_t header[12];
    if (!read_exact(in, header, 12)) fail(kInvalidImage);
    SelectionImage image;
    image.id = base::load_le32(header);
    image.width = base::load_le32(header + 4);
    image.height = base::load_le32(header + 8);
    // Sizes are checked before anything is allocated for the pixels.
    if (image.width < 1 || image.width > kPackScreenWidth || image.height < 1 || image.height > kPackScreenHeight ||
        images.count(image.id) != 0) {
      fail(kInvalidImage);
    }
    const size_t count = size_t{image.width} * image.height;
    std::vector<uint8_t> raw(2 * count);
    if (!read_exact(in, raw.data(), raw.size())) fail(kTruncated);
    image.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) image.pixels[i] = base::load_le16(raw.data() + 2 * i);
    images.emplace(image.id, std::move(image));
  }

  if (in.peek() != std::char_traits<char>::eof()) fail(kInvalidBackground);
  // A missing background is reported like a wrong-sized one.
  auto background = images.find(kBackgroundImage);
  if (background == images.end() || background->second.width != kPackScreenWidth ||
      background->second.height != kPackScreenHeight) {
    fail(kInvalidBackground);
  }
  for (uint32_t base : kFighterImageBases) {
    for (uint32_t i = 0; i < kPackFighters; ++i) {
      if (images.count(base + i) == 0) fail(kIncomplete);
    }
  }
  store.images = std::move(images);
  store.surface.resize(size_t{kPackScreenWidth} * kPackScreenHeight);
}

}  // namespace quor
