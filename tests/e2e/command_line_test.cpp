// The real executable, as a user or a script runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/bmp_builder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::run_detector_process;
using test::run_process;
using test::run_shell;

using test::BANNER_LINE;

TEST(CommandLine, NoArgumentPrintsUsageAndFails) {
  const test::ToolRun run = run_process({test::detector_path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, BANNER_LINE);
  EXPECT_EQ(run.err,
            "no file name given\nusage: " + test::detector_program_name() + " <bmpfile>\n");
}

// Both streams share one pipe here. Standard output to a pipe is normally buffered and standard
// error is not, so the banner has to be flushed before the usage text is written or the two would
// swap places.
TEST(CommandLine, BannerReachesSharedDestinationBeforeUsage) {
  const test::ToolRun run = run_shell("\"$1\" 2>&1");
  EXPECT_EQ(run.out, BANNER_LINE + "no file name given\nusage: " + test::detector_program_name() +
                         " <bmpfile>\n");
}

// The spaces and the asterisk must come back as given, neither quoted nor expanded.
TEST(CommandLine, UnopenablePathIsWrittenBackVerbatim) {
  const std::string path = "/nonexistent dir/pic ture*.bmp";
  const test::ToolRun run = run_detector_process({path});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, BANNER_LINE);
  EXPECT_EQ(run.err, "cannot open file " + path + "\n");
}

TEST(CommandLine, EmptyPathAndDirectoryAreRefused) {
  const test::ScratchDir dir;
  for (const std::string& path : {std::string(), dir.path.string()}) {
    const test::ToolRun run = run_detector_process({path});
    EXPECT_EQ(run.status, 1) << path;
    EXPECT_EQ(run.err, "cannot open file " + path + "\n") << path;
  }
}

// A wrong signature is a remark in the report, not an error, so the status stays 0. Nothing here
// creates ignored.bmp, so an attempt to open it would show up on standard error.
TEST(CommandLine, AnalysesFirstFileWithStatusZero) {
  const test::ScratchDir dir;
  const std::string picture = dir.write("a picture.bmp", test::make_bmp({.signature = "MB"}));
  const test::ToolRun run = run_detector_process({picture, "ignored.bmp"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string expected_start =
      BANNER_LINE + "Analysing file " + picture + "\nNot a BMP file\n";
  EXPECT_EQ(run.out.substr(0, expected_start.size()), expected_start);
}

// On Linux, writes to /dev/full fail with "no space left". With buffered output that may surface
// only at a flush, so the result has to be checked after the last one.
TEST(CommandLine, FullDiskIsReportedAsFailure) {
  const test::ScratchDir dir;
  const std::string picture = dir.write("p.bmp", test::make_bmp({}));
  const test::ToolRun run = run_process({test::detector_path(), picture}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cannot write report: No space left on device\n");
}

// head leaves after the first line, and timing decides whether the detector's later writes still
// find a reader. Standard error must stay empty either way. The pipeline's status would be that of
// head, so it is not checked.
TEST(CommandLine, ClosedPipeEndsQuietly) {
  const test::ScratchDir dir;
  const std::string picture = dir.write("p.bmp", test::make_bmp({}));
  const test::ToolRun run = run_shell("\"$1\" \"$2\" | head -1", {picture});
  EXPECT_EQ(run.out, BANNER_LINE);
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace vauldry
