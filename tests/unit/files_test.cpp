/*
 * Tests the platform file helpers on POSIX. ensure_private_folder and
 * ensure_no_other_user_can_replace judge each folder and link on a path by owner and mode before a
 * 0700 folder is made. Also covered are the whole-file and in-place copies and writes,
 * create_folder, staging beside a folder with replace_folder, held Folder handles, FolderLock and
 * no-follow opens. Failures come back as expected errors holding the system's message with its
 * errno, compared verbatim. Cases needing other accounts run only as root and switch users through
 * testkit::run_as.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testkit/other_account.hpp"
#include "testkit/planted_entries.hpp"
#include "testkit/scoped_env.hpp"
#include "testkit/small_disk.hpp"

namespace pelmo::platform {
namespace {

namespace fs = std::filesystem;
using ::testkit::names_in;
using testkit::Planted;

// lstat reads a link's own mode rather than its target's. The mask keeps permission, setuid,
// setgid and sticky bits. 0xFFFFFFFF, for a missing path, can never equal a real mode.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0xFFFFFFFF;
}

// The temporary ofstream is flushed and closed at the end of its statement, before chmod. chmod
// then sets the exact mode whatever the umask made of it.
void write_plain(const fs::path& path, std::string_view contents, unsigned mode) {
  std::ofstream(path, std::ios::binary) << contents;
  ::chmod(path.c_str(), mode);
}

// A uid that is neither root nor the test's own. chown to it needs root.
constexpr uid_t another_account = 65534;

// A folder with the given mode, owned by `owner` (none: by this process's user).
fs::path folder(const fs::path& path, unsigned mode, std::optional<uid_t> owner = std::nullopt) {
  fs::create_directories(path);
  ::chmod(path.c_str(), mode);
  if (owner && ::chown(path.c_str(), *owner, *owner) != 0) ADD_FAILURE() << "cannot give away " << path;
  return path;
}

// The refusal text the replace checks give, naming the first folder found unsafe.
std::string replaceable(const fs::path& path) { return "refused the folder " + path.string() + ": another user can replace it"; }

// A fresh folder is made 0700. An existing 0755 one is narrowed with its contents kept. A repeat
// call succeeds, and a missing parent is not created.
TEST(PrivateFolder, IsCreatedOrNarrowedForTheUserAlone) {
  ::testkit::TempDir temp;
  const fs::path fresh = temp.path() / "fresh";
  ASSERT_TRUE(ensure_private_folder(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);

  const fs::path older = temp.path() / "older";  // left by an earlier version, open to all
  fs::create_directory(older);
  ::chmod(older.c_str(), 0755);
  std::ofstream(older / "kept") << "x";
  ASSERT_TRUE(ensure_private_folder(older));
  EXPECT_EQ(mode_of(older), 0700u);
  EXPECT_EQ(names_in(older), std::vector<std::string>{"kept"});

  ASSERT_TRUE(ensure_private_folder(fresh)) << "a second time is fine";
  EXPECT_FALSE(ensure_private_folder(temp.path() / "missing" / "child")) << "the parent must exist";
}

// Each planted entry is refused with its own reason. The mode being unchanged shows that no chmod
// reached what was planted.
TEST(PrivateFolder, RefusesWhatAnotherUserCouldHavePutInItsPlace) {
  const std::pair<Planted, std::string> cases[] = {
      {Planted::symbolic_link, "a symbolic link is in its place"},
      {Planted::other_users_folder, "another user owns it"},
      {Planted::plain_file, "it is not a folder"},
  };
  for (const auto& [what, why] : cases) {
    SCOPED_TRACE(testkit::planted_name(what));
    ::testkit::TempDir temp;
    const fs::path folder = temp.path() / "pelmo-downloads";
    ASSERT_TRUE(testkit::plant(folder, what));
    const unsigned planted_mode = mode_of(folder);
    const auto made = ensure_private_folder(folder);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "refused the folder " + folder.string() + ": " + why);
    EXPECT_EQ(mode_of(folder), planted_mode) << "left as it was found";
  }
}

// What a private folder's parent may be, and what makes it one that another user could empty and
// fill with folders of their own.
TEST(PrivateFolder, EveryFolderAboveItMustBeOneNoOtherUserCanReplaceThingsIn) {
  // Building folders owned by another account needs chown, so these cases run only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  struct Case {
    const char* name;
    // Builds the folders under the test's own; answers the private folder's parent.
    std::function<fs::path(const fs::path&)> parent;
    // The expected refusal names a path relative to the temp folder, turned into a full path
    // through replaceable.
    std::optional<std::string> refused;  // the folder named, under the test's own; none: accepted
  };
  const Case cases[] = {
      {"a parent of the user's own", [](const fs::path& r) { return folder(r / "cache", 0755); }, std::nullopt},
      {"a parent anyone may write to", [](const fs::path& r) { return folder(r / "cache", 0777); }, "cache"},
      {"a parent its group may write to", [](const fs::path& r) { return folder(r / "cache", 0770); }, "cache"},
      {"a parent of another account", [](const fs::path& r) { return folder(r / "run", 0700, another_account); },
       "run"},
      {"a sticky parent anyone may write to, as /tmp", [](const fs::path& r) { return folder(r / "shared", 01777); },
       std::nullopt},
      {"a sticky parent of another account",
       [](const fs::path& r) { return folder(r / "shared", 01777, another_account); }, "shared"},
      {"a folder higher up that anyone may write to",
       [](const fs::path& r) {
         folder(r / "home", 0777);
         return folder(r / "home" / "user" / ".cache", 0700);
       },
       "home"},
      {"a link in a folder anyone may write to",
       [](const fs::path& r) {
         folder(r / "disk", 0700);
         fs::create_directory_symlink(r / "disk", folder(r / "open", 0777) / "cache");
         // The link itself sits in the world-writable r/open, so it could be swapped there even
         // though it points at a private folder.
         return r / "open" / "cache";
       },
       "open"},
      {"a link to a folder below one anyone may write to",
       [](const fs::path& r) {
         folder(r / "open" / "real", 0700);
         folder(r / "open", 0777);
         // The link sits in the user's own folder, but its target lies below the world-writable
         // r/open, and the refusal names open.
         fs::create_directory_symlink(r / "open" / "real", r / "cache");
         return r / "cache";
       },
       "open"},
      {"a relative link to a folder of the user's own",
       [](const fs::path& r) {
         folder(r / "disk" / "cache", 0755);
         // A relative link is resolved from the folder that holds it, here r/disk/cache.
         fs::create_directory_symlink("disk/cache", r / "cache");
         return r / "cache";
       },
       std::nullopt},
      {"a path through .. back into an open folder",
       [](const fs::path& r) {
         folder(r / "mine", 0700);
         folder(r / "open" / "sub", 0700);
         // The error names open, so the walk visits each step, including the one before "..", and
         // does not simplify the path first.
         return folder(r / "open", 0777) / "sub" / ".." / ".." / "mine";
       },
       "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testkit::TempDir temp;
    const fs::path parent = c.parent(temp.path());
    const auto made = ensure_private_folder(parent / "pelmo-downloads");
    if (!c.refused) {
      EXPECT_TRUE(made) << made.error();
      EXPECT_EQ(mode_of(parent / "pelmo-downloads"), 0700u);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), replaceable(temp.path() / *c.refused));
    // A refused path is checked before anything is made, so no folder exists afterwards.
    EXPECT_FALSE(fs::exists(parent / "pelmo-downloads")) << "refused before anything is made";
  }
}

// Run as root the owner "root" and the owner "the user" are one; a plain user tells them apart.
TEST(PrivateFolder, APlainUserTrustsFoldersOfRootAndOfItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t plain_user = 4242;
  ::testkit::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const fs::path home = folder(temp.path() / "home", 0755);           // root's, as /home is
  const fs::path own = folder(home / "user", 0700, plain_user);       // the user's home
  const fs::path roots = folder(own / "mounted", 0755, uid_t{0});     // root's folder inside it
  const fs::path others = folder(own / "others", 0755, another_account);
  // A path below a refused folder, even one that does not exist yet, is refused under the name of
  // that folder.
  const std::pair<fs::path, std::string> cases[] = {
      {own, "ok"},
      {roots, "ok"},
      {others, replaceable(others)},
      {others / "x", replaceable(others)},
  };
  // run_as returns the child's text, so every verdict is gathered into one string and compared in
  // a single EXPECT_EQ.
  const std::string got = testkit::run_as(plain_user, [&] {
    std::string out;
    for (const auto& [path, expected] : cases) {
      const auto checked = ensure_no_other_user_can_replace(path);
      out += (checked ? std::string("ok") : checked.error()) + "\n";
    }
    return out;
  });
  std::string expected;
  for (const auto& [path, answer] : cases) expected += answer + "\n";
  EXPECT_EQ(got, expected);
}

// In a folder that others may write to, sticky or not, whoever owns an entry can rename it or put
// another in its place: a link there is trusted as a folder there is, when it is the user's or
// root's. The customer runs as one plain user, another account as a second one.
TEST(PrivateFolder, AnEntryInAFolderOthersMayWriteToMustBeTheUsersOrRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  constexpr uid_t customer = 1500, other = 1501;
  ::testkit::TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  const fs::path shared = folder(temp.path() / "tmp", 01777, uid_t{0});  // as /tmp
  const fs::path own = folder(shared / "customer", 0700, customer);
  folder(own / "sub", 0700, customer);
  const fs::path others = folder(shared / "other", 0777, other);
  // home belongs to the customer and is not writable by others, so another account's link inside
  // it cannot be replaced by anyone else.
  const fs::path home = folder(temp.path() / "home", 0755, customer);
  // A root-owned folder that anyone may write to, without the sticky bit: any user can rename
  // entries there, so even the customer's own link in it is refused.
  const fs::path open = folder(temp.path() / "open", 0777, uid_t{0});
  // lchown gives the link itself an owner, since who owns a link decides who can replace it in a
  // sticky folder.
  const auto link = [](uid_t owner, const fs::path& target, const fs::path& at) {
    fs::create_directory_symlink(target, at);
    if (::lchown(at.c_str(), owner, owner) != 0) ADD_FAILURE() << "cannot give away " << at;
    return at;
  };
  // Made before the cases, so its path can appear in the expected refusals and be reached through
  // other links.
  const fs::path others_link = link(other, own, shared / "link");
  // The rows check five things. Links in the sticky folder pass when they belong to the customer
  // or root. Another account's link is refused, and so is anything reached through it. A relative
  // "link/sub" resolves from the shared folder into the other account's link. A link into others'
  // writable folder is refused under that folder's name.
  const std::pair<fs::path, std::string> cases[] = {
      {"/tmp", "ok"},
      {shared, "ok"},
      {own, "ok"},
      {link(customer, own, shared / "mine"), "ok"},
      {link(0, own, shared / "roots"), "ok"},
      {link(customer, "customer", shared / "mine-relative"), "ok"},
      {link(other, own, home / "tmp"), "ok"},  // only the customer can replace what lies there
      {others_link, replaceable(others_link)},
      {others_link / "sub", replaceable(others_link)},
      {link(other, "customer", shared / "relative"), replaceable(shared / "relative")},
      {link(customer, others_link, shared / "via"), replaceable(others_link)},
      {link(customer, "link/sub", shared / "via-relative"), replaceable(others_link)},
      {link(customer, others, shared / "to-others"), replaceable(others)},
      {link(customer, own, open / "mine"), replaceable(open)},
  };
  const std::string got = testkit::run_as(customer, [&] {
    std::string out;
    for (const auto& [path, expected] : cases) {
      const auto checked = ensure_no_other_user_can_replace(path);
      out += path.string() + ": " + (checked ? std::string("ok") : checked.error()) + "\n";
    }
    return out;
  });
  std::string expected;
  for (const auto& [path, answer] : cases) expected += path.string() + ": " + answer + "\n";
  EXPECT_EQ(got, expected);
}

// Both copies overwrite a longer existing file with no tail left and give it the source's mode.
// They follow a link given as source. A FIFO or a folder as source fails with EINVAL instead of
// blocking on open. After the failures, no "copy" entry is left behind.
TEST(FileCopy, CopiesContentsAndModeOrFailsWithTheSystemsText) {
  using Copy = std::expected<void, std::string> (*)(const fs::path&, const fs::path&);
  const std::pair<const char*, Copy> copies[] = {{"in place", copy_file_replacing}, {"whole", copy_file_atomically}};
  for (const auto& [name, copy] : copies) {
    SCOPED_TRACE(name);
    ::testkit::TempDir temp;
    const fs::path from = temp.path() / "config.toml";
    const fs::path to = temp.path() / "config.toml.pelmo-backup-T1";
    write_plain(from, "model = \"o3\"\n", 0640);
    write_plain(to, "an older and longer copy\n", 0644);
    ASSERT_TRUE(copy(from, to));
    EXPECT_EQ(::testkit::read_file(to), "model = \"o3\"\n");
    EXPECT_EQ(mode_of(to), 0640u);

    // A link to the file is followed: what it points at is copied.
    fs::create_symlink(from, temp.path() / "linked.toml");
    ASSERT_TRUE(copy(temp.path() / "linked.toml", temp.path() / "from-link"));
    EXPECT_EQ(::testkit::read_file(temp.path() / "from-link"), "model = \"o3\"\n");

    ASSERT_EQ(::mkfifo((temp.path() / "pipe").c_str(), 0600), 0);
    const std::pair<fs::path, std::string> failures[] = {
        {temp.path() / "missing", "No such file or directory (os error 2)"},
        {temp.path() / "pipe", "Invalid argument (os error 22)"},  // refused, not waited on
        {temp.path(), "Invalid argument (os error 22)"},
    };
    for (const auto& [source, error] : failures) {
      const auto copied = copy(source, temp.path() / "copy");
      ASSERT_FALSE(copied) << source;
      EXPECT_EQ(copied.error(), error);
    }
    EXPECT_EQ(names_in(temp.path()), (std::vector<std::string>{"config.toml", "config.toml.pelmo-backup-T1",
                                                               "from-link", "linked.toml", "pipe"}));
  }
}

TEST(FileCopy, OnAFullDiskTheWholeCopyLeavesNothingAndSaysSo) {
  // A 64 KiB disk. When one cannot be made here, unavailable() explains why and the test is
  // skipped.
  testkit::SmallDisk disk(64 * 1024);
  if (!disk.unavailable().empty()) GTEST_SKIP() << disk.unavailable();
  ::testkit::TempDir temp;
  const fs::path from = temp.path() / "config.toml";
  write_plain(from, std::string(9947, 'c'), 0644);
  const fs::path folder = disk.path() / ".codex";
  fs::create_directory(folder);
  write_plain(folder / "kept", "an older copy", 0644);
  // Fills the disk until almost nothing is free, so the 9947-byte source cannot fit.
  ASSERT_TRUE(disk.fill_leaving(1));

  // The whole-file copy fails with ENOSPC and leaves the old "kept" intact. Copying to a new name
  // leaves no temporary or partial file behind.
  auto copied = copy_file_atomically(from, folder / "kept");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No space left on device (os error 28)");
  EXPECT_EQ(::testkit::read_file(folder / "kept"), "an older copy");
  copied = copy_file_atomically(from, folder / "new");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No space left on device (os error 28)");
  EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept"}) << "no part of a copy is left";

  // The copy in place fails with the same text (and leaves its part).
  copied = copy_file_replacing(from, folder / "part");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No space left on device (os error 28)");

  // With space freed, the same whole-file copy replaces "kept" in full.
  disk.make_room();
  ASSERT_TRUE(copy_file_atomically(from, folder / "kept"));
  EXPECT_EQ(::testkit::read_file(folder / "kept"), std::string(9947, 'c'));
}

// A file system that cannot swap two folders in one step, as renameat2 answers on some.
std::expected<bool, std::string> cannot_exchange(const fs::path&, const fs::path&) { return false; }

// Pairs a display name with a FolderExchange, so each replace test runs once with the one-step
// swap and once with the two-step fallback that a false answer chooses.
struct Exchange {
  const char* name;
  FolderExchange exchange;
};
const Exchange exchanges[] = {{"swapped in one step", exchange_folders}, {"moved in two steps", cannot_exchange}};

// create_folder_beside makes an empty hidden sibling, named ".writer.pelmo-" plus six characters.
// replace_folder puts it in the target's place and removes the old folder, both into a free place
// and over an installed folder. Two calls give distinct names.
TEST(FolderReplace, TheNewFolderTakesThePlaceOfTheOldOneWhole) {
  for (const auto& e : exchanges) {
    ::testkit::TempDir temp;
    const fs::path target = temp.path() / "writer";
    for (const bool installed : {false, true}) {
      SCOPED_TRACE(std::string(e.name) + (installed ? ", over an installed folder" : ", into a free place"));
      // On the second pass the target already exists from the first pass's replace, so this just
      // adds a file to it.
      if (installed) write_plain(target / "old.md", "old", 0644);
      auto staged = create_folder_beside(target);
      ASSERT_TRUE(staged) << staged.error();
      EXPECT_EQ(staged->parent_path(), temp.path());
      EXPECT_TRUE(staged->filename().string().starts_with(".writer.pelmo-")) << *staged;
      EXPECT_EQ(staged->filename().string().size(), std::string(".writer.pelmo-").size() + 6);
      EXPECT_EQ(names_in(*staged), std::vector<std::string>{});
      write_plain(*staged / "SKILL.md", "new", 0644);
      ASSERT_TRUE(replace_folder(*staged, target, e.exchange));
      EXPECT_EQ(names_in(target), std::vector<std::string>{"SKILL.md"});
      EXPECT_EQ(::testkit::read_file(target / "SKILL.md"), "new");
      EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"writer"}) << "the old folder is gone";
    }
    auto first = create_folder_beside(target);
    auto second = create_folder_beside(target);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
  }
}

// The new folder cannot take the old one's place (here it is gone): the installed folder stays
// where it was, whole.
TEST(FolderReplace, TheInstalledFolderStaysWholeWhenTheNewOneCannotTakeItsPlace) {
  for (const auto& e : exchanges) {
    SCOPED_TRACE(e.name);
    ::testkit::TempDir temp;
    const fs::path target = temp.path() / "writer";
    fs::create_directories(target / "docs");
    write_plain(target / "SKILL.md", "installed", 0644);
    write_plain(target / "docs" / "guide.md", "guide", 0644);
    // The staged folder does not exist, so the replace fails with ENOENT. The installed folder,
    // nested docs included, stays exactly where and as it was, and nothing else is left.
    const auto replaced = replace_folder(temp.path() / ".writer.pelmo-gone00", target, e.exchange);
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"writer"});
    EXPECT_EQ(names_in(target), (std::vector<std::string>{"SKILL.md", "docs"}));
    EXPECT_EQ(::testkit::read_file(target / "SKILL.md"), "installed");
    EXPECT_EQ(::testkit::read_file(target / "docs" / "guide.md"), "guide");
  }
}

// Only the last folder is made. An existing folder counts as success. A missing parent gives
// ENOENT and a file in the way gives EEXIST.
TEST(FolderCreate, OneFolderInAParentThatExists) {
  ::testkit::TempDir temp;
  write_plain(temp.path() / "taken", "a file", 0644);
  fs::create_directory(temp.path() / "there");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"new", temp.path() / "new", std::nullopt},
      {"there already", temp.path() / "there", std::nullopt},
      {"parent missing", temp.path() / "gone" / "new", "No such file or directory (os error 2)"},
      {"a file in its place", temp.path() / "taken", "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto made = create_folder(c.path);
    if (c.error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), *c.error);
    } else {
      ASSERT_TRUE(made) << made.error();
      EXPECT_TRUE(fs::is_directory(c.path));
    }
  }
  EXPECT_FALSE(fs::exists(temp.path() / "gone")) << "no parent is made";
}

// A held folder is worked on as itself: when its path comes to name another folder, every step
// still lands in the folder that was opened, and nothing reaches the one now under its name.
TEST(HeldFolder, WorksInTheFolderItOpenedWhateverItsPathComesToMean) {
  ::testkit::TempDir temp;
  const fs::path path = folder(temp.path() / "downloads", 0700);
  write_plain(path / "old.bin", "old", 0644);
  // open_unreplaceable holds the folder itself. The rename and recreation below change what the
  // path names, but not what held refers to.
  auto held = Folder::open_unreplaceable(path);
  ASSERT_TRUE(held) << held.error();

  const fs::path moved = temp.path() / "moved";
  fs::rename(path, moved);
  folder(path, 0700);
  write_plain(path / "old.bin", "planted", 0644);
  write_plain(path / "part", "planted", 0644);

  // "part" does not yet exist in the held folder, so truncate mode creates it there, not in the
  // planted folder under the path.
  auto file = held->open_no_follow("part", WritableFile::Mode::truncate);
  ASSERT_TRUE(file) << file.error();
  ASSERT_TRUE(file->write("ours"));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(held->file_size("part"), 4u);
  ASSERT_TRUE(held->rename("part", "final.bin"));
  EXPECT_TRUE(held->holds("final.bin"));
  // LinkInPlace::refused asks that a link standing where final.bin is be refused rather than
  // followed.
  auto read = held->open_for_reading("final.bin", LinkInPlace::refused);
  ASSERT_TRUE(read) << read.error();
  char buffer[16];
  const auto n = read->read(buffer);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(std::string(buffer, *n), "ours");
  ASSERT_TRUE(held->remove_file("old.bin"));
  ASSERT_TRUE(held->append_file("log", "one line\n"));

  // Every step landed in the moved folder: part became final.bin, old.bin was removed and log was
  // created. The new folder under the old path still holds only the planted files.
  EXPECT_EQ(names_in(moved), (std::vector<std::string>{"final.bin", "log"}));
  EXPECT_EQ(names_in(path), (std::vector<std::string>{"old.bin", "part"})) << "the folder under the name is untouched";
  EXPECT_EQ(::testkit::read_file(path / "part"), "planted");
  EXPECT_EQ(::testkit::read_file(path / "old.bin"), "planted");
}

// What a held folder holds is what a look-up with links followed finds: a link to nothing holds
// nothing.
TEST(HeldFolder, HoldsWhatALookUpWithLinksFollowedFinds) {
  ::testkit::TempDir temp;
  write_plain(temp.path() / "file", "x", 0644);
  fs::create_symlink(temp.path() / "file", temp.path() / "link");
  fs::create_symlink(temp.path() / "nothing", temp.path() / "dangling");
  // Folder::open, unlike open_unreplaceable, is used here on a folder holding links. holds and
  // file_size follow links, so a dangling link counts as absent and has no size.
  auto held = Folder::open(temp.path());
  ASSERT_TRUE(held) << held.error();
  EXPECT_TRUE(held->holds("file"));
  EXPECT_TRUE(held->holds("link"));
  EXPECT_FALSE(held->holds("dangling"));
  EXPECT_FALSE(held->holds("missing"));
  EXPECT_EQ(held->file_size("link"), 1u);
  EXPECT_EQ(held->file_size("dangling"), std::nullopt);
}

// Threads that each take the lock of one folder again and again: never two hold it at once, and
// the lock file goes with the last holder.
TEST(FolderLock, OneHolderAtATime) {
  ::testkit::TempDir temp;
  const fs::path target = temp.path() / "writer";
  {
    // Acquiring makes ".writer.pelmo-lock" beside the target, and the lock's destructor removes it
    // when the scope ends.
    auto lock = FolderLock::acquire(target);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{".writer.pelmo-lock"});
  }
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});

  std::atomic<int> holding = 0;
  std::atomic<int> overlaps = 0;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> holders;
    for (int h = 0; h < 3; ++h) {
      // Three threads take and drop the lock 300 times each. The jthreads join when the scope
      // closes, before the checks below run.
      holders.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto lock = FolderLock::acquire(target);
          if (!lock) {
            ++failures;
            return;
          }
          // fetch_add returns the count before the increment, so any value other than 0 means a
          // second holder at the same moment.
          if (holding.fetch_add(1) != 0) ++overlaps;
          std::this_thread::yield();
          holding.fetch_sub(1);
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{});
}

TEST(AtomicWrite, ReplacesTheWholeFileWithTheAskedPermissions) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing_mode;  // none: no file before
    FileAccess access;
    unsigned mode;
  };
  // A new file under kept gets 0644. kept preserves an existing file's 0640. owner_only forces
  // 0600, narrowing an existing 0644 too. The old content, longer than the new, must be fully
  // replaced.
  const Case cases[] = {
      {"new config", std::nullopt, FileAccess::kept, 0644},
      {"config the user narrowed", 0640, FileAccess::kept, 0640},
      {"new key file", std::nullopt, FileAccess::owner_only, 0600},
      {"key file open to all", 0644, FileAccess::owner_only, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testkit::TempDir temp;
    const fs::path file = temp.path() / "auth.json";
    if (c.existing_mode) write_plain(file, "old contents that are longer than the new", *c.existing_mode);
    ASSERT_TRUE(write_file_atomically(file, "{\"OPENAI_API_KEY\":\"k\"}", c.access));
    EXPECT_EQ(::testkit::read_file(file), "{\"OPENAI_API_KEY\":\"k\"}");
    EXPECT_EQ(mode_of(file), c.mode);
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"auth.json"}) << "no temporary file is left";
  }
}

TEST(AtomicWrite, AFailedWriteLeavesTheOldFileAsItWas) {
  ::testkit::TempDir temp;
  const fs::path file = temp.path() / "config.toml";
  write_plain(file, "model = \"old\"\n", 0644);

  // A full disk, as far as this process can tell: writes past 64 bytes fail.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Writes that would take a file past 64 bytes now fail. The limit and the signal handler are
  // restored right after the single call.
  small.rlim_cur = 64;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto written = write_file_atomically(file, std::string(4096, 'x'), FileAccess::kept);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  // The failed write leaves the old file as it was and removes its temporary file. A missing
  // parent folder gives ENOENT.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(::testkit::read_file(file), "model = \"old\"\n");
  EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"config.toml"});

  const fs::path in_missing_folder = temp.path() / "missing" / "config.toml";
  EXPECT_EQ(write_file_atomically(in_missing_folder, "x", FileAccess::kept).error(),
            "No such file or directory (os error 2)");
}

TEST(AtomicWrite, ALinkTheUserMadeStaysALink) {
  ::testkit::TempDir temp;
  fs::create_directory(temp.path() / "dotfiles");
  write_plain(temp.path() / "dotfiles" / "config.toml", "old", 0640);
  fs::create_symlink(temp.path() / "dotfiles" / "config.toml", temp.path() / "config.toml");
  // Writing through a link keeps the link in place and rewrites its target, keeping the target's
  // 0640 mode.
  ASSERT_TRUE(write_file_atomically(temp.path() / "config.toml", "new", FileAccess::kept));
  EXPECT_TRUE(fs::is_symlink(temp.path() / "config.toml"));
  EXPECT_EQ(::testkit::read_file(temp.path() / "dotfiles" / "config.toml"), "new");
  EXPECT_EQ(mode_of(temp.path() / "dotfiles" / "config.toml"), 0640u);
}

TEST(NoFollowOpen, AppendsTruncatesAndRefusesALinkInTheFilesPlace) {
  ::testkit::TempDir temp;
  const fs::path file = temp.path() / "assistant.log";
  // Append mode adds to the file across separate opens, while truncate, below, replaces what was
  // there.
  for (const char* line : {"one\n", "two\n"}) {
    auto log = WritableFile::open_no_follow(file, WritableFile::Mode::append);
    ASSERT_TRUE(log) << log.error();
    ASSERT_TRUE(log->write(line));
    ASSERT_TRUE(log->close());
  }
  EXPECT_EQ(::testkit::read_file(file), "one\ntwo\n");
  {
    auto replaced = WritableFile::open_no_follow(file, WritableFile::Mode::truncate);
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(replaced->write("three\n"));
  }  // closed when it goes
  EXPECT_EQ(::testkit::read_file(file), "three\n");

  const fs::path victim = temp.path() / "victim";
  write_plain(victim, "untouched", 0644);
  const fs::path link = temp.path() / "Codex.exe.part";
  fs::create_symlink(victim, link);
  // A link where the file should be is refused in both modes, and the file it points at stays
  // untouched.
  for (auto mode : {WritableFile::Mode::append, WritableFile::Mode::truncate}) {
    const auto opened = WritableFile::open_no_follow(link, mode);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "refused the file " + link.string() + ": a symbolic link is in its place");
  }
  EXPECT_EQ(::testkit::read_file(victim), "untouched");
}

}  // namespace
}  // namespace pelmo::platform
