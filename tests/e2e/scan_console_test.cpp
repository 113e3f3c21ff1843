// The scanner at a terminal: the status line, the summary, and stopping on
// SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// A Windows build under wine has no terminal of script(1) nor POSIX signals:
// its console events are the system's own.
#define SKIP_FOR_A_WINDOWS_BUILD()                                                \
  if (test::detector_is_windows_build()) {                                        \
    GTEST_SKIP() << "pseudo-terminals and POSIX signals mean nothing under wine"; \
  }

void make_tree(const test::ScratchDir& dir, int files) {
  std::filesystem::create_directories(dir.path / "tree");
  const test::BmpLayout layout{.width = 40, .height = 4};
  for (int i = 0; i < files; ++i) {
    std::string picture = test::make_flat_bmp(layout, 0x80);
    if (i % 10 == 0) {
      test::hide_message(picture, layout, std::to_string(i) + " hidden");
    }
    dir.write("tree/" + std::to_string(100000 + i) + ".bmp", picture);
  }
}

// A scan of a small tree and of a FIFO whose writer starts half a second
// late, so the scan lasts long enough for the status line to be drawn:
// bash slow-scan SCANNER DIR FIFO, with $OPTIONS for the scanner.
const char* SLOW_SCAN =
    R"(mkfifo "$3" || exit 9
       { sleep 0.5; cat "$2/tree/100000.bmp" > "$3"; } &
       "$1" -j 2 "$2/tree" "$3" > "$2/records" $OPTIONS; s=$?; wait; exit $s)";

TEST(ScanConsole, StatusLineOnATerminalGivesWayToTheSummary) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  make_tree(dir, 30);
  const std::string slow_scan = dir.write("slow-scan", SLOW_SCAN);
  // script(1) gives the scan a terminal for standard error (and output).
  const test::ToolRun at_terminal =
      test::run_scanner_shell(R"(script -qec "OPTIONS= bash '$3' '$2' '$4' '$5'" /dev/null)",
                              {slow_scan, dir.path.string(), dir.path_of("fifo")});
  EXPECT_EQ(at_terminal.status, 1) << at_terminal.out << at_terminal.err;
  const std::string& screen = at_terminal.out;
  EXPECT_NE(screen.find("files/s"), std::string::npos) << screen;
  const std::size_t summary =
      screen.find("vauldry-scan: done: 31 files, 31 BMPs, 4 hidden, 0 errors;");
  ASSERT_NE(summary, std::string::npos) << screen;
  ASSERT_GE(summary, 4u);
  EXPECT_EQ(screen.substr(summary - 4, 4), "\r\x1b[K") << "the status line is erased first";
  EXPECT_EQ(screen.find('\n'), screen.size() - 1) << "one line: the summary";
  EXPECT_EQ(test::split_lines(test::read_file(dir.path_of("records"))).size(), 31u);
}

TEST(ScanConsole, NothingOnStandardErrorWhenItIsNoTerminal) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  make_tree(dir, 30);
  const std::string slow_scan = dir.write("slow-scan", SLOW_SCAN);
  int fifo = 0;
  for (const char* options : {"", "--summary", "-q --summary"}) {
    const test::ToolRun piped = test::run_scanner_shell(
        R"(OPTIONS="$6" bash "$3" "$2" "$4" "$5")",
        {slow_scan, dir.path.string(), dir.path_of("fifo" + std::to_string(fifo++)), options});
    EXPECT_EQ(piped.status, 1);
    if (std::string(options).empty()) {
      EXPECT_EQ(piped.err, "");
    } else {
      EXPECT_TRUE(piped.err.starts_with("vauldry-scan: done: 31 files")) << piped.err;
      EXPECT_EQ(test::split_lines(piped.err).size(), 1u);
    }
  }
}

// Starts a scan of a large tree and then of a list that never ends, stops it
// with `signal` 50 ms in, and prints the status and the milliseconds from the
// signal to the exit.
const char* INTERRUPTED_SCAN =
    R"sh(mkfifo "$4"
       "$2" -j 1 --summary --format jsonl "$3" --files-from "$4" > "$5" 2> "$6" &
       pid=$!
       exec 3> "$4"
       sleep 0.05
       start=$(date +%s%N)
       kill -"$7" $pid
       wait $pid
       status=$?
       end=$(date +%s%N)
       exec 3>&-
       echo "$status $(( (end - start) / 1000000 ))")sh";

TEST(ScanConsole, SigintOrSigtermStopsSoonWritingOnlyWholeRecords) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  make_tree(dir, 4000);
  const std::vector<std::string> complete =
      test::split_lines(test::run_scanner_process({"--format", "jsonl", dir.path_of("tree")}).out);
  for (const auto& [signal, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
    const test::ToolRun run = test::run_scanner_shell(
        INTERRUPTED_SCAN, {dir.path_of("tree"), dir.path_of(std::string("list") + signal),
                           dir.path_of("out"), dir.path_of("err"), signal});
    int exit_status = -1;
    int milliseconds = -1;
    ASSERT_EQ(std::sscanf(run.out.c_str(), "%d %d", &exit_status, &milliseconds), 2) << run.out;
    EXPECT_EQ(exit_status, status) << signal;
    EXPECT_LT(milliseconds, 1000) << signal;
    EXPECT_TRUE(
        test::read_file(dir.path_of("err")).starts_with("vauldry-scan: interrupted by signal "));
    // Whole records, and exactly the first ones of a complete run.
    const std::string out = test::read_file(dir.path_of("out"));
    EXPECT_TRUE(out.empty() || out.back() == '\n');
    const std::vector<std::string> lines = test::split_lines(out);
    ASSERT_LE(lines.size(), complete.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(nlohmann::json::accept(lines[i])) << lines[i];
      ASSERT_EQ(lines[i], complete[i]) << i;
    }
  }
}

// Runs $3, a command line for bash that starts the scanner ($S) through
// `bash -c 'echo $$ > "$P"; exec "$S" ...'` so its process is known; waits
// for the event $W names (the scanner holds a file whose path has that
// text open, or the FIFO "$W" holds 32 KiB its reader has not read: the
// output is blocked), then DELAY ($5) seconds more; sends the scanner SIG
// ($4), and prints the command's status and the milliseconds from the
// signal to the scanner's end. A scanner that the signal cannot end is
// killed after ten seconds.
const char* STOPPED_AFTER =
    R"sh(export S="$2" P="$6"
       eval "$3" &
       job=$!
       for _ in $(seq 400); do [ -s "$P" ] && break; sleep 0.05; done
       scan=$(cat "$P")
       for _ in $(seq 1000); do
         case "$W" in
           full:*) python3 -c 'import array, fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
unread = array.array("i", [0])
fcntl.ioctl(fd, termios.FIONREAD, unread)
sys.exit(unread[0] < 32768)' "${W#full:}" && break ;;
           *) ls -l "/proc/$scan/fd" 2> /dev/null | grep -qF -- "$W" && break ;;
         esac
         sleep 0.01
       done
       sleep "$5"
       start=$(date +%s%N)
       kill -"$4" "$scan"
       for _ in $(seq 1000); do kill -0 "$scan" 2>/dev/null || break; sleep 0.01; done
       end=$(date +%s%N)
       kill -KILL "$scan" 2>/dev/null
       wait $job
       echo "$? $(( (end - start) / 1000000 ))")sh";

struct Stopped {
  int status = -1;
  int milliseconds = -1;
};

Stopped stop_after(const test::ScratchDir& dir, const std::string& command,
                   const std::string& signal, const std::string& event, const char* delay,
                   std::vector<std::string> more = {}) {
  const std::string pid_file = dir.path_of("scanner.pid");
  std::filesystem::remove(pid_file);
  more.insert(more.begin(), {command, signal, delay, pid_file});
  const test::ToolRun run = test::run_scanner_shell("W='" + event + "'\n" + STOPPED_AFTER, more);
  Stopped stopped;
  EXPECT_EQ(std::sscanf(run.out.c_str(), "%d %d", &stopped.status, &stopped.milliseconds), 2)
      << run.out << run.err;
  return stopped;
}

// Whatever the scan waits on (a FIFO without a writer named in a list or on
// the command line, the whole picture for a report's thumbnail), SIGINT and
// SIGTERM end it within a second.
TEST(ScanConsole, AStopEndsTheScanWhateverItWaitsOn) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  ASSERT_EQ(mkfifo(dir.path_of("tree/fifo").c_str(), 0600), 0);
  dir.write("tree/a.bmp", test::make_flat_bmp({.width = 8, .height = 8}, 0x80));
  // 3.2 GB of pixel data in a sparse file: seconds to read whole.
  const std::uint32_t rows = 67110000;
  std::string big = test::make_bmp({.width = 16, .height = -1});
  test::hide_message(big, {.width = 16, .height = -1}, "hi");
  test::put_le32(big, 22, static_cast<std::uint32_t>(-static_cast<std::int64_t>(rows)));
  const std::string big_path = dir.write("big.bmp", big);
  std::filesystem::resize_file(big_path, 54 + std::uint64_t{48} * rows);

  // Each with what it waits on, open once the scan waits on it.
  const std::pair<const char*, const char*> scans[] = {
      // The README's pattern without -type f: the list names the FIFO.
      {R"(find "$7/tree" -print0 |
           bash -c 'echo $$ > "$P"; exec "$S" -q --summary --files-from - -0' > /dev/null 2> "$7/summary")",
       "tree/fifo"},
      {R"(bash -c 'echo $$ > "$P"; exec "$S" -q --summary "$1/tree/fifo" 2> "$1/summary"' _ "$7")",
       "tree/fifo"},
      {R"(bash -c 'echo $$ > "$P"; exec "$S" -q --summary --report "$1/report.html" "$1/big.bmp" 2> "$1/summary"' _ "$7")",
       "big.bmp"},
  };
  for (const auto& [command, waited_on] : scans) {
    for (const auto& [signal, status] : {std::pair{"INT", 130}, std::pair{"TERM", 143}}) {
      std::filesystem::remove(dir.path / "report.html");
      const Stopped stopped =
          stop_after(dir, command, signal, waited_on, "0.1", {dir.path.string()});
      EXPECT_EQ(stopped.status, status) << command << " " << signal;
      // Ended as a stop ends, not by the forced end: with its summary. The
      // benchmark measures how soon; the bound here only leaves room for
      // sanitizers on a busy machine.
      EXPECT_LT(stopped.milliseconds, 5000) << command << " " << signal;
      EXPECT_TRUE(test::read_file(dir.path_of("summary")).starts_with("vauldry-scan: interrupted"))
          << command << " " << signal << ": " << test::read_file(dir.path_of("summary"));
    }
  }
}

// A stop while the scan works long without files ends it as a stop ends
// it, not by the forced end: status 130, the summary, and a report that
// says it was interrupted. Without files: a folder walk across a long
// stretch of empty folders, and the carving of a 12 GiB FAT32 (sparse),
// whose orphan search and free-space walk run inside the library.
TEST(ScanConsole, AStopInAStretchWithoutFilesEndsAsAStopEnds) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  for (int i = 0; i < 20; ++i) {
    dir.write("tree/a" + std::to_string(i) + ".bmp",
              test::make_carrier({.width = 32, .height = 2}, "found"));
  }
  // 300 folders of 300 empty folders: no listing is long (a stop is looked
  // at between entries), the walk across them is.
  ASSERT_EQ(test::run_shell("cd \"$2\" && perl -e 'for $i (1 .. 300) { mkdir \"tree/z$i\"; "
                            "mkdir \"tree/z$i/y$_\" for 1 .. 300 }' && truncate -s 12G big.img && "
                            "timeout 60 mkfs.fat -F 32 big.img >/dev/null && echo made",
                            {dir.path.string()})
                .out,
            "made\n");
  const std::string tree =
      R"(bash -c 'echo $$ > "$P"; exec "$S" --summary --report "$1/report.html" "$1/tree" 2> "$1/summary"' _ "$7")";
  const std::string image =
      R"(bash -c 'echo $$ > "$P"; exec "$S" --summary --report "$1/report.html" --carve --image "$1/big.img" 2> "$1/summary"' _ "$7")";
  // The tree once it is among the empty folders; the image in its orphan
  // search at first, later in it or in the carving.
  for (const auto& [scan, event, delay] :
       {std::tuple{tree, "/tree/z", "0.1"}, std::tuple{image, "big.img", "0.1"},
        std::tuple{image, "big.img", "0.6"}}) {
    std::filesystem::remove(dir.path / "report.html");
    const Stopped stopped = stop_after(dir, scan, "INT", event, delay, {dir.path.string()});
    EXPECT_EQ(stopped.status, 130) << scan << " " << delay;
    // A forced end leaves neither the summary nor the report, so those say
    // how it ended; the bound only leaves room for a busy machine.
    EXPECT_LT(stopped.milliseconds, 5000) << scan;
    EXPECT_NE(test::read_file(dir.path_of("summary")).find("vauldry-scan: interrupted"),
              std::string::npos)
        << scan << " " << delay;
    EXPECT_NE(test::read_file(dir.path_of("report.html")).find("interrupted by signal 2"),
              std::string::npos)
        << scan << " " << delay;
  }
}

// A stop while the walk lists and sorts a folder of half a million names
// ends the scan as a stop ends it (the summary says it was interrupted),
// not by the forced end: the listing and the sort look at the stop between
// pieces. Long names sharing their first 180 bytes: a second and more to
// list and sort whole. The signal goes once the scanner has the folder open.
TEST(ScanConsole, AStopInALongListingEndsAsAStopEnds) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "big");
  ASSERT_EQ(test::run_shell("perl -e '$p = \"x\" x 180; for (1 .. 500000) { open(F, \">\", "
                            "\"$ARGV[0]/$p$_\") or die; close F }' \"$2/big\" && echo made",
                            {dir.path.string()})
                .out,
            "made\n");
  const test::ToolRun run = test::run_scanner_shell(
      R"sh(big=$(readlink -f "$3/big")
         "$2" --summary -q "$big" > /dev/null 2> "$3/summary" &
         scan=$!
         while kill -0 $scan 2>/dev/null; do
           for fd in /proc/$scan/fd/*; do
             [ "$(readlink "$fd" 2>/dev/null)" = "$big" ] && break 2
           done
         done
         start=$(date +%s%N)
         kill -INT $scan
         wait $scan
         status=$?
         echo "$status $(( ($(date +%s%N) - start) / 1000000 ))")sh",
      {dir.path.string()});
  int status = -1;
  int milliseconds = -1;
  ASSERT_EQ(std::sscanf(run.out.c_str(), "%d %d", &status, &milliseconds), 2) << run.out << run.err;
  EXPECT_EQ(status, 130);
  EXPECT_LT(milliseconds, 2000);
  EXPECT_NE(test::read_file(dir.path_of("summary")).find("vauldry-scan: interrupted"),
            std::string::npos)
      << milliseconds << " ms: " << test::read_file(dir.path_of("summary"));
}

// Output the reader does not take blocks the writing of records: a first
// signal ends such a scan within a second all the same, a second one at once.
TEST(ScanConsole, BlockedOutputEndsSoonAndASecondSignalAtOnce) {
  SKIP_FOR_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  make_tree(dir, 4000);
  ASSERT_EQ(mkfifo(dir.path_of("out").c_str(), 0600), 0);
  // The FIFO is held open for reading and never read: a pipe's 64 KiB fill.
  const char* blocked =
      R"(bash -c 'exec 3<> "$1/out"; echo $$ > "$P"; exec "$S" -q -j 2 --all "$1/tree" > "$1/out"' _ "$7")";
  const Stopped once =
      stop_after(dir, blocked, "INT", "full:" + dir.path_of("out"), "0", {dir.path.string()});
  EXPECT_EQ(once.status, 130);
  EXPECT_LT(once.milliseconds, 5000);

  const test::ToolRun twice = test::run_scanner_shell(
      R"(exec 3<> "$3"
         "$2" -q -j 2 --all "$4" > "$3" &
         pid=$!
         for _ in $(seq 1000); do python3 -c 'import array, fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
unread = array.array("i", [0])
fcntl.ioctl(fd, termios.FIONREAD, unread)
sys.exit(unread[0] < 32768)' "$3" && break; sleep 0.01; done
         kill -INT $pid; sleep 0.2
         kill -0 $pid 2>/dev/null && echo "still running"
         start=$(date +%s%N); kill -INT $pid; wait $pid; status=$?; end=$(date +%s%N)
         echo "status $status"; (( (end - start) / 1000000 < 300 )) && echo "at once")",
      {dir.path_of("out"), dir.path_of("tree")});
  EXPECT_EQ(twice.out, "still running\nstatus 130\nat once\n");
}

}  // namespace
}  // namespace vauldry
