// However a run ends (a signal while the output is held, a reader that goes
// away, a size limit, a full disk), every record in the output is whole and
// its extraction file is there, every extraction file left has its record,
// and the summary counts the records that went out.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

constexpr int CARRIERS = 3000;  // their records fill a pipe many times over

// Runs the scanner ($S, jsonl records, extraction to "$D/ex", the summary to
// "$D/err", the tree "$D/tree") as `script` says; prints its status.
struct Ending {
  const char* name;
  std::string script;
  int status;
  const char* summary;  // lines on standard error, the summary's beginning last
};

// Held: the reader opens the output and reads only once the scan is over;
// signal $G comes once the first records are in the pipe.
const char* const HELD = R"sh(
       mkfifo "$D/pipe"
       "$S" --summary --format jsonl --dfxml "$D/run.xml" --extract "$D/ex" "$D/tree" > "$D/pipe" 2> "$D/err" &
       exec 3< "$D/pipe"
       for _ in $(seq 1000); do python3 -c 'import array, fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK)
unread = array.array("i", [0])
fcntl.ioctl(fd, termios.FIONREAD, unread)
sys.exit(unread[0] == 0)' "$D/pipe" && break; sleep 0.01; done
       kill -"$G" $!; wait $!; status=$?
       cat <&3 > "$D/out"; echo $status)sh";

const Ending ENDINGS[] = {
    {"SIGINT while held", std::string("G=INT") + HELD, 130,
     "vauldry-scan: interrupted by signal 2: "},
    {"SIGTERM while held", std::string("G=TERM") + HELD, 143,
     "vauldry-scan: interrupted by signal 15: "},
    {"SIGHUP while held", std::string("G=HUP") + HELD, 129,
     "vauldry-scan: interrupted by signal 1: "},
    // The reader takes one line and goes: what it left in the pipe was never out.
    {"a reader that reads one line", R"sh(
       "$S" --summary --format jsonl --dfxml "$D/run.xml" --extract "$D/ex" "$D/tree" 2> "$D/err" |
         { IFS= read -r line; printf '%s\n' "$line" > "$D/out"; }
       echo "${PIPESTATUS[0]}")sh",
     2, "vauldry-scan: output failed: Broken pipe: "},
    // The same, the reader gone while the scan still waits on its list: no
    // write fails after it, and the end finds it gone.
    {"a reader that reads one line and goes before the end", R"sh(
       { ls "$D/tree/" | head -40 | sed "s|^|$D/tree/|"
         for _ in $(seq 1000); do [ -e "$D/gone" ] && break; sleep 0.01; done; } |
       "$S" --summary --format jsonl --dfxml "$D/run.xml" --extract "$D/ex" --files-from - 2> "$D/err" |
         { IFS= read -r line; printf '%s\n' "$line" > "$D/out"; exec 0<&-; touch "$D/gone"; }
       echo "${PIPESTATUS[1]}")sh",
     2, "vauldry-scan: output failed: Broken pipe: "},
    {"a file size limit", R"sh(
       prlimit --fsize=300000 "$S" --summary --format jsonl --dfxml "$D/run.xml" --extract "$D/ex" "$D/tree" \
         > "$D/out" 2> "$D/err"
       echo $?)sh",
     2,
     "vauldry-scan: cannot write output: File too large\nvauldry-scan: output failed: File too "
     "large: "},
    // A full disk: a 256 KiB tmpfs of the test's own.
    {"a full disk", R"sh(
       unshare -m --propagation private sh -c '
         mkdir -p "$0/full" && mount -t tmpfs -o size=256k tmpfs "$0/full" || exit 77
         "$1" --summary --format jsonl --dfxml "$0/run.xml" --extract "$0/ex" "$0/tree" > "$0/full/out" 2> "$0/err"
         status=$?; cp "$0/full/out" "$0/out"; exit $status' "$D" "$S"
       echo $?)sh",
     2,
     "vauldry-scan: cannot write output: No space left on device\nvauldry-scan: output failed: No "
     "space left on device: "},
};

TEST(ScanOutputEnds, EveryRecordWholeWithItsFileAndEveryFileWithItsRecord) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "POSIX signals, pipes and limits";
  }
  const test::ScratchDir tree_dir;
  std::filesystem::create_directories(tree_dir.path / "tree");
  for (int i = 0; i < CARRIERS; ++i) {
    tree_dir.write("tree/" + std::to_string(100000 + i) + ".bmp",
                   test::make_carrier({.width = 64, .height = 2}, std::to_string(i) + " hidden"));
  }
  for (const Ending& ending : ENDINGS) {
    SCOPED_TRACE(ending.name);
    const test::ScratchDir dir;
    std::filesystem::create_symlink(tree_dir.path / "tree", dir.path / "tree");
    const test::ToolRun run =
        test::run_scanner_shell("export S=\"$2\" D=\"$3\"\n" + ending.script, {dir.path.string()});
    if (run.out == "77\n") {
      GTEST_SKIP() << "no tmpfs of the test's own here (unshare -m): " << run.err;
    }
    EXPECT_EQ(run.out, std::to_string(ending.status) + "\n")
        << run.err << test::read_file(dir.path_of("err"));

    const std::string out = test::read_file(dir.path_of("out"));
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "a cut record";
    std::set<std::string> named;
    std::size_t records = 0;
    for (const std::string& line : test::split_lines(out)) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(!record.is_discarded() && record["extracted"].is_string()) << line;
      named.insert(record["extracted"].get<std::string>());
      ++records;
    }
    std::set<std::string> files;
    if (std::filesystem::exists(dir.path / "ex")) {
      for (const auto& entry : std::filesystem::directory_iterator(dir.path / "ex")) {
        files.insert(entry.path().filename().string());
      }
    }
    EXPECT_EQ(named, files);
    EXPECT_GT(records, 0u);
    EXPECT_LT(records, std::size_t{CARRIERS});
    // The summary counts what went out.
    const std::string summary = test::read_file(dir.path_of("err"));
    for (const std::string& said : test::split_lines(ending.summary)) {
      EXPECT_NE(summary.find(said), std::string::npos) << said << " in " << summary;
    }
    EXPECT_NE(summary.find(": " + std::to_string(records) + " files, "), std::string::npos)
        << summary << records << " records";
    // The DFXML says how the run ended in the summary's words, with a file
    // object for each record that went out (a size limit holds it too).
    if (summary.find("cannot write DFXML") != std::string::npos) {
      continue;
    }
    const std::string dfxml = test::read_file(dir.path_of("run.xml"));
    const std::string::size_type words = summary.rfind("vauldry-scan: ") + 14;
    const std::string ended =
        summary.substr(words, summary.find(": " + std::to_string(records) + " files, ") - words);
    EXPECT_NE(dfxml.find("<vauldry:run_ended>" + ended + "</vauldry:run_ended>"), std::string::npos)
        << ended;
    std::size_t fileobjects = 0;
    for (auto at = dfxml.find("<fileobject"); at != std::string::npos;
         at = dfxml.find("<fileobject", at + 1)) {
      ++fileobjects;
    }
    EXPECT_EQ(fileobjects, records);
  }
}

// A limit on the address space that leaves no room for the default jobs'
// stacks and memory pools: the scan runs with the threads it can start.
TEST(ScanOutputEnds, ALimitOnTheAddressSpaceGivesFewerThreadsNotAnAbort) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "POSIX limits";
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit the limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit the limit";
#endif
#endif
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  for (int i = 0; i < 200; ++i) {
    dir.write("tree/" + std::to_string(1000 + i) + ".bmp",
              test::make_carrier({.width = 64, .height = 2}, std::to_string(i) + " hidden"));
  }
  const std::string unlimited =
      test::run_scanner_process({"--format", "jsonl", dir.path_of("tree")}).out;
  for (const char* limit : {"200000000", "1000000000"}) {
    const test::ToolRun limited = test::run_scanner_shell(
        R"(prlimit --as="$3" "$2" --summary --format jsonl "$4")", {limit, dir.path_of("tree")});
    EXPECT_EQ(limited.status, 1) << limit << ": " << limited.err;
    EXPECT_EQ(limited.out, unlimited) << limit;
    EXPECT_TRUE(limited.err.starts_with("vauldry-scan: done: 200 files")) << limited.err;
  }
}

}  // namespace
}  // namespace vauldry
