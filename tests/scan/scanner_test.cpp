// Whole scans in-process: selection, order at any thread count, lists,
// failures injected into the reader, and the exit status.
#include "scan/scanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scan/records/output_format.h"
#include "scan/sources/platform.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/scan_in_process.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vauldry::scan {
namespace {

using test::ScanRun;

// Runs a scan inside the test process with the given arguments and returns its output, error text
// and exit status. A test that needs opens to fail, or files to change under the scan, passes its
// own `access`; the rest read the real file system.
ScanRun run(std::vector<std::string> args, const FileAccess& access = system_file_access()) {
  return test::scan_in_process(std::move(args), access);
}

// The same layout goes to the builder and to the embedder, since the message has to land in the
// rows the builder laid out. The height is fixed at 8, so `width` alone sets how long a message
// fits.
std::string carrier(const std::string& message, std::int32_t width = 64) {
  const test::BmpLayout layout{.width = width, .height = 8};
  std::string picture = test::make_bmp(layout);
  test::hide_message(picture, layout, message);
  return picture;
}

// A tree of pictures of every kind, some renamed, some not pictures.
void make_tree(const test::ScratchDir& dir) {
  // Makes `tree` and `tree/deep` on the way, so the walk has pictures at three depths.
  std::filesystem::create_directories(dir.path / "tree/deep/er");
  dir.write("tree/carrier.bmp", carrier("first"));
  dir.write("tree/renamed.dat", carrier("renamed"));
  dir.write("tree/noextension", carrier("bare"));
  dir.write("tree/flat.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0xFF));
  dir.write("tree/black.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0x00));
  dir.write("tree/notes.txt", "not a picture");
  // Sixty bytes keep only the beginning of a picture that does carry a message, so the verdict
  // must be truncated and not hidden.
  dir.write("tree/deep/er/cut.bmp", carrier("cut").substr(0, 60));
  for (int i = 0; i < 60; ++i) {
    std::string name = "tree/deep/p";
    // 7919 leaves 919 modulo 1000, which shares no factor with 1000, so the sixty names all
    // differ: 0, 919, 838, 757 and so on. A repeated name would overwrite a picture and upset the
    // counts of 66, 67 and 23. The numbers also jump about, so the order of writing is not the
    // order of names.
    name += std::to_string(i * 7919 % 1000);
    name += ".bmp";
    const std::string message = std::to_string(i) + " hidden";
    // Multiples of three from 0 to 57 give twenty carriers, 16 to 73 pixels wide; the other forty
    // are patterned pictures with nothing embedded, 21 to 79 wide. The changing widths also vary
    // the padding at the end of the rows.
    dir.write(name, i % 3 == 0 ? carrier(message, 16 + i)
                               : test::make_bmp({.width = 20 + i, .height = 3}));
  }
}

// One text record: the path inside `directory`, as the walk joins it.
std::string text_record(const std::string& directory, const std::string& name,
                        const std::string& verdict) {
  // `child_path` supplies the platform's separator and `TEXT_LINE_END` its line ending, so the
  // same expectation holds on Windows.
  return child_path(directory, name) + ": " + verdict + TEXT_LINE_END;
}

// Reduces each JSON line to "/relative/path verdict" and keeps the order of the output. A line
// that is not valid JSON makes `parse` throw, which fails the calling test.
std::vector<std::string> verdicts_by_path(const std::string& jsonl, const std::string& root) {
  std::vector<std::string> lines;
  for (const std::string& line : test::split_lines(jsonl)) {
    const auto json = nlohmann::json::parse(line);
    // Cutting off just the root leaves the separator in front, which is why the expected paths
    // begin with a slash.
    std::string relative = json["path"].get<std::string>().substr(root.size());
    std::replace(relative.begin(), relative.end(), '\\', '/');  // Windows's separator
    lines.push_back(relative + " " + json["verdict"].get<std::string>());
  }
  return lines;
}

// The tree holds 67 files: six pictures written by name, sixty numbered ones and a text file. The
// checks below count on that, so a file added to `make_tree` changes the totals here.
TEST(Scan, SelectsByContentNotByName) {
  const test::ScratchDir dir;
  make_tree(dir);
  const std::string root = dir.path_of("tree");
  const ScanRun scan = run({"--format", "jsonl", "-j", "2", root});
  const std::vector<std::string> lines = verdicts_by_path(scan.out, root);
  // Compares the whole line, so a right path with a wrong verdict does not match.
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(has("/renamed.dat hidden"));
  EXPECT_TRUE(has("/noextension hidden"));
  EXPECT_TRUE(has("/black.bmp zero-length"));
  EXPECT_TRUE(has("/flat.bmp none"));
  EXPECT_TRUE(has("/deep/er/cut.bmp truncated"));
  EXPECT_FALSE(has("/notes.txt not-bmp"));
  // Six named pictures and sixty numbered ones. The count also shows that notes.txt is left out
  // altogether, not merely listed under another verdict.
  EXPECT_EQ(lines.size(), 66u);
  EXPECT_EQ(scan.status, EXIT_FOUND);

  // With `--all` the walk reports notes.txt too: 66 + 1.
  EXPECT_EQ(verdicts_by_path(run({"--format", "jsonl", "--all", root}).out, root).size(), 67u);
  // Named, it is always reported.
  EXPECT_EQ(run({child_path(root, "notes.txt")}).out, text_record(root, "notes.txt", "not-bmp"));

  const ScanRun hidden_only = run({"--only-hidden", "--format", "jsonl", root});
  for (const std::string& line : verdicts_by_path(hidden_only.out, root)) {
    EXPECT_TRUE(line.ends_with(" hidden")) << line;
  }
  // Three named carriers (carrier.bmp, renamed.dat, noextension) and the twenty numbered ones.
  // Without this count the loop above would also pass on empty output.
  EXPECT_EQ(verdicts_by_path(hidden_only.out, root).size(), 23u);
}

TEST(Scan, OutputIsTheSameForEveryThreadCount) {
  const test::ScratchDir dir;
  make_tree(dir);
  for (const char* format : {"text", "jsonl", "csv"}) {
    // One job gives the reference that the runs with 2, 4 and 13 jobs must match byte for byte.
    // `--all` brings the text file's record into the comparison as well.
    const ScanRun one = run({"--format", format, "-j", "1", "--all", dir.path_of("tree")});
    for (const char* jobs : {"2", "4", "13"}) {
      const ScanRun many = run({"--format", format, "-j", jobs, "--all", dir.path_of("tree")});
      EXPECT_EQ(many.out, one.out) << format << " -j " << jobs;
      EXPECT_EQ(many.status, one.status);
    }
  }
}

TEST(Scan, InjectedFailuresGiveErrorRecordsAndTheScanGoesOn) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "t");
  dir.write("t/a.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0x00));
  dir.write("t/b.bmp", carrier("unreadable"));
  dir.write("t/c.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0x00));
  FileAccess access = system_file_access();
  // Stands in for the system's open: -1 with `errno` set is how a failure is told, and the
  // record's text comes from that `errno`. Other files go on to the real open.
  access.open = [](const FileTarget& file, OpenHow how) {
    errno = EACCES;
    return file.name.ends_with("b.bmp") ? -1 : system_open(file, how);
  };
  const std::string root = dir.path_of("t");
  const ScanRun scan = run({root}, access);
  EXPECT_EQ(scan.out, text_record(root, "a.bmp", "zero-length") +
                          text_record(root, "b.bmp", "error: Permission denied") +
                          text_record(root, "c.bmp", "zero-length"));
  // b.bmp holds a message, but it was never opened, so nothing was found and the error decides the
  // status.
  EXPECT_EQ(scan.status, EXIT_TROUBLE);

  // A finding outweighs an error in the exit status.
  access.open = [](const FileTarget& file, OpenHow how) {
    errno = EIO;
    return file.name.ends_with("a.bmp") ? -1 : system_open(file, how);
  };
  EXPECT_EQ(run({root}, access).status, EXIT_FOUND);
}

#ifndef _WIN32
// A walked file swapped, after its folder was listed and before its worker
// opens it, for a FIFO, a socket or a link has an error record that says
// what it became, and every error the summary counts has its record; one
// swapped for a folder is walked in its place, its files reported as any
// walked folder's, under the walk's rules (with -L a link to a folder the
// walk is in is not walked again). The same at every number of jobs.
TEST(Scan, AFileThatChangesKindAfterListingIsSaidOrWalked) {
  struct Swap {
    const char* into;
    // Just the records that take the place of b.bmp; those of a.bmp and c.bmp are added around
    // them below. A record without an error ends in a space, because the error text after it is
    // empty.
    std::vector<std::string> records;  // path, verdict and error of each
    // Checked twice: against the error records in the output and against the number in the
    // summary.
    int errors;
    bool follow = false;
  };
  const std::vector<Swap> swaps = {
      {"fifo", {"/b.bmp error became a FIFO during the walk"}, 1},
      {"socket", {"/b.bmp error became a socket during the walk"}, 1},
      {"link", {"/b.bmp error became a symbolic link during the walk"}, 1},
      {"folder", {"/b.bmp/inner.bmp hidden ", "/b.bmp/sub/deeper.bmp hidden "}, 0},
      {"loop", {}, 0, true},
  };
  const test::ScratchDir dir;
  const std::string root = dir.path_of("t");
  for (const Swap& swap : swaps) {
    for (const char* jobs : {"1", "4"}) {
      // Built afresh for each round, because the swap destroys b.bmp and may leave a folder or a
      // link in its place.
      std::filesystem::remove_all(dir.path / "t");
      std::filesystem::create_directories(dir.path / "t");
      dir.write("t/a.bmp", carrier("before"));
      dir.write("t/b.bmp", carrier("swapped out"));
      dir.write("t/c.bmp", carrier("after"));
      const std::string swapped = dir.path_of("t/b.bmp");
      bool done = false;
      FileAccess access = system_file_access();
      // The walk has already listed b.bmp as a file when its open is asked for, so swapping here
      // hits the gap between listing and opening. The name is tested first, so opens of other
      // files do not touch `done`, and `done` keeps a second open of b.bmp from swapping again.
      access.open = [&](const FileTarget& file, OpenHow how) {
        if (file.name == "b.bmp" && !done) {
          done = true;
          std::filesystem::remove(swapped);
          const std::string into = swap.into;
          if (into == "fifo") {
            EXPECT_EQ(mkfifo(swapped.c_str(), 0600), 0);
          } else if (into == "socket") {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // `copy` writes no terminator; the zeroed `address` and the one byte held back provide
            // it.
            swapped.copy(address.sun_path, sizeof address.sun_path - 1);
            EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
            // Closing the descriptor does not remove the name that `bind` made, so a socket is
            // still there for the open below.
            close(fd);
          } else if (into == "link") {
            // The target is relative to the link's own folder, so it leads to a readable picture.
            // The error expected is thus about the link itself, not about a missing target.
            std::filesystem::create_symlink("c.bmp", swapped);
          } else if (into == "loop") {
            // Leads back to `t`, the folder being walked. With `-L` the link is followed, and
            // walking it again would report a.bmp and c.bmp twice.
            std::filesystem::create_symlink(".", swapped);
          } else {
            std::filesystem::create_directories(swapped + "/sub");
            dir.write("t/b.bmp/inner.bmp", carrier("inside"));
            dir.write("t/b.bmp/sub/deeper.bmp", carrier("deeper"));
            EXPECT_EQ(mkfifo((swapped + "/fifo").c_str(), 0600), 0);  // skipped, as walks do
          }
        }
        return system_open(file, how);
      };
      std::vector<std::string> args = {"--format", "jsonl", "--summary", "-j", jobs, root};
      if (swap.follow) {
        args.insert(args.begin(), "-L");
      }
      const ScanRun scan = run(args, access);
      std::vector<std::string> records;
      int error_records = 0;
      for (const std::string& line : test::split_lines(scan.out)) {
        const auto json = nlohmann::json::parse(line);
        const std::string verdict = json["verdict"].get<std::string>();
        records.push_back(json["path"].get<std::string>().substr(root.size()) + " " + verdict +
                          " " +
                          (json["error"].is_string() ? json["error"].get<std::string>() : ""));
        error_records += verdict == "error" ? 1 : 0;
      }
      // The order matters too: whatever b.bmp became is reported between its neighbours, at one
      // job and at four.
      std::vector<std::string> expected = {"/a.bmp hidden "};
      expected.insert(expected.end(), swap.records.begin(), swap.records.end());
      expected.push_back("/c.bmp hidden ");
      EXPECT_EQ(records, expected) << swap.into << " -j " << jobs;
      EXPECT_EQ(error_records, swap.errors) << swap.into;
      // The leading comma pins the start of the number: ", 1 errors" does not match a summary that
      // says 11 errors.
      std::string counted = ", ";
      counted += std::to_string(swap.errors);
      counted += " errors";
      EXPECT_NE(scan.err.find(counted), std::string::npos)
          << swap.into << " -j " << jobs << ": " << scan.err;
    }
  }
}
#endif

TEST(Scan, ExitStatusAndUsage) {
  const test::ScratchDir dir;
  const std::string clean = dir.write("clean.bmp", test::make_flat_bmp({}, 0x00));
  const std::string found = dir.write("found.bmp", carrier("x"));
  std::filesystem::create_directories(dir.path / "clean-tree");
  dir.write("clean-tree/plain.bmp", test::make_flat_bmp({}, 0xFF));
  dir.write("clean-tree/notes.txt", "a walked file that is not a picture is no error");
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The pairs with missing.bmp show the ranking: an error beats a clean picture, and a finding
  // beats an error. Bad usage and an unreadable list count as trouble even where a clean picture
  // is named.
  const Case cases[] = {
      {{clean}, EXIT_CLEAN},
      {{dir.path_of("clean-tree")}, EXIT_CLEAN},
      {{clean, found}, EXIT_FOUND},
      {{clean, dir.path_of("missing.bmp")}, EXIT_TROUBLE},
      {{found, dir.path_of("missing.bmp")}, EXIT_FOUND},
      {{}, EXIT_TROUBLE},
      {{"--format", "xml", clean}, EXIT_TROUBLE},
      {{"--jobs", "0", clean}, EXIT_TROUBLE},
      {{"--no-such-option", clean}, EXIT_TROUBLE},
      {{"--files-from", dir.path_of("no-list")}, EXIT_TROUBLE},
      {{"--help"}, EXIT_CLEAN},
      {{"--version"}, EXIT_CLEAN},
  };
  for (const Case& c : cases) {
    const ScanRun scan = run(c.args);
    EXPECT_EQ(scan.status, c.status) << testing::PrintToString(c.args) << scan.err;
  }
  EXPECT_EQ(run({dir.path_of("missing.bmp")}).out,
            dir.path_of("missing.bmp") + ": error: No such file or directory" + TEXT_LINE_END);
  // Complaints about usage go to the error stream, while help that was asked for goes to standard
  // output.
  EXPECT_NE(run({}).err.find("no path given"), std::string::npos);
  EXPECT_NE(run({"--help"}).out.find("--files-from"), std::string::npos);
  // Compares the whole output, so a new version number has to be changed here as well.
  EXPECT_EQ(run({"--version"}).out, "vauldry-scan 0.1.0\n");
}

// What the run holds, the workers' files, the walk's folders (and the one
// it opens next), the folders of the tasks in the window and in the walk's
// batch fit the descriptor limit; below the least a scan needs it is
// refused; with room to spare the usual sizes stand.
TEST(Scan, DescriptorsAreSharedWithinTheLimit) {
  for (const HeldDescriptors held :
       {HeldDescriptors{.held = 7, .per_job = 1}, HeldDescriptors{.held = 52, .per_job = 2}}) {
    // The limits run from hopeless to roomy. With 7 held and one per job, the least that passes
    // the checks below is 7 + 1 + 2 + 2 + 1 + 1 = 14, so lower limits have to be refused. At 299
    // at most 286 jobs fit, so a request for 1024 has to be cut down.
    for (std::uint64_t limit = 1; limit < 300; ++limit) {
      for (const unsigned jobs : {1u, 16u, 1024u}) {
        const DescriptorBudget budget = budget_descriptors(limit, jobs, held);
        // Zero jobs is how the budget says no, and it must do so exactly when the limit is below
        // `needed`, neither earlier nor later.
        EXPECT_EQ(budget.jobs == 0, limit < budget.needed) << limit << " " << jobs;
        if (budget.jobs == 0) {
          continue;
        }
        const std::uint64_t used =
            held.held + budget.jobs * held.per_job + budget.walk + 2 + budget.window + budget.batch;
        EXPECT_LE(used, limit) << limit << " " << jobs;
        EXPECT_GE(budget.walk, 2u);
        EXPECT_GE(budget.window, budget.batch);  // a batch always fits the window
        EXPECT_GE(budget.batch, 1u);
      }
    }
  }
  const HeldDescriptors plain = held_descriptors(ScanOptions{});
  const DescriptorBudget usual = budget_descriptors(1024, DEFAULT_JOBS, plain);
  EXPECT_EQ(usual.jobs, DEFAULT_JOBS);
  EXPECT_EQ(usual.window, 256u);
  EXPECT_EQ(usual.walk, 64u);
  EXPECT_EQ(usual.batch, 32u);
  // The usual folder shares alone take 64 + 2 + 256 + 32 = 354, far above 64. At a tight limit
  // those shares give way first, and the number of jobs stays.
  EXPECT_EQ(budget_descriptors(64, DEFAULT_JOBS, plain).jobs, DEFAULT_JOBS);
}

#ifndef _WIN32  // newlines, tabs and Latin-1 bytes in names; the system's base64

TEST(Scan, PathListsOnePerLineOrNulSeparated) {
  const test::ScratchDir dir;
  const std::string a = dir.write("a.bmp", carrier("a"));
  const std::string b = dir.write("b\nnewline.bmp", carrier("b"));
  // The empty line between the two paths must be skipped, not taken as a path: two records are
  // expected, not three.
  const std::string lines = dir.write("list", a + "\n\n" + dir.path_of("tabs\tok.bmp") + "\n");
  dir.write("tabs\tok.bmp", carrier("t"));
  const ScanRun by_line = run({"--files-from", lines});
  EXPECT_EQ(test::split_lines(by_line.out).size(), 2u);
  // A tab in a name makes the text output quote the path in the shell's `$'...'` form.
  EXPECT_NE(by_line.out.find("$'"), std::string::npos);

  // Adding '\0' as a character keeps it in the string, where a literal "\0" would add nothing. The
  // list names `a` twice and expects three records, so repeats are kept and the last path counts
  // without its terminator.
  const std::string nul_list = dir.write("nul", a + '\0' + b + '\0' + a);  // no final NUL
  const ScanRun by_nul = run({"--format", "jsonl", "--files-from", nul_list, "-0"});
  const std::vector<std::string> records = test::split_lines(by_nul.out);
  ASSERT_EQ(records.size(), 3u);
  // The newline inside this name would split it in two in a list read by lines; separated by NUL
  // it comes through whole.
  EXPECT_EQ(nlohmann::json::parse(records[1])["path"], b);
}

// A list that cannot be read is no empty list: an error record and status 2,
// after the paths read before the error.
TEST(Scan, AListThatCannotBeReadIsAnError) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "folder");
  const ScanRun scan = run({"--files-from", dir.path_of("folder")});
  EXPECT_EQ(scan.status, EXIT_TROUBLE);
  // The error record names the list itself, and since no path was read before the failure it is
  // the only output.
  EXPECT_EQ(scan.out, dir.path_of("folder") + ": error: Is a directory" + TEXT_LINE_END);
}

// A path that is valid UTF-8 must lead back to its file as printed. One that is not is printed
// with replacement characters, and `path_base64` holds its real bytes.
TEST(Scan, AwkwardNamesRoundTripThroughTheirExactBytes) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "t");
  const std::vector<std::string> names{"t/line\nbreak.bmp", "t/tab\there.bmp",
                                       "t/latin1-\xe9t\xe9.bmp", "t/\xce\xb1\xce\xb2.bmp"};
  for (const std::string& name : names) {
    dir.write(name, carrier(name));
  }
  const ScanRun scan = run({"--format", "jsonl", dir.path_of("t")});
  const std::vector<std::string> records = test::split_lines(scan.out);
  ASSERT_EQ(records.size(), names.size());
  int replaced = 0;
  for (const std::string& line : records) {
    const auto json = nlohmann::json::parse(line);
    const std::string path = json["path"];
    std::string exact = path;
    if (json.contains("path_base64")) {
      ++replaced;
      // These three bytes are U+FFFD, the replacement character, so the readable path has lost the
      // original bytes and cannot be used to open the file.
      EXPECT_NE(path.find("\xEF\xBF\xBD"), std::string::npos);
      exact = json["path_base64"];
      // Decoded with the shell's base64, not ours.
      test::ScratchDir scratch;
      const std::string encoded = scratch.write("b64", exact);
      ASSERT_EQ(std::system(("base64 -d " + encoded + " > " + scratch.path_of("raw")).c_str()), 0);
      exact = test::read_file(scratch.path_of("raw"));
    }
    // Looking the file up on disk shows that the bytes are exact, since a single changed byte
    // would name no file in the tree.
    EXPECT_TRUE(std::filesystem::exists(exact)) << line;
    EXPECT_EQ(json["verdict"], "hidden") << line;
  }
  EXPECT_EQ(replaced, 1) << "only the Latin-1 name is not UTF-8";
  // In text, each record stays on one line.
  EXPECT_EQ(test::split_lines(run({dir.path_of("t")}).out).size(), names.size());
}

#endif

}  // namespace
}  // namespace vauldry::scan
