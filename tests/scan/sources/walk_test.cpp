// The walk: order, links, and entries that are not regular files.
#include "scan/sources/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vauldry::scan {
namespace {

struct Walked {
  std::vector<std::string> paths;  // relative to the scratch directory
  std::uint64_t skipped = 0;
};

Walked walk(const test::ScratchDir& dir, const std::vector<std::string>& named, bool follow) {
  WalkState state;
  state.follow = follow;
  Walked walked;
  const std::string root = dir.path.string() + "/";
  for (const std::string& name : named) {
    expand_named_path(root + name, state, system_file_access(), [&](WalkTask task) {
      EXPECT_EQ(task.error, 0) << task_path(task.task);
      std::string relative = task_path(task.task).substr(root.size());
      std::replace(relative.begin(), relative.end(), '\\', '/');  // Windows's separator
      walked.paths.push_back(relative);
      return true;
    });
  }
  walked.skipped = state.skipped;
  return walked;
}

void make_dirs(const test::ScratchDir& dir, const std::string& relative) {
  std::filesystem::create_directories(dir.path / relative);
}

TEST(Walk, EntriesInByteOrderDirectoryByDirectory) {
  const test::ScratchDir dir;
  make_dirs(dir, "t/a/y");
  // Upper case before lower, a blank before a letter, "~" last of ASCII
  // (and no two names that differ only in case: Windows would merge them).
  std::vector<std::string> expected{"t/C.bmp",   "t/a/Y.bmp", "t/a/y/x.bmp", "t/a/z.bmp",
                                    "t/a b.bmp", "t/ab.bmp",  "t/b.bmp",     "t/~.bmp"};
#ifndef _WIN32
  expected.push_back("t/\xff.bmp");  // a byte above every ASCII one (not a Windows name)
#endif
  for (auto name = expected.rbegin(); name != expected.rend(); ++name) {
    dir.write(*name, "BM");
  }
  EXPECT_EQ(walk(dir, {"t"}, false).paths, expected);
  EXPECT_EQ(walk(dir, {"t/"}, false).paths.size(), expected.size());
}

// A folder longer than one stretch of the sort (its pieces merged, an odd
// one left over) is walked in byte order all the same, and a stop that has
// come ends its listing without a task.
TEST(Walk, ALongFolderIsSortedWholeAndItsListingSeesTheStop) {
  const test::ScratchDir dir;
  make_dirs(dir, "t");
  std::vector<std::string> expected;
  for (int i = 0; i < 20001; ++i) {
    expected.push_back("t/" + std::to_string(i * 7919 % 20011));
  }
  for (const std::string& name : expected) {
    std::ofstream(dir.path / name).put('B');
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(walk(dir, {"t"}, false).paths, expected);

  FileAccess access = system_file_access();
  access.stop = [] { return 2; };
  WalkState state;
  int tasks = 0;
  EXPECT_FALSE(expand_named_path(dir.path_of("t"), state, access, [&](WalkTask) {
    ++tasks;
    return true;
  }));
  EXPECT_EQ(tasks, 0);
}

#ifndef _WIN32  // FIFOs, sockets and symbolic links as POSIX systems make them

TEST(Walk, FifosSocketsAndDevicesAreSkippedUnopened) {
  const test::ScratchDir dir;
  make_dirs(dir, "t");
  dir.write("t/a.bmp", "BM");
  ASSERT_EQ(mkfifo(dir.path_of("t/fifo").c_str(), 0600), 0);  // opening it would block
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = dir.path_of("t/socket");
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  std::filesystem::create_symlink("/dev/null", dir.path / "t/null");
  for (const bool follow : {false, true}) {
    const Walked walked = walk(dir, {"t"}, follow);
    EXPECT_EQ(walked.paths, std::vector<std::string>{"t/a.bmp"});
    EXPECT_EQ(walked.skipped, 3u);
  }
  close(sock);
}

TEST(Walk, LinksFollowedOnlyWhenAskedEachFileOnceNeverLooping) {
  const test::ScratchDir dir;
  make_dirs(dir, "t/sub");
  make_dirs(dir, "elsewhere");
  dir.write("t/a.bmp", "BM");
  dir.write("t/sub/b.bmp", "BM");
  dir.write("elsewhere/c.bmp", "BM");
  std::filesystem::create_directory_symlink("..", dir.path / "t/sub/up");
  std::filesystem::create_directory_symlink(".", dir.path / "t/self");
  std::filesystem::create_directory_symlink("../elsewhere", dir.path / "t/far");
  std::filesystem::create_symlink("a.bmp", dir.path / "t/link.bmp");
  std::filesystem::create_symlink("missing.bmp", dir.path / "t/dangling.bmp");

  const Walked plain = walk(dir, {"t"}, false);
  EXPECT_EQ(plain.paths, (std::vector<std::string>{"t/a.bmp", "t/sub/b.bmp"}));
  EXPECT_EQ(plain.skipped, 5u);

  const Walked followed = walk(dir, {"t"}, true);
  EXPECT_EQ(followed.paths, (std::vector<std::string>{"t/a.bmp", "t/far/c.bmp", "t/sub/b.bmp"}));

  // A link named on the command line is followed, to a file or a directory.
  EXPECT_EQ(walk(dir, {"t/link.bmp"}, false).paths, std::vector<std::string>{"t/link.bmp"});
  EXPECT_EQ(walk(dir, {"t/far"}, false).paths, std::vector<std::string>{"t/far/c.bmp"});
}

#endif

#ifndef _WIN32  // symbolic links to folders
// With -L, a folder met again through another link is skipped before it is
// listed: a large folder behind many links is listed once.
TEST(Walk, AFolderMetAgainThroughALinkIsNotListedAgain) {
  const test::ScratchDir dir;
  make_dirs(dir, "t/big");
  for (int i = 0; i < 50; ++i) {
    dir.write("t/big/" + std::to_string(i) + ".bmp", "BM");
  }
  for (int i = 0; i < 30; ++i) {
    std::filesystem::create_directory_symlink("big", dir.path / "t" / ("link" + std::to_string(i)));
  }
  int listings = 0;
  FileAccess access = system_file_access();
  access.open_directory = [&](const FileTarget& directory, bool follow, DirectoryListing& listing) {
    const int error = system_open_directory(directory, follow, listing);
    listings += error == 0 && listing.entries.size() == 50 ? 1 : 0;
    return error;
  };
  WalkState state;
  state.follow = true;
  int files = 0;
  expand_named_path(dir.path_of("t"), state, access, [&](WalkTask) {
    ++files;
    return true;
  });
  EXPECT_EQ(files, 50);
  EXPECT_EQ(listings, 1);
  EXPECT_EQ(state.skipped, 30u);
}
#endif

TEST(Walk, UnreadableDirectoryIsAnErrorTaskAndTheWalkGoesOn) {
  const test::ScratchDir dir;
  make_dirs(dir, "t/locked");
  make_dirs(dir, "t/open");
  dir.write("t/locked/x.bmp", "BM");
  dir.write("t/open/y.bmp", "BM");
  FileAccess access = system_file_access();
  access.open_directory = [](const FileTarget& directory, bool follow, DirectoryListing& listing) {
    return directory.path.ends_with("locked") ? EACCES
                                              : system_open_directory(directory, follow, listing);
  };
  WalkState state;
  std::vector<std::pair<std::string, int>> tasks;
  expand_named_path(dir.path_of("t"), state, access, [&](WalkTask task) {
    std::string relative = task_path(task.task).substr(dir.path.string().size());
    std::replace(relative.begin(), relative.end(), '\\', '/');  // Windows's separator
    tasks.emplace_back(relative, task.error);
    return true;
  });
  EXPECT_EQ(tasks, (std::vector<std::pair<std::string, int>>{{"/t/locked", EACCES},
                                                             {"/t/open/y.bmp", 0}}));
}

// -x: a directory on another file system than the named one (its device
// differs, as a mount point's does) is not walked, and is counted.
TEST(Walk, OneFileSystemStaysOnTheNamedDirectorysDevice) {
  const test::ScratchDir dir;
  make_dirs(dir, "t/mnt/deeper");
  dir.write("t/a.bmp", "BM");
  dir.write("t/mnt/b.bmp", "BM");
  dir.write("t/mnt/deeper/c.bmp", "BM");
  FileAccess access = system_file_access();
  access.open_directory = [](const FileTarget& directory, bool follow, DirectoryListing& listing) {
    const int error = system_open_directory(directory, follow, listing);
    if (directory.path.ends_with("mnt")) {
      listing.identity.first += 1;  // a mount point's device
    }
    return error;
  };
  for (const bool one_file_system : {false, true}) {
    WalkState state;
    state.one_file_system = one_file_system;
    std::vector<std::string> paths;
    expand_named_path(dir.path_of("t"), state, access, [&](WalkTask task) {
      paths.push_back(std::filesystem::path(task_path(task.task)).filename().string());
      return true;
    });
    const std::vector<std::string> expected =
        one_file_system ? std::vector<std::string>{"a.bmp"}
                        : std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp"};
    EXPECT_EQ(paths, expected);
    EXPECT_EQ(state.skipped, one_file_system ? 1u : 0u);
  }
}

TEST(Walk, IdentitySetKeepsEachIdentityOnce) {
  IdentitySet set;
  const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  for (std::uint64_t i = 0; i < 5000; ++i) {
    EXPECT_TRUE(insert_identity(set, {i % 7, i}));
  }
  for (std::uint64_t i = 0; i < 5000; i += 97) {
    EXPECT_FALSE(insert_identity(set, {i % 7, i}));
  }
  EXPECT_FALSE(insert_identity(set, {1, 1}));
  EXPECT_TRUE(insert_identity(set, {most, most}));  // the table's own marker of a free slot
  EXPECT_FALSE(insert_identity(set, {most, most}));
  EXPECT_EQ(set.count, 5000u);
  EXPECT_LE(set.slots.size(), 8192u) << "16 bytes a slot, at most 70 % full";
}

#ifndef _WIN32  // directories held open and opened again: POSIX systems

// A walk that holds one directory open at a time opens the others again on
// its way back, from the child by "..", or, when the child was moved away,
// down from the named directory; a directory replaced meanwhile is not
// walked further, and says so.
// With one folder held, every folder above the one at hand is let go of;
// coming back, the walk opens each again only where it left it.
TEST(Walk, DirectoriesLetGoOfAreOpenedAgainOnlyWhereTheWalkLeftThem) {
  const auto rename = [](const test::ScratchDir& dir, const char* from, const char* to) {
    std::filesystem::rename(dir.path / from, dir.path / to);
  };
  struct Case {
    const char* name;
    std::function<void(const test::ScratchDir&)> change;  // made inside t/a/b/c
    std::vector<std::string> walked;
    std::vector<std::string> refused;
  };
  const std::vector<std::string> all{"/t/a/b/c/d.bmp", "/t/a/b/z.bmp", "/t/a/z.bmp", "/t/z.bmp"};
  const std::vector<Case> cases{
      {"nothing changed", [](const test::ScratchDir&) {}, all, {}},
      {"the folder at hand moved out",
       [&](const test::ScratchDir& d) { rename(d, "t/a/b/c", "away/c"); },
       all,
       {}},
      {"its parent replaced",
       [&](const test::ScratchDir& d) {
         rename(d, "t/a/b", "away/b");
         make_dirs(d, "t/a/b");
         d.write("t/a/b/z.bmp", "BM");
       },
       {"/t/a/b/c/d.bmp", "/t/a/z.bmp", "/t/z.bmp"},
       {"/t/a/b"}},
      {"a folder two levels up moved out of the tree",
       [&](const test::ScratchDir& d) { rename(d, "t/a", "away/a"); },
       {"/t/a/b/c/d.bmp", "/t/z.bmp"},
       {"/t/a"}},
      {"a folder two levels up moved and made again",
       [&](const test::ScratchDir& d) {
         rename(d, "t/a", "away/a");
         make_dirs(d, "t/a/b");
         d.write("t/a/b/z.bmp", "BM");
         d.write("t/a/z.bmp", "BM");
       },
       {"/t/a/b/c/d.bmp", "/t/z.bmp"},
       {"/t/a"}},
  };
  for (const Case& c : cases) {
    const test::ScratchDir dir;
    make_dirs(dir, "t/a/b/c");
    make_dirs(dir, "away");
    dir.write("t/a/b/c/d.bmp", "BM");
    dir.write("t/a/b/z.bmp", "BM");
    dir.write("t/a/z.bmp", "BM");
    dir.write("t/z.bmp", "BM");
    WalkState state;
    state.max_open_directories = 1;
    std::vector<std::string> walked;
    std::vector<std::string> refused;
    expand_named_path(dir.path_of("t"), state, system_file_access(), [&](WalkTask task) {
      const std::string relative = task_path(task.task).substr(dir.path.string().size());
      EXPECT_EQ(task.error, 0) << c.name << ": " << relative;
      if (task.refusal != nullptr) {
        refused.push_back(relative);
        return true;
      }
      walked.push_back(relative);
      if (relative == "/t/a/b/c/d.bmp") {
        c.change(dir);
      }
      return true;
    });
    EXPECT_EQ(walked, c.walked) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

// -L: a chain of folders each reached through a link from the one before,
// with a file after the link in each, so the walk comes back to every
// folder. Each is found again through its link from the folder above, and
// walking back up opens each a bounded number of times, however deep.
TEST(Walk, ALinkedChainIsWalkedBackUpInLinearTime) {
  const test::ScratchDir dir;
  constexpr int DEPTH = 600;
  for (int i = 0; i < DEPTH; ++i) {
    const std::string folder = "pool/d" + std::to_string(i);
    make_dirs(dir, folder);
    dir.write(folder + "/z.bmp", "BM");
    std::filesystem::create_directory_symlink("../d" + std::to_string(i + 1),
                                              dir.path / folder / "a");
  }
  WalkState state;
  state.follow = true;
  state.max_open_directories = 8;
  std::size_t files = 0;
  std::size_t deepest = 0;
  expand_named_path(dir.path_of("pool/d0"), state, system_file_access(), [&](WalkTask task) {
    EXPECT_EQ(task.error, 0) << task_path(task.task);
    EXPECT_EQ(task.refusal, nullptr);
    ++files;
    deepest = std::max(deepest, task_path(task.task).size());
    return true;
  });
  EXPECT_EQ(files, std::size_t{DEPTH});
  EXPECT_EQ(deepest,
            dir.path_of("pool/d0").size() + 2 * (DEPTH - 1) + std::string("/z.bmp").size());
  EXPECT_LE(state.reopened, std::uint64_t{8 * DEPTH});
}

// Opening a folder again asks only to search it: one whose read permission
// was taken after it was listed (search kept) still has its files walked.
// Gives how many files the walk found, of 21.
int files_of_a_folder_made_unreadable() {
  const test::ScratchDir dir;
  make_dirs(dir, "t/locked/deep");
  dir.write("t/locked/deep/x.bmp", "BM");
  for (int i = 0; i < 20; ++i) {
    dir.write("t/locked/y" + std::to_string(i) + ".bmp", "BM");
  }
  WalkState state;
  state.max_open_directories = 1;
  int files = 0;
  expand_named_path(dir.path_of("t"), state, system_file_access(), [&](WalkTask task) {
    files += task.error == 0 && task.refusal == nullptr ? 1 : 0;
    if (task_path(task.task).ends_with("x.bmp")) {
      ::chmod(dir.path_of("t/locked").c_str(), 0300);  // search and write, no read
    }
    return true;
  });
  ::chmod(dir.path_of("t/locked").c_str(), 0700);
  return files;
}

TEST(Walk, AFolderNoLongerReadableButSearchableKeepsItsFiles) {
  if (geteuid() != 0) {
    EXPECT_EQ(files_of_a_folder_made_unreadable(), 21);
    return;
  }
  // Root reads every folder: the walk runs as nobody, in a child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool dropped = ::setgid(65534) == 0 && ::setuid(65534) == 0;
        std::exit(dropped && files_of_a_folder_made_unreadable() == 21 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

#endif

}  // namespace
}  // namespace vauldry::scan
