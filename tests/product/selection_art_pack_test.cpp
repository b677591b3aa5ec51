/*
 * Builds a selection art pack from the fixture cartridge, loads it back, then loads damaged
 * variants and checks the message each is refused with. A pack is little-endian: an 8-byte magic,
 * width, height, image count, the cartridge's SHA-256 and the roster grid, then one record per
 * image with id, width, height and 16-bit pixels. The loader works on a path, so load_error puts
 * the bytes in a scratch file and turns a thrown error into its text.
 */
#include "product/selection_art_pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "jp_fixture/jp_fixture_image.h"
#include "platform/digest.h"
#include "product/image_digests.h"
#include "quorduel/selection_art_writer.h"
#include "session/session_test_support.h"

namespace {

using quor::SelectionArtIdentity;
using quor::SelectionArtStore;
using quor::SelectionImage;
using tessel::test::ScratchDir;
using tessel::test::write_bytes;

// Holds the inputs and results of one pack build. The image is hashed before anything else uses
// the digest, and images and pack come from the same ROM and capture, so a loaded picture can be
// compared with its entry in images.
struct Fixture {
  std::vector<uint8_t> image = quor::fixture::make_jp_fixture_image();
  uint8_t digest[32] = {};
  std::vector<SelectionImage> images;
  std::vector<uint8_t> pack;
  SelectionArtIdentity identity;
  Fixture() {
    tessel::platform::digest_bytes(tessel::platform::DigestAlgorithm::sha256, image.data(), image.size(), digest);
    quor::DonorRom rom(image);
    images = quor::build_selection_images(rom, quor::fixture::make_selector_capture());
    pack = quor::selection_art_pack_bytes(rom, quor::fixture::make_selector_capture());
    // The fixture's digest stands in for the supported cartridge's build setting; the grid is
    // the select's own, so a pack from the fixture is accepted only if the two grids agree.
    identity = quor::supported_selection_art_identity();
    identity.rom_sha256 = tessel::platform::hex_text(digest, 32);
  }
  // Writes a changed image list under the right digest and grid, so that a refusal comes from the
  // images and not from the header.
  std::vector<uint8_t> pack_of(const std::vector<SelectionImage>& list) const {
    return quor::serialize_selection_art_pack(digest, identity.roster_grid, list);
  }
};

// Built on first use and shared by the tests as const; a test that needs a variant copies the part
// it changes.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Returns the loader's message, or an empty string when the pack was accepted. Only runtime_error
// is caught, so an exception of another kind fails the test. Pass out to look at the loaded store
// afterwards.
std::string load_error(const std::vector<uint8_t>& bytes, const SelectionArtIdentity& identity,
                       SelectionArtStore* out = nullptr) {
  ScratchDir dir;
  const std::string path = dir.file("orvane-selection.bin");
  write_bytes(path, bytes);
  SelectionArtStore store;
  try {
    quor::load_selection_art_pack(out ? *out : store, path, identity);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Overwrites four bytes in place, lowest first: 241 becomes F1 00 00 00. The vector does not grow,
// so at + 3 must lie inside it.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(SelectionArtPackLoader, AcceptsThePackWrittenFromTheFixture) {
  SelectionArtStore store;
  store.images[555] = {};  // emptied by the load
  ASSERT_EQ(load_error(fixture().pack, fixture().identity, &store), "");
  // One background and three pictures for each of 30 fighters.
  EXPECT_EQ(store.images.size(), 91u);
  EXPECT_EQ(store.images.count(555), 0u);
  EXPECT_EQ(store.surface.size(), 38400u);
  EXPECT_EQ(store.images.at(0).pixels, fixture().images[0].pixels);
  EXPECT_EQ(store.images.at(329).width, 48u);
  // Records follow the background fighter by fighter, with ids 100, 200 and 300 plus the fighter's
  // number. Fighter 29's therefore start at index 1 + 3 * 29 = 88.
  EXPECT_EQ(store.images.at(129).pixels, fixture().images[88].pixels);
}

TEST(SelectionArtPackLoader, RefusesEachMutation) {
  const auto& f = fixture();
  const std::vector<uint8_t>& pack = f.pack;
  // Patches single bytes of a finished pack, for damage that the writer itself would not produce.
  auto changed = [&](std::function<void(std::vector<uint8_t>&)> change) {
    std::vector<uint8_t> b = pack;
    change(b);
    return b;
  };
  // Changes the list before writing, for records that are well formed in themselves but wrong as a
  // set.
  auto with_images = [&](std::function<void(std::vector<SelectionImage>&)> change) {
    std::vector<SelectionImage> list = f.images;
    change(list);
    return f.pack_of(list);
  };
  // The header's size: 8 for the magic, 12 for three numbers, 32 for the digest and 32 for the
  // grid.
  const size_t first_record = 84;
  // The background is 240 x 160 with two bytes per pixel, which puts the next record at 76,896.
  const size_t second_record = first_record + 12 + 2 * 38400;
  // Header offsets used here are 8 for the width, 12 for the height, 16 for the count, 20 for the
  // digest and 52 for the grid. Entry 90 is picture 329: renamed to 328 it collides with an
  // existing id, and renamed to 330 it leaves the count at 91 but fighter 29 without a picture.
  // Bytes after the last record get the same message as a bad background.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* error;
  } cases[] = {
      {"empty file", {}, "Truncated JP selection art pack"},
      {"short magic", std::vector<uint8_t>(pack.begin(), pack.begin() + 7), "Truncated JP selection art pack"},
      {"other magic", changed([](auto& b) { b[6] = '2'; }), "Unsupported JP selection art pack"},
      {"magic without its zero", changed([](auto& b) { b[7] = ' '; }), "Unsupported JP selection art pack"},
      {"width 241", changed([](auto& b) { put_u32(b, 8, 241); }), "Unsupported JP selection art pack"},
      {"height 161", changed([](auto& b) { put_u32(b, 12, 161); }), "Unsupported JP selection art pack"},
      {"90 images", changed([](auto& b) { put_u32(b, 16, 90); }), "Unsupported JP selection art pack"},
      {"cut in the count", std::vector<uint8_t>(pack.begin(), pack.begin() + 18), "Truncated JP selection art pack"},
      {"cut in the grid", std::vector<uint8_t>(pack.begin(), pack.begin() + 83), "Truncated JP selection art pack"},
      {"another cartridge revision", changed([](auto& b) { b[20] ^= 1; }),
       "JP selection art does not match the verified Orvane donor"},
      {"another grid", changed([](auto& b) { b[52 + 3] = 9; }),
       "JP selection art does not match the verified Orvane donor"},
      {"cut in a record header", std::vector<uint8_t>(pack.begin(), pack.begin() + second_record + 11),
       "Invalid JP selection image"},
      {"cut in the pixels", std::vector<uint8_t>(pack.begin(), pack.end() - 1), "Truncated JP selection art pack"},
      {"one byte more", changed([](auto& b) { b.push_back(0); }), "Invalid JP selection background"},
      {"width 0", changed([&](auto& b) { put_u32(b, second_record + 4, 0); }), "Invalid JP selection image"},
      {"width 241 image", changed([&](auto& b) { put_u32(b, second_record + 4, 241); }), "Invalid JP selection image"},
      {"height 161 image", changed([&](auto& b) { put_u32(b, second_record + 8, 161); }), "Invalid JP selection image"},
      {"huge sizes", changed([&](auto& b) { put_u32(b, second_record + 4, 0xFFFFFFFF); }), "Invalid JP selection image"},
      {"background 240 x 159", with_images([](auto& l) {
         l[0].height = 159;
         // The pixels shrink with the height, so the record stays consistent and its size is the
         // single thing wrong.
         l[0].pixels.resize(240 * 159);
       }),
       "Invalid JP selection background"},
      {"no background", with_images([](auto& l) { l[0].id = 999; }), "Invalid JP selection background"},
      {"duplicate id", with_images([](auto& l) { l[90].id = 328; }), "Invalid JP selection image"},
      {"fighter missing", with_images([](auto& l) { l[90].id = 330; }), "Incomplete JP selection roster art"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.bytes, f.identity), c.error) << c.what;

  SelectionArtIdentity no_digest = f.identity;
  // An identity without a digest has to refuse the pack, not skip the comparison.
  no_digest.rom_sha256.clear();
  EXPECT_EQ(load_error(pack, no_digest), "JP selection art does not match the verified Orvane donor");
}

TEST(SelectionArtPackLoader, AcceptsAFighterPictureOfScreenSize) {
  const auto& f = fixture();
  std::vector<SelectionImage> list = f.images;
  // The limits are inclusive: 240 x 160 is taken here, while 241 or 161 is refused above.
  list[5].width = 240;
  list[5].height = 160;
  list[5].pixels.assign(240 * 160, 0x1234);
  SelectionArtStore store;
  EXPECT_EQ(load_error(f.pack_of(list), f.identity, &store), "");
  EXPECT_EQ(store.images.at(list[5].id).width, 240u);
}

TEST(SelectionArtPackLoader, AMissingPackNamesItsPath) {
  ScratchDir dir;
  SelectionArtStore store;
  const struct {
    const char* what;
    std::string path;
  } cases[] = {{"absent", dir.file("assets/orvane-selection.bin")}, {"a folder", dir.path().string()},
               {"a FIFO", dir.file("fifo")}};
  // Nothing writes to this FIFO, so a plain blocking open for reading would hang the test. The
  // loader has to recognise it without waiting.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const auto& c : cases) {
    try {
      quor::load_selection_art_pack(store, c.path, fixture().identity);
      // Reached if the load did not throw.
      ADD_FAILURE() << c.what;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "JP selection art is missing: " + c.path +
                                           ". Launch again to generate it locally from your JP ROM.")
          << c.what;
    }
  }
}

TEST(SelectionArtPackLoader, ChecksAgainstTheSupportedCartridgeSetting) {
  const SelectionArtIdentity supported = quor::supported_selection_art_identity();
  EXPECT_EQ(supported.rom_sha256, quor::kJpRomSha256);
  // The fixture's pack is accepted elsewhere because these two grids are equal.
  EXPECT_EQ(std::memcmp(supported.roster_grid, quor::fixture::kFixtureRosterGrid, 32), 0);
  // If the build is set to the fixture's own digest, its pack is valid and no error can be
  // expected.
  if (supported.rom_sha256 != fixture().identity.rom_sha256) {
    ScratchDir dir;
    write_bytes(dir.file("pack.bin"), fixture().pack);
    SelectionArtStore store;
    // Without an identity argument the loader falls back to the build's setting.
    EXPECT_THROW(quor::load_selection_art_pack(store, dir.file("pack.bin")), std::runtime_error);
  }
}

TEST(ReadPackU32, ReadsLittleEndianAndRefusesShortReads) {
  // Six bytes: the first read takes four, and the two left over are too few for the second.
  std::istringstream in(std::string("\x78\x56\x34\x12\x01\x02", 6));
  EXPECT_EQ(quor::read_pack_u32(in), 0x12345678u);
  EXPECT_THROW(quor::read_pack_u32(in), std::runtime_error);
}

}  // namespace

namespace {

TEST(SelectionArtPackLoader, HostileBytesOnlyEverFailWithAMessage) {
  const auto& f = fixture();
  std::vector<size_t> headers;  // record header offsets
  // Steps from record to record by the sizes in the unchanged pack. Two bytes per size are enough,
  // since none exceeds 240.
  for (size_t at = 84; at + 12 <= f.pack.size();) {
    headers.push_back(at);
    const size_t width = f.pack[at + 4] | f.pack[at + 5] << 8;
    const size_t height = f.pack[at + 8] | f.pack[at + 9] << 8;
    at += 12 + 2 * width * height;
  }
  ScratchDir dir;
  const std::string path = dir.file("pack.bin");
  uint32_t seed = 77;
  // The unsigned arithmetic wraps at 32 bits by definition, and the fixed seed makes a failing
  // round repeatable with the same build.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int accepted = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> bytes = f.pack;
    for (int k = 0, edits = 1 + next() % 4; k < edits; ++k) {
      // About one edit in three lands in the 64 bytes after the pack's header, which hold the
      // background's record header and its first pixels. The others hit one of the 12 header bytes
      // of some record.
      const size_t at = next() % 3 == 0 ? 84 + next() % 64 : headers[next() % headers.size()] + next() % 12;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      bytes[at] = static_cast<uint8_t>(next() >> 24);
    }
    // Some rounds also cut the file, at a length that may be 0.
    if (next() % 4 == 0) bytes.resize(next() % bytes.size());
    write_bytes(path, bytes);
    SelectionArtStore store;
    try {
      quor::load_selection_art_pack(store, path, f.identity);
      // Acceptance is allowed, since an edit may change a mere pixel or write the value already
      // there. The store must then be complete.
      ++accepted;
      EXPECT_EQ(store.images.size(), 91u);
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
  }
  // At least one round has to be refused, or the edits would not be reaching the loader's checks.
  EXPECT_LT(accepted, 200);
}

}  // namespace
