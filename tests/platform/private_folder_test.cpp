// Folders no other user can change, walked and held by descriptor; files created new; a library
// loaded through its descriptor.
#include "platform/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"
#include "platform/new_file.h"
#include "platform/process_runner.h"
#include "session/session_test_support.h"

namespace tessel::platform {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// Given to files in the cases that run as root, so it only has to differ from root; chown needs no
// account to exist for it.
constexpr uid_t kOtherUser = 65534;

// Uses lstat, so a link gives its own mode and not its target's. The mask keeps the sticky and
// set-id bits as well, and 0 stands for a path that cannot be looked at.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0;
}

// The mode is set by chmod afterwards because the umask would cut bits such as 0777 on creation.
// Only the last folder gets it; parents made on the way keep the default.
void make_folder(const std::string& path, unsigned mode) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
}

bool is_root() { return ::geteuid() == 0; }

// Each case lays out folders under a fresh scratch folder r and walks `path` (relative to r).
TEST(PrivateFolder, EveryFolderAndLinkOnThePathIsChecked) {
  // One layout and the walk over it: arrange builds the folders first, then path is opened with or
  // without making what is missing.
  struct Case {
    const char* what;
    std::function<void(const std::string& r)> arrange;
    std::string path;
    bool create;
    std::string error;         // empty: opens; otherwise a part of the reason, with r for "@"
    std::string reached = {};  // where it ends when not `path` itself
    bool root_only = false;
  };
  // Folders above the last one may be writable by others if they are sticky, since others cannot
  // rename or remove entries they do not own there. The last folder may not be, sticky or not,
  // because others could still add files to it.
  const std::vector<Case> cases = {
      {"missing folders are made private", [](const std::string&) {}, "a/b/c", true, ""},
      {"a missing folder without create", [](const std::string&) {}, "a/b", false, "@/a: No such file or directory"},
      {"a file in the way", [](const std::string& r) { test::write_file(r + "/f", "x"); }, "f/x", true,
       "@/f is not a folder"},
      {"a folder above writable by others",
       [](const std::string& r) {
         make_folder(r + "/m/c", 0700);
         ::chmod((r + "/m").c_str(), 0777);
       },
       "m/c", false, "folder @/m is writable by group or others"},
      {"a sticky folder above, like /tmp",
       [](const std::string& r) {
         make_folder(r + "/m/c", 0700);
         ::chmod((r + "/m").c_str(), 01777);
       },
       "m/c", false, ""},
      {"the folder itself writable by its group", [](const std::string& r) { make_folder(r + "/c", 0770); }, "c", false,
       "folder @/c is writable by group or others"},
      {"the folder itself sticky and writable by others", [](const std::string& r) { make_folder(r + "/c", 01777); },
       "c", false, "folder @/c is writable by group or others"},
      {"a link this user made",
       [](const std::string& r) {
         make_folder(r + "/real", 0700);
         fs::create_symlink(r + "/real", r + "/l");
       },
       "l", false, "", "real"},
      {"a relative link with ..",
       [](const std::string& r) {
         make_folder(r + "/real/in", 0700);
         make_folder(r + "/side", 0700);
         // The link's text is relative to the folder that holds it, so "../real" starts from
         // r/side and ends at r/real, and the walk goes on to "in" from there.
         fs::create_symlink("../real", r + "/side/l");
       },
       "side/l/in", false, "", "real/in"},
      {"a link in a folder others can write",
       [](const std::string& r) {
         make_folder(r + "/real", 0700);
         // The link and its target both belong to this user, yet the walk is refused for the
         // folder holding the link, where others could swap the link for another.
         make_folder(r + "/shared", 0777);
         fs::create_symlink(r + "/real", r + "/shared/l");
       },
       "shared/l", false, "folder @/shared is writable by group or others"},
      {"a link that loops", [](const std::string& r) { fs::create_symlink(r + "/x", r + "/x"); }, "x", false,
       "cannot follow the link @/x"},
      {"a folder above owned by another user",
       [](const std::string& r) {
         make_folder(r + "/o/c", 0700);
         // A fatal assertion inside the lambda leaves only the lambda, so the case is still walked
         // after a failure here.
         ASSERT_EQ(::chown((r + "/o").c_str(), kOtherUser, kOtherUser), 0);
       },
       "o/c", false, "folder @/o belongs to another user", "", true},
      {"a link another user planted in a sticky folder",
       [](const std::string& r) {
         make_folder(r + "/real", 0700);
         make_folder(r + "/t", 01777);
         fs::create_symlink(r + "/real", r + "/t/l");
         // lchown changes the owner of the link itself; chown would follow it and give away r/real
         // instead.
         ASSERT_EQ(::lchown((r + "/t/l").c_str(), kOtherUser, kOtherUser), 0);
       },
       "t/l", false, "@/t/l is a link made by another user", "", true},
      {"the folder itself owned by another user",
       [](const std::string& r) {
         make_folder(r + "/c", 0700);
         ASSERT_EQ(::chown((r + "/c").c_str(), kOtherUser, kOtherUser), 0);
       },
       "c", false, "folder @/c is not owned by this user", "", true},
  };
  for (const Case& c : cases) {
    if (c.root_only && !is_root()) continue;  // making another user's files needs root
    SCOPED_TRACE(c.what);
    // Made anew for each case, so folders and loosened modes from one case cannot affect the next.
    ScratchDir dir;
    const std::string r = dir.path().string();
    c.arrange(r);
    PrivateFolder folder;
    std::string why;
    const bool opened = folder.open(r + "/" + c.path, c.create, &why);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << why;
      // The path reported is where the walk ended with links resolved: opening r/l gives r/real.
      EXPECT_EQ(folder.path(), r + "/" + (c.reached.empty() ? c.path : c.reached));
    } else {
      std::string expected = c.error;
      // Replaces the first "@" only, so an expected error needs exactly one; without any, replace
      // would throw.
      expected.replace(expected.find('@'), 1, r);
      EXPECT_FALSE(opened);
      // Looks for a part of the reason, so text before or after it does not matter.
      EXPECT_NE(why.find(expected), std::string::npos) << why;
    }
    // Only the a/b/c case both creates and opens, which is why the names are fixed here. Another
    // creating case that opens would need its own list.
    if (c.create && opened) {
      for (const char* made : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(mode_of(r + made), 0700u) << made;
    }
  }
}

// Once open, the folder is the one checked: moving names about does not change it.
TEST(PrivateFolder, FilesAreOpenedInTheFolderHeldNotByName) {
  ScratchDir dir;
  const std::string r = dir.path().string();
  make_folder(r + "/cache", 0700);
  test::write_file(r + "/cache/lib", "checked");
  ::chmod((r + "/cache/lib").c_str(), 0600);
  PrivateFolder folder;
  std::string why;
  ASSERT_TRUE(folder.open(r + "/cache", false, &why)) << why;
  // The folder held is now r/aside, and a different one with the same mode and file name takes its
  // old path. Only the descriptor still tells them apart, so opening by path would read "planted".
  fs::rename(r + "/cache", r + "/aside");
  make_folder(r + "/cache", 0700);
  test::write_file(r + "/cache/lib", "planted");
  ::chmod((r + "/cache/lib").c_str(), 0600);
  OpenFile file;
  ASSERT_TRUE(folder.open_private_file("lib", file, &why)) << why;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(file.read_all(bytes, 100), FileReadResult::ok);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "checked");

  // Each entry is refused for its own reason, and only the absent one counts as missing. The link
  // is refused although its target is the very file opened above, and "../aside/lib" although it
  // would lead back to that file. The link stays in the folder for the removal check further down.
  const struct {
    const char* what;
    std::function<void()> arrange;
    std::string name;
    std::string why;
    bool missing;
  } refused[] = {
      {"a link", [&] { fs::create_symlink(r + "/aside/lib", r + "/aside/link"); }, "link", "a link, not a regular file",
       false},
      {"writable by others",
       [&] {
         test::write_file(r + "/aside/open", "x");
         ::chmod((r + "/aside/open").c_str(), 0666);
       },
       "open", "writable by group or others", false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((r + "/aside/fifo").c_str(), 0600), 0); }, "fifo", "not a regular file",
       false},
      {"no such entry", [] {}, "absent", "No such file or directory", true},
      {"a path, not a name", [] {}, "../aside/lib", "not a file name in a checked folder", false},
  };
  for (const auto& c : refused) {
    c.arrange();
    bool missing = !c.missing;
    EXPECT_FALSE(folder.open_private_file(c.name, file, &why, &missing)) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    EXPECT_EQ(missing, c.missing) << c.what;
  }
  EXPECT_TRUE(folder.can_create_files(".probe"));
  // The probe cleans up after itself, and it worked in the folder held, which is r/aside by now.
  EXPECT_FALSE(fs::exists(r + "/aside/.probe"));
  EXPECT_TRUE(folder.remove("link"));
  EXPECT_TRUE(fs::exists(r + "/aside/lib")) << "the link goes, not its target";
  // Removing a name that is not there counts as success, so callers need not check first.
  EXPECT_TRUE(folder.remove("never-there"));
}

// Files written in a held folder land in it whatever has become of its path: the folder swapped
// for a link to another one, a link planted at the new name, a name swapped after the create.
TEST(PrivateFolder, FilesAreWrittenInTheFolderHeld) {
  ScratchDir dir;
  const std::string r = dir.path().string();
  make_folder(r + "/states", 0700);
  make_folder(r + "/elsewhere", 0700);
  PrivateFolder folder;
  std::string why;
  ASSERT_TRUE(folder.open(r + "/states", false, &why)) << why;
  fs::rename(r + "/states", r + "/aside");
  // The old path now leads to another private folder, so a file written by path would land in
  // r/elsewhere.
  fs::create_directory_symlink(r + "/elsewhere", r + "/states");

  NewFile file;
  ASSERT_TRUE(folder.create_file("s.tmp", 0600, file, &why)) << why;
  ASSERT_TRUE(file.write("new", 3));
  // The order is what makes the new content last: data is flushed before the name changes, the
  // name is checked while the file is still open, and the folder is flushed after the rename so
  // that the new name is kept as well.
  EXPECT_TRUE(file.sync());
  EXPECT_TRUE(folder.holds("s.tmp", file));
  EXPECT_FALSE(folder.holds("absent", file));
  EXPECT_TRUE(file.close());
  EXPECT_TRUE(folder.is_regular_file("s.tmp"));
  ASSERT_TRUE(folder.rename("s.tmp", "s", &why)) << why;
  EXPECT_TRUE(folder.sync());
  EXPECT_EQ(test::read_file(r + "/aside/s"), "new");
  EXPECT_TRUE(fs::is_empty(r + "/elsewhere"));
  std::vector<std::string> names;
  ASSERT_TRUE(folder.entry_names(names));
  // The temporary name is gone after the rename, and the folder's own "." and ".." entries are not
  // listed.
  EXPECT_EQ(names, std::vector<std::string>{"s"});

  // A link at the name fails the create; the link's target is untouched.
  test::write_file(r + "/elsewhere/victim", "keep");
  fs::create_symlink(r + "/elsewhere/victim", r + "/aside/l.tmp");
  bool exists = false;
  // The link's target exists and is writable, so a create that followed links would have opened
  // it.
  EXPECT_FALSE(folder.create_file("l.tmp", 0600, file, &why, &exists));
  EXPECT_TRUE(exists);
  EXPECT_EQ(why, "File exists");
  // The answer is about the entry itself, so a link to a regular file is not one.
  EXPECT_FALSE(folder.is_regular_file("l.tmp"));
  EXPECT_EQ(test::read_file(r + "/elsewhere/victim"), "keep");

  // A name swapped after the create no longer holds the file written.
  ASSERT_TRUE(folder.create_file("w.tmp", 0600, file, &why)) << why;
  // Removing the name leaves the open file alive without one, so the write below goes there and
  // not to whatever has the name now.
  fs::remove(r + "/aside/w.tmp");
  fs::create_symlink(r + "/elsewhere/victim", r + "/aside/w.tmp");
  ASSERT_TRUE(file.write("evil", 4));
  // Compares the entry now at the name with the open file, which is how a caller can notice the
  // swap before renaming.
  EXPECT_FALSE(folder.holds("w.tmp", file));
  EXPECT_FALSE(file.is_at(r + "/aside/w.tmp"));
  EXPECT_EQ(test::read_file(r + "/elsewhere/victim"), "keep");

  // A separator, ".." or an empty name could leave the folder held or name no file in it, so both
  // calls turn them down.
  for (const char* bad : {"../x", "a/b", "..", ""}) {
    EXPECT_FALSE(folder.create_file(bad, 0600, file, &why)) << bad;
    EXPECT_FALSE(folder.rename("s", bad, &why)) << bad;
  }
  // Each refused rename left its source where it was.
  EXPECT_TRUE(fs::exists(r + "/aside/s"));
}

// A name planted before the write, a link above all, fails the create and is never written through.
TEST(NewFile, NeverWritesThroughAnEntryAlreadyThere) {
  ScratchDir dir;
  const std::string victim = dir.file("victim");
  test::write_file(victim, "keep");
  fs::create_symlink(victim, dir.file("link"));
  // The target does not exist, so a create that followed the link would make "nowhere" instead of
  // failing.
  fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
  test::write_file(dir.file("existing"), "old");
  for (const char* name : {"link", "dangling", "existing"}) {
    std::string error;
    EXPECT_FALSE(write_new_file(dir.file(name), "new", 3, 0600, &error)) << name;
    EXPECT_EQ(error, "File exists") << name;
  }
  EXPECT_EQ(test::read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(dir.file("nowhere")));

  // A fixed umask keeps the result the same for every caller: 022 takes nothing from 0640, while
  // 077 would cut a mode given at creation to 0600.
  const mode_t umask_before = ::umask(022);
  ASSERT_TRUE(write_new_file(dir.file("made"), "new", 3, 0640));
  ::umask(umask_before);
  EXPECT_EQ(test::read_file(dir.file("made")), "new");
  EXPECT_EQ(mode_of(dir.file("made")), 0640u);

  // Replacing puts a new file in the link's place.
  ASSERT_TRUE(replace_with_new_file(dir.file("link"), "replaced", 8, 0600));
  EXPECT_EQ(test::read_file(victim), "keep");
  // is_symlink looks at the entry itself, so this shows that the link was replaced and not written
  // through.
  EXPECT_FALSE(fs::is_symlink(dir.file("link")));
  EXPECT_EQ(test::read_file(dir.file("link")), "replaced");
}

// The loader knows a loaded library by its name: two libraries loaded in turn through the same
// descriptor number are each their own.
TEST(DynamicLibraryFromFile, EachLoadThroughADescriptorIsItsOwnLibrary) {
  if (::access("/usr/bin/tcc", X_OK) != 0) GTEST_SKIP() << "tcc not installed";
  ScratchDir dir;
  // Every library exports the same function name with its own value, so a loader that handed back
  // the first library again would return 1 on the second pass.
  for (int value : {1, 2, 3}) {
    const std::string source = dir.file("lib" + std::to_string(value) + ".c");
    const std::string library = dir.file("lib" + std::to_string(value) + ".so");
    test::write_file(source, "int which(void) { return " + std::to_string(value) + "; }\n");
    const ProcessRun run =
        run_process({"tcc", "-shared", "-fPIC", "-o", library, source}, nullptr, dir.file("tcc.log"), 30000);
    ASSERT_EQ(run.exit_code, 0) << test::read_file(dir.file("tcc.log"));
    OpenFile file;
    ASSERT_EQ(file.open(library), FileReadResult::ok);
    DynamicLibrary loaded;
    ASSERT_TRUE(loaded.open(file)) << loaded.error_text();
    // The symbol arrives as an untyped address, so the type written here has to match the C
    // function: no arguments and an int result.
    const auto which = reinterpret_cast<int (*)()>(loaded.symbol("which"));
    ASSERT_NE(which, nullptr);
    EXPECT_EQ(which(), value);
    loaded.release();  // stays loaded, as overlays do, while its descriptor number is reused
  }
}

}  // namespace
}  // namespace tessel::platform
