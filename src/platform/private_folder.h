// Folders that no other user can change, reached and held open by descriptor, and the files in
// them. A path is walked from the root one name at a time: a folder on the way must belong to
// this user or to root and be writable by nobody else, unless it is sticky (like /tmp), where
// another user cannot move this user's entries; a link is followed only when this user or root
// made it. The folder itself must be this user's own and writable by nobody else. Once open, a
// later change of the names above it does not change which folder it is. Not copyable.
#pragma once

#include <string>
#include <vector>

#include "platform/new_file.h"
#include "platform/open_file.h"

namespace tessel::platform {

class PrivateFolder {
 public:
  PrivateFolder() = default;
  ~PrivateFolder() { close(); }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  // Walks path (a relative one from the working folder) and holds the folder open. With create,
  // missing folders are made with mode 0700. False with the reason in *why, which names the
  // folder or link at fault.
  bool open(const std::string& path, bool create, std::string* why);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Opens `name`, an entry of this folder, for reading without following a link. It must be a
  // regular file that belongs to this user and is writable by nobody else; *why says otherwise,
  // and *missing, when given, tells that there is no such entry.
  bool open_private_file(const std::string& name, OpenFile& file, std::string* why, bool* missing = nullptr) const;
  // Creates `name` exclusively (mode 0600) and removes it again: true when files can be made here.
  bool can_create_files(const std::string& name) const;
  // Removes the entry `name` (a link itself, never its target); true when it is gone.
  bool remove(const std::string& name) const;

  // Files written in the folder held, by name, whatever has become of its path since it was
  // checked. Creates `name` exclusively, never through a link (mode less the umask); *exists,
  // when given, tells that something already stood there.
  bool create_file(const std::string& name, unsigned mode, NewFile& file, std::string* why,
                   bool* exists = nullptr) const;
  // Whether the entry `name` (a link is not followed) is `file`.
  bool holds(const std::string& name, const NewFile& file) const;
  // Whether `name` is a regular file (a link is not followed).
  bool is_regular_file(const std::string& name) const;
  // Moves the entry `from` over `to`, both in this folder. False with the system's error text.
  bool rename(const std::string& from, const std::string& to, std::string* why) const;
  // Flushes the folder's entries to the disk.
  bool sync() const;
  // The names of its entries, "." and ".." left out.
  bool entry_names(std::vector<std::string>& names) const;
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

// "<temporary folder>/tessel-<user id>": a name for this user's own folder under the shared
// temporary folder. It is private only once PrivateFolder::open made or checked it.
std::string user_temporary_folder();

}  // namespace tessel::platform
