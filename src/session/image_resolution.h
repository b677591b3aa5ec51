// Finding and checking the BIOS and cartridge images: the requested path,
// the path remembered beside the program, then the Open File dialog.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_picker.h"
#include "session/file_io.h"

namespace tessel {

struct ImageSpec {
  std::string label;
  std::vector<std::pair<std::string, std::string>> filters;  // description, pattern
  std::string dialog_title;
  std::string config_name;
  uint64_t expected_size = 0;  // 0: any size
  // Files above this are refused before they are read.
  uint64_t max_size = UINT64_MAX;
  std::string expected_sha1;  // empty: no SHA-1 check
  uint32_t expected_crc32 = 0;
  bool strict = false;
  bool remember = true;
  // The command-line option that names this image, for the messages about a named file.
  std::string option;
};

struct ImageLoad {
  bool ok = false;
  std::string path;
  std::vector<uint8_t> bytes;
  std::string sha1;
  uint32_t crc32 = 0;
  std::string warning;
  std::string error;
};

// The dialog, shown with the ImageSpec's title and filters. Replaceable for tests.
using ImagePicker = std::function<platform::FilePickResult(const ImageSpec&)>;

// A requested path is used or refused, never passed over for another file: a missing or
// unusable one ends the resolution with an error that says what to do. A remembered path that
// names nothing or cannot be used leads on to the dialog, whose title then says why; when that
// gives no file, the error names the remembered-path file and the path it holds (only when that
// is printable text: a damaged file is said to be damaged). Where no dialog can be shown, the
// error says so and which option to pass instead, and speaks of no dialog being cancelled.
ImageLoad resolve_image(const std::string& requested, const ImageSpec& spec, const std::string& argv0,
                        const ImagePicker& picker = {});
ImageLoad verify_image(const std::string& path, const ImageSpec& spec);
platform::FilePickResult pick_image_file(const ImageSpec& spec);

std::vector<uint8_t> read_whole_file(const std::string& path, std::string* error,
                                     uint64_t max_bytes = UINT64_MAX);
std::string read_remembered_path(const std::string& config_path);
// Stores path as the remembered path through the durable writer, unless config_path already
// names it. False with the reason in *error, the old file left as it was.
bool remember_image_path(const std::string& config_path, const std::string& path, std::string* error = nullptr,
                         const SnapshotFileOps& ops = default_snapshot_file_ops());
std::string program_directory(const std::string& argv0);
std::string crc32_hex(uint32_t value);

}  // namespace tessel
