/*
 * Turns a path into verified image bytes by trying up to three origins in order: the requested
 * path, the path stored in a small text file beside the program, and a file dialog. Each candidate
 * goes through verify_image, which checks size first and hashes afterwards. A requested path
 * settles the outcome either way, a remembered one falls through to the dialog on failure, and the
 * dialog repeats until a file passes or none is chosen. The stored path is written only after its
 * image has passed, and it is the only state kept between calls.
 */
#include "session/image_resolution.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "base/utf8.h"
#include "machine/rom_identification.h"
#include "platform/file_picker.h"
#include "platform/message_box.h"
#include "platform/paths.h"
#include "platform/regular_file.h"
#include "session/file_io.h"

namespace tessel {
namespace fs = std::filesystem;
namespace {

// A non-regular object also counts as existing, so resolve_image passes it to verify_image and
// reports why it cannot be used instead of saying that nothing is there.
bool something_exists(const std::string& path) {
  const platform::PathFacts::Kind kind = platform::path_facts(path).kind;
  return kind == platform::PathFacts::regular || kind == platform::PathFacts::other;
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for a negative char other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string crc32_hex(uint32_t value) {
  // Eight digits and the terminating null fill the buffer exactly; zero padding turns 0x1A2B into
  // "00001A2B".
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

std::string program_directory(const std::string& argv0) {
  if (argv0.empty()) return ".";
  const fs::path p(argv0);
  // A bare program name carries no folder, so the working folder stands in for it.
  if (!p.has_parent_path()) return ".";
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return p.parent_path().string();
  // Normalizing is purely textual: "/opt/a/../b/prog" gives "/opt/b" without looking at the disk
  // or following links.
  return absolute.lexically_normal().parent_path().string();
}

std::vector<uint8_t> read_whole_file(const std::string& path, std::string* error, uint64_t max_bytes) {
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  const FileReadResult r = read_regular_file(path, bytes, max_bytes, &size);
  // On success *error is left untouched; verify_image relies on this when it takes a still empty
  // string to mean that the read worked.
  if (r == FileReadResult::ok || error == nullptr) return bytes;
  switch (r) {
    case FileReadResult::too_large:
      *error = "file too large: " + path + " (" + std::to_string(size) + " bytes, limit " +
               std::to_string(max_bytes) + " bytes)";
      break;
    case FileReadResult::short_read:
    case FileReadResult::no_memory: *error = "short read: " + path; break;
    default: *error = "open failed: " + path; break;
  }
  return bytes;
}

std::string read_remembered_path(const std::string& config_path) {
  std::string text;
  // A settings file that cannot be read gives the same empty result as one that holds no path, so
  // callers treat both as nothing remembered.
  if (!platform::read_settings_file(config_path, text)) return {};
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

bool remember_image_path(const std::string& config_path, const std::string& path, std::string* error,
                         const SnapshotFileOps& ops) {
  // An unchanged path needs no write, so repeated starts with the same image leave the file alone.
  if (read_remembered_path(config_path) == path) return true;
  const std::string text = path + "\n";
  std::string why;
  switch (write_file_durably(config_path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), &why, ops)) {
    case DurableWriteResult::ok: return true;
    case DurableWriteResult::cannot_open: why = "cannot create " + config_path + ".tmp"; break;
    case DurableWriteResult::write_failed: why = "cannot write " + config_path + ".tmp"; break;
    // The two cases above replace the text in why with their own; here it keeps what the writer
    // put there.
    case DurableWriteResult::replace_failed: break;
  }
  if (error != nullptr) *error = why;
  return false;
}

// On failure ok stays false and bytes is empty, while error holds the reason. A hash mismatch
// still leaves the computed sha1 and crc32 in the result.
ImageLoad verify_image(const std::string& path, const ImageSpec& spec) {
  ImageLoad r;
  r.path = path;
  // A file of the wrong exact size is refused without reading it.
  const uint64_t limit = spec.expected_size != 0 ? spec.expected_size : spec.max_size;
  std::string error;
  const platform::PathFacts facts = platform::path_facts(path);
  // A reported size of zero skips this early refusal and goes on to the read, so an empty file
  // gets the "read failed" message and not a size mismatch.
  if (spec.expected_size != 0 && facts.kind == platform::PathFacts::regular && facts.size != spec.expected_size &&
      facts.size != 0) {
    r.error = spec.label + " size mismatch: got " + std::to_string(facts.size) +
              " bytes, expected " + std::to_string(spec.expected_size) + " bytes.";
    return r;
  }
  r.bytes = read_whole_file(path, &error, limit);
  if (!error.empty()) {
    r.error = error;
    r.bytes.clear();
    return r;
  }
  if (r.bytes.empty()) {
    r.error = "read failed: " + path;
    return r;
  }
  // The size is checked again on the bytes actually read, because the earlier test covers only
  // regular files with a nonzero reported size and the file may have changed since.
  if (spec.expected_size != 0 && r.bytes.size() != spec.expected_size) {
    r.error = spec.label + " size mismatch: got " + std::to_string(r.bytes.size()) + " bytes, expected " +
              std::to_string(spec.expected_size) + " bytes.";
    r.bytes.clear();
    return r;
  }
  r.sha1 = gba::sha1_hex(gba::sha1(r.bytes.data(), r.bytes.size()));
  r.crc32 = gba::crc32(r.bytes.data(), r.bytes.size());
  const bool sha_ok = spec.expected_sha1.empty() || equal_ignoring_case(spec.expected_sha1, r.sha1);
  // Zero switches the check off, as an empty SHA-1 does, so a CRC-32 that really is zero cannot be
  // demanded. With both unset, any content passes.
  const bool crc_ok = spec.expected_crc32 == 0 || spec.expected_crc32 == r.crc32;
  if (!sha_ok || !crc_ok) {
    std::string report = spec.label + " hash mismatch:\n  SHA-1 got " + r.sha1;
    if (!spec.expected_sha1.empty()) report += "\n        expected " + spec.expected_sha1;
    report += "\n  CRC32 got " + crc32_hex(r.crc32);
    if (spec.expected_crc32 != 0) report += "\n        expected " + crc32_hex(spec.expected_crc32);
    // Strict decides what a mismatch means: refused with the report as the error, or accepted with
    // ok set, the bytes kept and the report as a warning.
    if (spec.strict) {
      r.error = report;
      r.bytes.clear();
      return r;
    }
    r.warning = report + "\n\nThis is not the recompiled-against image. Behavior is undefined; proceeding anyway.";
  }
  r.ok = true;
  return r;
}

platform::FilePickResult pick_image_file(const ImageSpec& spec) {
  platform::FilePickRequest request;
  request.title = spec.dialog_title;
  request.filters = spec.filters;
  if (request.filters.empty()) request.filters.push_back({"All Files", "*"});
  return platform::show_file_picker(request);
}

// An empty requested path is what opens the way to the remembered path and the dialog; every
// branch for a nonempty one returns.
ImageLoad resolve_image(const std::string& requested, const ImageSpec& spec, const std::string& argv0,
                        const ImagePicker& picker) {
  const std::string config = (fs::path(program_directory(argv0)) / spec.config_name).string();
  auto warn = [](const ImageLoad& r) {
    // A non-strict mismatch is reported, never silent.
    if (!r.warning.empty()) std::fprintf(stderr, "[tessel:runtime] %s\n", r.warning.c_str());
  };
  // Failing to store the path is only logged, and the verified image is still returned.
  auto remember = [&](const std::string& path) {
    std::string why;
    if (spec.remember && !remember_image_path(config, path, &why)) {
      // The image is good; the next start without a path just will not find it.
      std::fprintf(stderr, "[tessel:runtime] %s: could not remember %s in %s: %s\n", spec.label.c_str(), path.c_str(),
                   config.c_str(), why.c_str());
    }
  };
  const std::string option = spec.option.empty() ? std::string("the command line") : spec.option;
  if (!requested.empty()) {
    ImageLoad r;
    if (!something_exists(requested)) {
      r.error = spec.label + ": " + requested + " does not exist. Check the path given with " + option + ".";
      return r;
    }
    r = verify_image(requested, spec);
    if (!r.ok) {
      r.error = requested + " cannot be used.\n" + r.error + "\nGive " + option +
                " the path of your own " + spec.label + " dump.";
      return r;
    }
    remember(requested);
    warn(r);
    return r;
  }
  // Why the remembered path was passed over: the dialog's title says it in short, and the message
  // when no file comes from the dialog either says it in full.
  std::string passed_over;
  // A copy, so the reason for passing over the remembered path can be added to the title while
  // verification goes on using the caller's spec.
  ImageSpec dialog = spec;
  if (spec.remember) {
    const std::string remembered = read_remembered_path(config);
    // This test comes before the text is used in a title, a message or a file lookup.
    if (!remembered.empty() && !base::is_printable_utf8(remembered)) {
      // Bytes that are no text are shown to nobody, and opened as no path.
      passed_over = config + " is damaged: it does not hold a path as text.";
      dialog.dialog_title += " - " + spec.config_name + " is damaged";
    } else if (!remembered.empty()) {
      const std::string held = "The path remembered in " + config + ", \"" + remembered + "\", ";
      if (!something_exists(remembered)) {
        passed_over = held + "names nothing";
        std::error_code ec;
        const fs::path here = fs::current_path(ec);
        // The working folder is named only for a relative path, and only if it could be
        // determined; otherwise the message simply ends without it.
        if (!platform::is_absolute_path(remembered) && !ec) {
          passed_over += " (a relative path is taken from the working folder, " + here.string() + ")";
        }
        passed_over += ".";
        dialog.dialog_title += " - the remembered file " + remembered + " is missing";
      } else {
        ImageLoad r = verify_image(remembered, spec);
        // No call to remember is needed here, since the path was just read from that same file.
        if (r.ok) {
          warn(r);
          return r;
        }
        passed_over = held + "cannot be used: " + r.error;
        dialog.dialog_title += " - the remembered file " + remembered + " cannot be used";
      }
    }
  }
  // Each rejected file leads to a message box and another round, so a replacement picker must at
  // some point return a usable file or an outcome other than chosen.
  for (;;) {
    const platform::FilePickResult pick = picker ? picker(dialog) : pick_image_file(dialog);
    // A chosen outcome with an empty path is handled like a cancelled dialog.
    if (pick.outcome != platform::FilePickOutcome::chosen || pick.path.empty()) {
      ImageLoad r;
      if (pick.outcome == platform::FilePickOutcome::unavailable) {
        r.error = spec.label + ": no file given.";
        if (!passed_over.empty()) r.error += " " + passed_over;
        r.error += " No file dialog is available here; pass " +
                   (spec.option.empty() ? std::string("the path") : spec.option + " <path>") + " on the command line.";
      } else {
        r.error = spec.label + ": no file selected (dialog cancelled).";
        if (!passed_over.empty()) r.error += " " + passed_over;
      }
      return r;
    }
    const std::string& chosen = pick.path;
    ImageLoad r = verify_image(chosen, spec);
    if (r.ok) {
      // With a dialog in use the mismatch warning goes to a message box, whereas the other two
      // routes print it to stderr through warn.
      if (!r.warning.empty()) platform::show_message_box(platform::MessageKind::warning, spec.label, r.warning);
      remember(chosen);
      return r;
    }
    platform::show_message_box(platform::MessageKind::error, spec.label,
                               r.error + "\n\nPlease pick a different file.");
  }
}

}  // namespace tessel
