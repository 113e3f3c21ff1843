// The scanner as a command: lists on standard input, split runs, pipes,
// and output that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// Builds a picture with the message hidden in it. The same layout goes to both calls because the
// hiding has to find the pixels where the builder put them, here at byte 1078 and not straight
// after the headers.
std::string carrier(const std::string& message) {
  const test::BmpLayout layout{.width = 200, .height = 40, .pixel_data_offset = 1078};
  std::string picture = test::make_bmp(layout);
  test::hide_message(picture, layout, message);
  return picture;
}

// Fills tree/ and tree/sub/ by number: odd ones go to sub, and multiples of 3 carry a message that
// names their number. So 3 becomes the carrier tree/sub/3.bmp, and 4 the flat picture tree/4.bmp.
// With 120 files, 40 are carriers.
void make_tree(const test::ScratchDir& dir, int files) {
  std::filesystem::create_directories(dir.path / "tree/sub");
  for (int i = 0; i < files; ++i) {
    const std::string name = (i % 2 ? "tree/sub/" : "tree/") + std::to_string(i) + ".bmp";
    dir.write(name, i % 3 ? test::make_flat_bmp({.width = 8, .height = 8}, 0x00)
                          : carrier("number " + std::to_string(i)));
  }
}

// Feeds the list through a coprocess: one path, then a wait of up to 20 seconds for its record,
// then the second path. A scanner that held its records back until the list ended would run into
// the time limit.
TEST(ScanCommand, ListOnStandardInputIsScannedAsItArrives) {
  const test::ScratchDir dir;
  const std::string first = dir.write("first.bmp", carrier("first"));
  const std::string second = dir.write("second.bmp", carrier("second"));
  // The first record must come out while the list is still open.
  const test::ToolRun run = test::run_scanner_shell(
      R"(coproc SCAN { "$2" --files-from - -0 --format jsonl; }
         pid=$SCAN_PID
         printf '%s\0' "$3" >&"${SCAN[1]}"
         IFS= read -r -t 20 line <&"${SCAN[0]}" || { echo "no record while the list was open"; exit 3; }
         printf '%s\n' "$line"
         printf '%s\0' "$4" >&"${SCAN[1]}"
         exec {SCAN[1]}>&-
         cat <&"${SCAN[0]}"
         wait $pid)",
      {first, second});
  // The script ends with the scanner's own status, from wait, and 1 stands for findings. A first
  // record that did not come in time gives 3 instead, with the reason in the output.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<std::string> lines = test::split_lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["preview"], "first");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["preview"], "second");
}

// Compares one instance reading the whole list with several that each read a piece of it. Both
// outputs are sorted, since neither the order of find nor the order in which the instances finish
// is fixed.
TEST(ScanCommand, SplitOverFourInstancesByGnuParallelGivesTheSameRecords) {
  const test::ScratchDir dir;
  make_tree(dir, 120);
  const std::string one =
      test::run_scanner_shell(
          R"(find "$3" -type f -print0 | "$2" --files-from - -0 --format jsonl | sort)",
          {dir.path_of("tree")})
          .out;
  // The list is cut after a NUL, so no path is torn between two instances. The outer shell puts
  // the scanner's path into the quoted command, and each instance adds a line to standard error,
  // which is counted below.
  const test::ToolRun split = test::run_scanner_shell(
      R"(find "$3" -type f -print0 |
           parallel --will-cite --pipe --recend '\0' --block 600 -j 4 \
             "$2 --files-from - -0 --format jsonl; echo instance >&2" | sort)",
      {dir.path_of("tree")});
  // Without this count, two empty outputs would also compare equal.
  EXPECT_EQ(test::split_lines(one).size(), 120u);
  EXPECT_EQ(split.out, one);
  EXPECT_GE(test::split_lines(split.err).size(), 4u) << split.err;  // it was split
}

// Scans the same picture twice in one run, first through a FIFO and then as a file, and expects
// the same finding from both. The script saves the scanner's status before it waits for the
// writer, as wait would replace it.
TEST(ScanCommand, NamedFifoFedByAnotherProcessIsReadForward) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "a POSIX FIFO means nothing to a Windows program";
  }
  const test::ScratchDir dir;
  const std::string picture = dir.write("p.bmp", carrier("through a fifo"));
  const test::ToolRun run = test::run_scanner_shell(
      R"(mkfifo "$4" && { cat "$3" > "$4" & } && "$2" --format jsonl "$4" "$3"; s=$?; wait; exit $s)",
      {picture, dir.path_of("fifo")});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = test::split_lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  auto from_fifo = nlohmann::json::parse(lines[0]);
  auto from_file = nlohmann::json::parse(lines[1]);
  // A pipe has no size to ask for before it is read to its end, so the record has null there.
  EXPECT_TRUE(from_fifo["size"].is_null());
  EXPECT_EQ(from_fifo["preview"], "through a fifo");
  // A FIFO has times of its own, and is not read again for digests.
  EXPECT_TRUE(from_fifo["file_sha256"].is_null());
  EXPECT_FALSE(from_file["file_sha256"].is_null());
  // These fields describe where the bytes came from, not the picture, and differ between a FIFO
  // and a file. They are taken out of both records, so that the comparison below covers all the
  // other fields without naming them.
  for (const char* field : {"path", "size", "mtime", "atime", "ctime", "crtime", "file_md5",
                            "file_sha1", "file_sha256"}) {
    from_fifo.erase(field);
    from_file.erase(field);
  }
  EXPECT_EQ(from_fifo, from_file);
}

// The case record's facts of files on this computer: their times as
// stat gives them, a finding's digests, and with --hash-all every
// reported file's; both as the system's own tools say.
TEST(ScanCommand, RecordsCarryTheFilesTimesAndDigests) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build has no libcrypto: its digests are null";
  }
  const test::ScratchDir dir;
  dir.write("c.bmp", carrier("digest me"));
  dir.write("plain.bmp", test::make_flat_bmp({.width = 8, .height = 8}, 0x00));
  // The tools print seven lines: MD5, SHA-1 and SHA-256 of c.bmp (0 to 2), the same of plain.bmp
  // (3 to 5), and the times of c.bmp (6). stat has to come last, because reading a file for its
  // digest can move its access time.
  const test::ToolRun tools = test::run_shell(
      R"(cd "$2" && touch -d '2021-03-04 05:06:07.123456789 UTC' c.bmp &&
         for f in c.bmp plain.bmp; do md5sum $f; sha1sum $f; sha256sum $f; done | cut -d' ' -f1 &&
         TZ=UTC stat -c '%x|%y|%z' c.bmp)",
      {dir.path.string()});
  ASSERT_EQ(tools.status, 0) << tools.err;
  const std::vector<std::string> said = test::split_lines(tools.out);
  ASSERT_EQ(said.size(), 7u);
  // Turns a time as stat prints it into the form of the records. The T has to go in first: the
  // first space left is then the one before the zone, and "2021-03-04 05:06:07.123456789 +0000"
  // becomes "2021-03-04T05:06:07.123456789Z". The Z is right because stat ran with TZ=UTC.
  const auto iso = [](std::string stat_time) {  // "2021-03-04 05:06:07.123456789 +0000"
    stat_time[10] = 'T';
    return stat_time.substr(0, stat_time.find(' ')) + "Z";
  };
  const std::string stat_times = said[6];
  // The line holds access, modification and change time with bars between them. The middle one is
  // not needed from here, since touch set it to a known value.
  const std::string atime = stat_times.substr(0, stat_times.find('|'));
  const std::string ctime = stat_times.substr(stat_times.rfind('|') + 1);

  // --all brings the plain picture into the output in both rounds, so the second differs by
  // --hash-all alone: the finding has its digests either way, the plain picture only with that
  // option.
  for (const bool all : {false, true}) {
    std::vector<std::string> args{"--format", "jsonl", "--all", dir.path_of("c.bmp"),
                                  dir.path_of("plain.bmp")};
    if (all) {
      args.push_back("--hash-all");
    }
    const test::ToolRun run = test::run_scanner_process(args);
    const std::vector<std::string> lines = test::split_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.err;
    const auto finding = nlohmann::json::parse(lines[0]);
    const auto plain = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(finding["mtime"], "2021-03-04T05:06:07.123456789Z");
    EXPECT_EQ(finding["atime"], iso(atime));
    EXPECT_EQ(finding["ctime"], iso(ctime));
    EXPECT_EQ(finding["file_md5"], said[0]);
    EXPECT_EQ(finding["file_sha1"], said[1]);
    EXPECT_EQ(finding["file_sha256"], said[2]);
    if (all) {
      EXPECT_EQ(plain["file_md5"], said[3]);
      EXPECT_EQ(plain["file_sha1"], said[4]);
      EXPECT_EQ(plain["file_sha256"], said[5]);
    } else {
      EXPECT_TRUE(plain["file_sha256"].is_null());
    }
  }
}

// A picture whose flat top row reads as a length is a finding all the same
// (status 1, counted), but --only-likely leaves it out, the summary counts
// it by its opinion, and the report puts the likely carrier first, says a
// carrier is still possible in the cover-like one, and names the case and
// the examiner.
TEST(ScanCommand, OnlyLikelyFindingsAndLikelyFirstInTheReport) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build has no --report";
  }
  const test::ScratchDir dir;
  const test::BmpLayout flat{.width = 200, .height = 4};
  std::string cover = test::make_flat_bmp(flat, 0x80);
  test::embed_bytes(cover, flat, std::string("\x3c\0\0\0", 4) + std::string(60, '\0'));
  dir.write("a-cover.bmp", cover);
  std::string carrier = test::make_flat_bmp(flat, 0x80);
  test::hide_message(carrier, flat, "a message in the same flat cover");
  dir.write("b-carrier.bmp", carrier);
  const test::ToolRun all = test::run_scanner_process(
      {"--summary", "--report", dir.path_of("report.html"), "--examiner", "<i>A. N. Other</i>",
       "--case", "C&17", dir.path_of("a-cover.bmp"), dir.path_of("b-carrier.bmp")});
  EXPECT_EQ(all.status, 1);
  std::string zeros;  // the cover's first 32 "hidden" bytes, as the preview shows them
  for (int i = 0; i < 32; ++i) {
    zeros += "\\x00";
  }
  EXPECT_EQ(all.out, dir.path_of("a-cover.bmp") + ": hidden (cover-like), length 60: \"" + zeros +
                         "\"\n" + dir.path_of("b-carrier.bmp") +
                         ": hidden (likely), length 32: \"a message in the same flat cover\"\n");
  EXPECT_NE(all.err.find("; findings: 1 likely, 1 cover-like, 0 undecided"), std::string::npos)
      << all.err;
  const std::string page = test::read_file(dir.path_of("report.html"));
  EXPECT_LT(page.find("b-carrier.bmp</h3>"), page.find("a-cover.bmp</h3>"));
  EXPECT_NE(page.find("<th>hidden, second opinion cover-like</th><td class=\"number\">1</td>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><th>Case</th><td>C&amp;17</td></tr>\n<tr><th>Examiner</th><td>"
                      "&lt;i&gt;A. N. Other&lt;/i&gt;</td></tr>"),
            std::string::npos);
  // Repeating low bits do not rule a carrier out.
  EXPECT_NE(page.find("<th>Second opinion</th><td><span class=\"partial\">cover-like</span>, a "
                      "carrier is still possible: "),
            std::string::npos);
  EXPECT_EQ(test::count_of(page, "a carrier is still possible"), 1u);

  // --only-likely: the cover-like finding has no record, so no evidence.
  const test::ToolRun likely =
      test::run_scanner_process({"--only-likely", "--extract", dir.path_of("bytes"), "--report",
                                 dir.path_of("likely.html"), "--dfxml", dir.path_of("likely.xml"),
                                 dir.path_of("a-cover.bmp"), dir.path_of("b-carrier.bmp")});
  EXPECT_EQ(likely.status, 1);
  EXPECT_TRUE(likely.out.starts_with(dir.path_of("b-carrier.bmp") +
                                     ": hidden (likely), length 32: \"a message in the same "
                                     "flat cover\", extracted 000002-b-carrier.bmp.bin"))
      << likely.out;
  EXPECT_EQ(test::split_lines(likely.out).size(), 1u);
  std::vector<std::string> extracted;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path / "bytes")) {
    extracted.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(extracted, std::vector<std::string>{"000002-b-carrier.bmp.bin"});
  const std::string likely_page = test::read_file(dir.path_of("likely.html"));
  EXPECT_EQ(likely_page.find("a-cover.bmp</h3>"), std::string::npos);
  EXPECT_NE(likely_page.find("b-carrier.bmp</h3>"), std::string::npos);
  const std::string xml = test::read_file(dir.path_of("likely.xml"));
  EXPECT_EQ(test::count_of(xml, "<fileobject>"), 1u);
  EXPECT_EQ(xml.find("<filename>" + dir.path_of("a-cover.bmp")), std::string::npos);
}

// Covers two ways for output to fail: a device that is full, which is an error with a message, and
// a reader that leaves, which is not worth one.
TEST(ScanCommand, OutputThatCannotBeWritten) {
  const test::ScratchDir dir;
  make_tree(dir, 300);
  // Every write to /dev/full fails with "no space left on device". The whole of standard error is
  // compared below, so the failure has to be reported once and not for each record.
  const test::ToolRun full = test::run_process(
      {test::scanner_path(), "--format", "jsonl", dir.path_of("tree")}, "/dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "vauldry-scan: cannot write output: No space left on device\n");

  // A reader that goes away ends the run quietly, SIGPIPE ignored or not.
  for (const char* trap : {"", "trap '' PIPE; "}) {
    // An ignored SIGPIPE is inherited by the scanner, whose write then fails with an error;
    // otherwise the signal itself can end it. The pipeline's status is that of head, so standard
    // error is what gets checked.
    const test::ToolRun closed = test::run_scanner_shell(
        std::string(trap) + R"("$2" --all "$3" | head -c 1 >/dev/null)", {dir.path_of("tree")});
    EXPECT_EQ(closed.err, "") << trap;
  }
}

// The report is written to a temporary file and put at its path only when
// complete, so nothing at the path is ever followed, emptied or replaced
// unasked, and a run killed halfway leaves nothing there.
TEST(ScanCommand, TheReportNeverDestroysWhatIsAtItsPath) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build has no --report";
  }
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "case");
  const std::string picture = carrier("evidence");
  dir.write("case/a.bmp", picture);
  dir.write("precious.txt", "precious");
  // The link's target is read from the folder the link lies in, so it leads out of case/ to
  // precious.txt. A report written through the link would overwrite that file.
  std::filesystem::create_directory_symlink("../precious.txt", dir.path / "case/report.html");
  std::filesystem::create_directories(dir.path / "folder.html");
  dir.write("old.html", "an earlier report");
  const std::string tree = dir.path_of("case");
  // A command line that has to be refused, and a part of the message that says why.
  struct Refusal {
    std::vector<std::string> args;
    std::string reason;
  };
  // --force lifts just the last of these refusals, an ordinary file outside what is scanned. A
  // path within the scanned folder, or the scanned file itself, stays refused with it, and so does
  // a folder. The link also lies in the scanned folder, but the expected reason is that it is no
  // regular file.
  const Refusal refusals[] = {
      {{"--report", dir.path_of("case/report.html"), tree}, "exists and is not a regular file"},
      {{"--report", dir.path_of("case/a.bmp"), tree}, "lies in " + tree},
      {{"--force", "--report", dir.path_of("case/new.html"), tree}, "lies in " + tree},
      {{"--force", "--report", dir.path_of("case/a.bmp"), dir.path_of("case/a.bmp")}, "lies in"},
      {{"--force", "--report", dir.path_of("folder.html"), tree}, "is not a regular file"},
      {{"--report", dir.path_of("old.html"), tree}, "exists (--force replaces it)"},
  };
  for (const Refusal& refusal : refusals) {
    const test::ToolRun run = test::run_scanner_process(refusal.args);
    EXPECT_EQ(run.status, 2) << run.err;
    // The refusal comes before any record is written, so a mistaken path does not cost a scan.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(refusal.reason), std::string::npos) << run.err;
  }
  EXPECT_EQ(test::read_file(dir.path_of("precious.txt")), "precious");
  EXPECT_EQ(test::read_file(dir.path_of("case/a.bmp")), picture);
  EXPECT_EQ(test::read_file(dir.path_of("old.html")), "an earlier report");
  EXPECT_FALSE(std::filesystem::exists(dir.path / "case/new.html"));

  const test::ToolRun forced =
      test::run_scanner_process({"--force", "--report", dir.path_of("old.html"), tree});
  EXPECT_EQ(forced.status, 1) << forced.err;
  EXPECT_TRUE(test::read_file(dir.path_of("old.html")).starts_with("<!DOCTYPE html>"));

  // The reader gone halfway: the report says the output failed, and nothing
  // is left beside it.
  std::filesystem::create_directories(dir.path / "reports");
  // Each of these pictures is a finding with a line of its own, which keeps the scanner writing
  // after head has taken its one byte and left.
  for (int i = 0; i < 400; ++i) {
    dir.write("case/" + std::to_string(i) + ".bmp", picture);
  }
  // The pipeline would report the status of head, so the script prints the scanner's from
  // PIPESTATUS. It is 2, the status of failed output, in spite of the findings.
  const test::ToolRun cut = test::run_scanner_shell(
      R"("$2" --report "$3/reports/r.html" "$3/case" | head -c 1 > /dev/null; echo "${PIPESTATUS[0]}")",
      {dir.path.string()});
  EXPECT_EQ(cut.out, "2\n");
  EXPECT_NE(test::read_file(dir.path_of("reports/r.html")).find("output failed: Broken pipe"),
            std::string::npos);
  // One entry in the folder means the temporary file is gone and the report alone remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path / "reports"),
                          std::filesystem::directory_iterator{}),
            1);
}

// A picture that claims more pixel data than a thumbnail may read (a sparse
// file of 103 GB) gets a placeholder at once.
TEST(ScanCommand, AHugePictureGetsAPlaceholderNotHoursOfReading) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build has no --report";
  }
  const test::ScratchDir dir;
  // One row of 16 pixels takes 48 bytes and needs no padding. The negative height stores rows from
  // the top down, so the message stays at the start of the pixel data when more rows are claimed
  // below it.
  std::string picture = test::make_bmp({.width = 16, .height = -1});
  test::hide_message(picture, {.width = 16, .height = -1}, "hi");
  // Byte 22 is the height field of the header. The picture now claims 2147483647 rows, still from
  // the top down.
  test::put_le32(picture, 22, static_cast<std::uint32_t>(-2147483647));
  const std::string path = dir.write("huge.bmp", picture);
  // The size matches the claim: 54 bytes of headers and 48 for each row, 103079215110 in all. The
  // product needs 64 bits, as it would wrap in 32. Growing the file this way writes no data, so it
  // takes hardly any disk space.
  std::filesystem::resize_file(path, 54 + std::uint64_t{48} * 2147483647u);
  const test::ToolRun run = test::run_scanner_shell(
      R"(timeout -s KILL 20 "$2" --report "$3/report.html" "$3/huge.bmp")", {dir.path.string()});
  // A scan still running after 20 seconds is killed, and its status would then not be 1.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(test::read_file(dir.path_of("report.html")).find("No thumbnail: too large to draw"),
            std::string::npos);
}

// Where /proc is not mounted (a container, a chroot: here a mount
// namespace without it) the report is written all the same, and nothing is
// left beside it.
TEST(ScanCommand, TheReportIsWrittenWithoutProc) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build has no --report";
  }
  // Tries the unmount first in a namespace of its own, which leaves the system's /proc as it is,
  // and skips the test where that is not permitted.
  if (test::run_shell("unshare -m --propagation private umount -l /proc").status != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root)";
  }
  const test::ScratchDir dir;
  dir.write("c.bmp", carrier("no proc"));
  // The inner sh gets the scanner as its $0 and the folder as its $1, from the two arguments after
  // its script. The time limit turns a scan that hangs into a failure.
  const test::ToolRun run = test::run_scanner_shell(
      R"(unshare -m --propagation private sh -c 'umount -l /proc && exec timeout 60 "$0" -q --report "$1/report.html" "$1/c.bmp"' "$2" "$3")",
      {dir.path.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(test::read_file(dir.path_of("report.html")).find("no proc"), std::string::npos);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path)) {
    ++files;
  }
  EXPECT_EQ(files, 2u);  // the picture and the report
}

// A list that cannot be read (standard input closed) is an error, not an
// empty list, nor a file the scan opened in its place.
TEST(ScanCommand, AListOnAClosedStandardInputIsAnError) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "a closed descriptor means nothing to a Windows build under wine";
  }
  const test::ScratchDir dir;
  const std::string picture = dir.write("a.bmp", carrier("named"));
  const test::ToolRun alone = test::run_scanner_shell(R"("$2" --files-from - <&-)");
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "-: error: Bad file descriptor\n");
  // Here the scanner has a picture to read and a folder to extract to before it comes to the list,
  // so it opens files while descriptor 0 is free.
  const test::ToolRun with_path =
      test::run_scanner_shell(R"("$2" --format jsonl --extract "$3/out" --files-from - "$4" <&-)",
                              {dir.path.string(), picture});
  // The finding decides the status even though the list failed; with the list alone, above, it was
  // 2.
  EXPECT_EQ(with_path.status, 1);
  const std::vector<std::string> records = test::split_lines(with_path.out);
  ASSERT_EQ(records.size(), 2u) << with_path.out;
  // The picture named on the command line comes first, so the failed list is the second record.
  EXPECT_EQ(nlohmann::json::parse(records[1])["error"], "Bad file descriptor");
}

}  // namespace
}  // namespace vauldry
