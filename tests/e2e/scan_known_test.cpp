// Known-file hash sets (--known) and the findings' own digests (--hashset):
// the digests are the system's md5sum, sha1sum and sha256sum of the same
// files, and the --hashset files are read back by The Sleuth Kit's hfind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

#define SKIP_ON_A_WINDOWS_BUILD()                                                 \
  if (test::detector_is_windows_build()) {                                        \
    GTEST_SKIP() << "the Windows build takes no digests, so refuses --known and " \
                    "--hashset";                                                  \
  }

// `tool`'s digest of a file (md5sum, sha1sum, sha256sum), lowercase hex.
std::string digest_of(const std::string& tool, const std::string& path) {
  const test::ToolRun run = test::run_shell(tool + " \"$2\"", {path});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out.substr(0, run.out.find(' '));
}

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

// The line of standard error that is the summary.
std::string summary_of(const std::string& err) {
  for (const std::string& line : test::split_lines(err)) {
    if (line.find(" files, ") != std::string::npos) {
      return line;
    }
  }
  return {};
}

// Two carriers and a plain picture; a set of md5sum lines with the first
// carrier's digest (in capitals), an NSRL file with the second's SHA-1, and
// a SHA-256 list with both.
class ScanKnown : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_ON_A_WINDOWS_BUILD();
    std::filesystem::create_directories(dir.path / "tree");
    first = dir.write("tree/first.bmp", test::make_carrier({.width = 64, .height = 8}, "one"));
    second = dir.write("tree/second.bmp", test::make_carrier({.width = 48, .height = 6}, "two"));
    plain = dir.write("tree/plain.bmp", test::make_bmp({.width = 40, .height = 6}));
    carriers = dir.write("carriers.md5", "# carriers seen before\n\n" +
                                             upper(digest_of("md5sum", first)) + "  first.bmp\r\n");
    nsrl = dir.write(
        "NSRLFile.txt",
        "\"SHA-1\",\"MD5\",\"CRC32\",\"FileName\",\"FileSize\",\"ProductCode\",\"OpSystemCode\","
        "\"SpecialCode\"\r\n"
        "\"0000002D9D62AEBE1E0E9DB6C4C4C2C4C7F5A3E1\",\"0000004DA6391F7F5D2F7FCCF36CEBDA\","
        "\"00000000\",\"a, b.bmp\",4109,1790,\"358\",\"\"\r\n"
        "\"" +
            upper(digest_of("sha1sum", second)) +
            "\",\"0123456789ABCDEF0123456789ABCDEF\",\"12345678\",\"second.bmp\",1,2,\"3\","
            "\"\"\r\n");
    both = dir.write("both.sha256",
                     digest_of("sha256sum", first) + "\n" + digest_of("sha256sum", second) + "\n");
  }

  test::ScratchDir dir;
  std::string first, second, plain, carriers, nsrl, both;
};

// Each carrier says the first set given that holds its digest, by MD5,
// SHA-1 or SHA-256; the plain picture none; in JSON Lines, CSV, text, the
// bodyfile and the DFXML alike. A known finding is still a finding (exit
// 1), and the summary counts the known apart.
TEST_F(ScanKnown, RecordsSayTheFirstSetThatHoldsTheirDigest) {
  struct Case {
    std::vector<std::string> sets;
    std::string first_known, second_known;
  };
  const std::vector<Case> cases = {
      {{carriers, nsrl, both}, "carriers.md5", "NSRLFile.txt"},
      {{both, carriers, nsrl}, "both.sha256", "both.sha256"},
      {{nsrl}, "", "NSRLFile.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_known + " " + c.second_known);
    std::vector<std::string> args = {"--format", "jsonl", "--summary", "--all", "--hash-all"};
    for (const std::string& set : c.sets) {
      args.insert(args.end(), {"--known", set});
    }
    args.push_back(dir.path_of("tree"));
    const test::ToolRun run = test::run_scanner_process(args);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto records = test::records_by_path(run.out);
    ASSERT_EQ(records.size(), 3u) << run.out;
    const auto known = [](const nlohmann::json& record) {
      return record["known"].is_null() ? std::string{} : record["known"].get<std::string>();
    };
    EXPECT_TRUE(records.at(plain)["known"].is_null());
    EXPECT_EQ(known(records.at(first)), c.first_known);
    EXPECT_EQ(known(records.at(second)), c.second_known);
    const int in_sets = (c.first_known.empty() ? 0 : 1) + (c.second_known.empty() ? 0 : 1);
    EXPECT_NE(summary_of(run.err).find(": 3 files, 3 BMPs, 2 hidden (" + std::to_string(in_sets) +
                                       " in known sets), 0 errors;"),
              std::string::npos)
        << run.err;
  }

  const std::vector<std::string> sets = {"--known", carriers, "--known", nsrl};
  const auto scan_as = [&](const std::string& format, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--format", format};
    args.insert(args.end(), sets.begin(), sets.end());
    args.insert(args.end(), more.begin(), more.end());
    args.push_back(dir.path_of("tree"));
    const test::ToolRun run = test::run_scanner_process(args);
    EXPECT_EQ(run.status, 1) << run.err;
    return run.out;
  };
  // Text: the mark after the verdict and its second opinion.
  // A file that is no finding is marked too where --hash-all took its digests.
  const std::string plain_set = dir.write("plain.md5", digest_of("md5sum", plain) + "\n");
  const std::string text = scan_as("text", {"--hash-all", "--known", plain_set});
  EXPECT_EQ(test::split_lines(text),
            (std::vector<std::string>{
                first + ": hidden (undecided) (known: carriers.md5), length 3: \"one\"",
                plain + ": none (known: plain.md5)",
                second + ": hidden (undecided) (known: NSRLFile.txt), length 3: \"two\""}));

  // CSV: a column `known`, the set's name in the carriers' rows alone.
  const std::vector<std::string> rows = test::split_lines(scan_as("csv", {"--all"}));
  ASSERT_EQ(rows.size(), 4u);
  const std::vector<std::string> header = test::csv_cells(rows[0]);
  const auto column = std::find(header.begin(), header.end(), "known");
  ASSERT_NE(column, header.end()) << rows[0];
  const auto at = static_cast<std::size_t>(column - header.begin());
  std::map<std::string, std::string> known_cells;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> cells = test::csv_cells(rows[i]);
    ASSERT_EQ(cells.size(), header.size()) << rows[i];
    known_cells[cells[0]] = cells[at];
  }
  EXPECT_EQ(known_cells, (std::map<std::string, std::string>{
                             {first, "carriers.md5"}, {second, "NSRLFile.txt"}, {plain, ""}}));

  // The bodyfile: the verdict's tail in the name.
  const std::string body = scan_as("body");
  EXPECT_NE(body.find("|" + first + " (hidden) (known: carriers.md5)|"), std::string::npos) << body;
  EXPECT_NE(body.find("|" + second + " (hidden) (known: NSRLFile.txt)|"), std::string::npos)
      << body;

  // The DFXML: the record's JSON members, `known` among them.
  scan_as("jsonl", {"--dfxml", dir.path_of("scan.xml")});
  const std::string xml = test::read_file(dir.path_of("scan.xml"));
  EXPECT_NE(xml.find("<vauldry:known>carriers.md5</vauldry:known>"), std::string::npos);
  EXPECT_NE(xml.find("<vauldry:known>NSRLFile.txt</vauldry:known>"), std::string::npos);
}

// Without --known the summary's words are as they always were; with a set
// that holds none, it says so.
TEST_F(ScanKnown, SummaryAddsTheKnownCountOnlyWhenSetsAreGiven) {
  const std::string empty = dir.write("empty.txt", "# nothing yet\n");
  const test::ToolRun without = test::run_scanner_process({"--summary", dir.path_of("tree")});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(summary_of(without.err).find(": 3 files, 3 BMPs, 2 hidden, 0 errors;"),
            std::string::npos)
      << without.err;
  const test::ToolRun with =
      test::run_scanner_process({"--summary", "--known", empty, dir.path_of("tree")});
  EXPECT_EQ(with.status, 1);
  EXPECT_NE(summary_of(with.err).find(": 3 files, 3 BMPs, 2 hidden (0 in known sets), 0 errors;"),
            std::string::npos)
      << with.err;
}

// A set that cannot be read or holds a line that is no digest stops the
// run before the scan, naming the file and the line.
TEST_F(ScanKnown, BadSetFilesAreUsageErrors) {
  const std::string md5 = digest_of("md5sum", first);
  struct Case {
    std::string name;
    std::string content;  // none: the file is not made
    std::string error;
  };
  const std::vector<Case> cases = {
      {"typo.md5", "# ok\n\n" + md5 + "\n" + md5.substr(1) + "\n", ":4: not an md5"},
      {"words.txt", md5 + "\nfirst.bmp " + md5 + "\n", ":2: not an md5"},
      {"nsrl.txt",
       "\"SHA-1\",\"MD5\",\"FileName\"\n\"" + digest_of("sha1sum", first) + "\",\"zz\",\"a\"\n",
       ":2: not an md5"},
      {"missing.md5", "", ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.content.empty() ? dir.path_of(c.name) : dir.write(c.name, c.content);
    const test::ToolRun run =
        test::run_scanner_process({"--known", carriers, "--known", path, dir.path_of("tree")});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");  // not one record: the scan never began
    EXPECT_NE(run.err.find("vauldry-scan: --known " + path + c.error), std::string::npos)
        << run.err;
  }
  const test::ToolRun folder = test::run_scanner_process({"--known", dir.path_of("tree"), plain});
  EXPECT_EQ(folder.status, 2);
  EXPECT_NE(folder.err.find("--known " + dir.path_of("tree") + ": Is a directory"),
            std::string::npos)
      << folder.err;
}

// --hashset writes the digests of the findings in no known set, each once,
// sorted: exactly what md5sum and sha256sum give for those files; hfind
// indexes the MD5 list and finds a finding in it, and not a known one. It
// never replaces a file without --force.
TEST_F(ScanKnown, HashsetHoldsTheFindingsNotKnownAndHfindReadsIt) {
  const std::string third =
      dir.write("tree/third.bmp", test::make_carrier({.width = 80, .height = 4}, "three"));
  const std::string again = dir.write("tree/again.bmp", test::read_file(third));  // the same digest
  const std::string out = dir.path_of("found");
  const std::vector<std::string> args = {"--known", carriers, "--hashset", out,
                                         dir.path_of("tree")};
  const test::ToolRun run = test::run_scanner_process(args);
  ASSERT_EQ(run.status, 1) << run.err;
  const auto sorted_lines = [&](const std::string& tool) {
    const test::ToolRun listed =
        test::run_shell(tool + " \"$2\" \"$3\" \"$4\" | cut -d ' ' -f 1 | LC_ALL=C sort -u",
                        {second, third, again});
    EXPECT_EQ(listed.status, 0);
    return listed.out;
  };
  EXPECT_EQ(test::read_file(out + ".md5.txt"), sorted_lines("md5sum"));
  EXPECT_EQ(test::read_file(out + ".sha256.txt"), sorted_lines("sha256sum"));
  EXPECT_EQ(test::split_lines(test::read_file(out + ".md5.txt")).size(), 2u);

  const test::ToolRun hfind = test::run_shell(
      "cd \"$2\" && timeout 60 hfind -i md5sum found.md5.txt >/dev/null && "
      "timeout 60 hfind found.md5.txt \"$3\" \"$4\"",
      {dir.path.string(), digest_of("md5sum", third), digest_of("md5sum", first)});
  ASSERT_EQ(hfind.status, 0) << hfind.err;
  const std::vector<std::string> looked_up = test::split_lines(hfind.out);
  ASSERT_EQ(looked_up.size(), 2u) << hfind.out;
  EXPECT_TRUE(looked_up[0].starts_with(upper(digest_of("md5sum", third))));
  EXPECT_EQ(looked_up[0].find("Not Found"), std::string::npos) << hfind.out;
  EXPECT_NE(looked_up[1].find("Hash Not Found"), std::string::npos) << hfind.out;

  // Again: refused before the scan, then replaced with --force.
  test::write_file(out + ".sha256.txt", "older\n");
  const test::ToolRun refused = test::run_scanner_process(args);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("--hashset " + out + ".md5.txt exists (--force replaces it)"),
            std::string::npos)
      << refused.err;
  std::vector<std::string> forced = args;
  forced.insert(forced.begin(), "--force");
  EXPECT_EQ(test::run_scanner_process(forced).status, 1);
  EXPECT_EQ(test::read_file(out + ".sha256.txt"), sorted_lines("sha256sum"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                          std::filesystem::directory_iterator()),
            8)  // tree, the three sets, the two lists and hfind's two index files
      << "a temporary file was left";
}

// --force never lets the lists replace what the scan reads or writes: a
// --known set, an image, the report, or a file in the scanned tree.
TEST_F(ScanKnown, HashsetFilesNeverReplaceEvidenceNorAnotherOutput) {
  const std::string image = dir.write("card.md5.txt", "an image's bytes");
  const std::string report = dir.write("page.md5.txt", "a report");
  const std::string listed = dir.write("sets.md5.txt", test::read_file(carriers));
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--known", listed, "--hashset", dir.path_of("sets"), dir.path_of("tree")},
       "is the --known set"},
      {{"--image", image, "--hashset", dir.path_of("card")}, "a file of an image to be scanned"},
      {{"--report", report, "--hashset", dir.path_of("page"), dir.path_of("tree")},
       "is the path of --hashset"},
      {{"--hashset", dir.path_of("tree/out"), dir.path_of("tree")}, "which is to be scanned"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--force");
    SCOPED_TRACE(args[2]);
    const test::ToolRun run = test::run_scanner_process(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
  EXPECT_EQ(test::read_file(image), "an image's bytes");
  EXPECT_EQ(test::read_file(report), "a report");
  EXPECT_EQ(test::read_file(listed), test::read_file(carriers));
  EXPECT_FALSE(std::filesystem::exists(dir.path_of("tree/out.md5.txt")));
}

// A build without digests refuses both options before the scan.
TEST(ScanKnownWindows, TheWindowsBuildRefusesThem) {
  if (!test::detector_is_windows_build()) {
    GTEST_SKIP() << "this build takes digests";
  }
  const test::ScratchDir dir;
  const std::string set = dir.write("set.md5", "0cc175b9c0f1b6a831c399e269772661\n");
  const std::string picture =
      dir.write("a.bmp", test::make_carrier({.width = 64, .height = 8}, "a"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--known", set, picture},
        std::vector<std::string>{"--hashset", dir.path_of("out"), picture}}) {
    const test::ToolRun run = test::run_scanner_process(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("--known and --hashset are not available in this build"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace vauldry
