// Moving a finished sibling file over its target.
#pragma once

#include <string>

namespace tessel::platform {

// rename(2) of from over to. False with the system's error text in *error.
bool replace_file(const std::string& from, const std::string& to, std::string* error = nullptr);

// Write-through replace: fsyncs `from`, renames it over `to`, then fsyncs the
// folder so the new name survives a crash.
bool replace_file_durable(const std::string& from, const std::string& to, std::string* error = nullptr);

// Moves from to the name to only when nothing is there (never over another entry); the folder is
// synced afterwards. False with the system's error text in *error; *exists, when given, tells
// that something already stood at to.
bool move_file_no_replace(const std::string& from, const std::string& to, std::string* error = nullptr,
                          bool* exists = nullptr);

// The folder part of a path: "." without a slash, "/" for a top-level name.
std::string parent_folder(const std::string& path);

// fsync of a folder, so the names renamed into it survive a crash. False when
// it cannot be opened or synced.
bool sync_folder(const std::string& folder);

// Every sync of replace_file_durable and sync_folder goes through the hook when
// one is set: it gets the path and the open descriptor and answers whether the
// sync worked (tests hold or fail the syncs with it). Null: fsync(2).
using SyncHook = bool (*)(const std::string& path, int fd);
void set_sync_hook(SyncHook hook);

// Every rename of replace_file goes through the hook when one is set: it gets both paths and
// answers 0 to go on, or the errno value the rename fails with (tests refuse or hold renames with
// it). Null: rename(2) alone.
using RenameHook = int (*)(const std::string& from, const std::string& to);
void set_rename_hook(RenameHook hook);

// strerror text of an errno value.
std::string system_error_text(int error_number);

}  // namespace tessel::platform
