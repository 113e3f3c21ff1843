// The scanner as a command: lists on standard input, split runs, pipes,
// and output that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

std::string carrier(const std::string& message) {
  const test::BmpLayout layout{.width = 200, .height = 40, .pixel_data_offset = 1078};
  std::string picture = test::make_bmp(layout);
  test::hide_message(picture, layout, message);
  return picture;
}

void make_tree(const test::ScratchDir& dir, int files) {
  std::filesystem::create_directories(dir.path / "tree/sub");
  for (int i = 0; i < files; ++i) {
    const std::string name = (i % 2 ? "tree/sub/" : "tree/") + std::to_string(i) + ".bmp";
    dir.write(name, i % 3 ? test::make_flat_bmp({.width = 8, .height = 8}, 0x00)
                          : carrier("number " + std::to_string(i)));
  }
}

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
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<std::string> lines = test::split_lines(run.out);
  ASSERT_EQ(lines.size(), 2u) << run.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["preview"], "first");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["preview"], "second");
}

TEST(ScanCommand, SplitOverFourInstancesByGnuParallelGivesTheSameRecords) {
  const test::ScratchDir dir;
  make_tree(dir, 120);
  const std::string one =
      test::run_scanner_shell(
          R"(find "$3" -type f -print0 | "$2" --files-from - -0 --format jsonl | sort)",
          {dir.path_of("tree")})
          .out;
  const test::ToolRun split = test::run_scanner_shell(
      R"(find "$3" -type f -print0 |
           parallel --will-cite --pipe --recend '\0' --block 600 -j 4 \
             "$2 --files-from - -0 --format jsonl; echo instance >&2" | sort)",
      {dir.path_of("tree")});
  EXPECT_EQ(test::split_lines(one).size(), 120u);
  EXPECT_EQ(split.out, one);
  EXPECT_GE(test::split_lines(split.err).size(), 4u) << split.err;  // it was split
}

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
  EXPECT_TRUE(from_fifo["size"].is_null());
  EXPECT_EQ(from_fifo["preview"], "through a fifo");
  for (const char* field : {"path", "size"}) {
    from_fifo.erase(field);
    from_file.erase(field);
  }
  EXPECT_EQ(from_fifo, from_file);
}

TEST(ScanCommand, OutputThatCannotBeWritten) {
  const test::ScratchDir dir;
  make_tree(dir, 300);
  const test::ToolRun full = test::run_process(
      {test::scanner_path(), "--format", "jsonl", dir.path_of("tree")}, "/dev/full");
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.err, "vauldry-scan: cannot write output: No space left on device\n");

  // A reader that goes away ends the run quietly, SIGPIPE ignored or not.
  for (const char* trap : {"", "trap '' PIPE; "}) {
    const test::ToolRun closed = test::run_scanner_shell(
        std::string(trap) + R"("$2" --all "$3" | head -c 1 >/dev/null)", {dir.path_of("tree")});
    EXPECT_EQ(closed.err, "") << trap;
  }
}

}  // namespace
}  // namespace vauldry
