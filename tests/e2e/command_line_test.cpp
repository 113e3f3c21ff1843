// The real executable, as a user or a script runs it.
#include <gtest/gtest.h>

#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::run_detector_process;
using test::run_process;
using test::run_shell;

const std::string BANNER_LINE =
    "Vauldry Detector, Copyright (C) 2026 the Vauldry Detector authors, MIT License \n";

TEST(CommandLine, NoArgumentPrintsUsageAndFails) {
  const test::ToolRun run = run_process({test::detector_path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, BANNER_LINE);
  EXPECT_EQ(run.err, "no file name given\nusage: " + test::detector_path() + " <bmpfile>\n");
}

TEST(CommandLine, BannerReachesSharedDestinationBeforeUsage) {
  const test::ToolRun run = run_shell("\"$1\" 2>&1");
  EXPECT_EQ(run.out,
            BANNER_LINE + "no file name given\nusage: " + test::detector_path() + " <bmpfile>\n");
}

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

TEST(CommandLine, FullDiskIsReportedAsFailure) {
  const test::ScratchDir dir;
  const std::string picture = dir.write("p.bmp", test::make_bmp({}));
  const test::ToolRun run = run_process({test::detector_path(), picture}, "/dev/full");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "cannot write report: No space left on device\n");
}

TEST(CommandLine, ClosedPipeEndsQuietly) {
  const test::ScratchDir dir;
  const std::string picture = dir.write("p.bmp", test::make_bmp({}));
  const test::ToolRun run = run_shell("\"$1\" \"$2\" | head -1", {picture});
  EXPECT_EQ(run.out, BANNER_LINE);
  EXPECT_EQ(run.err, "");
}

// Everything after the line that names the file.
std::string report_body(const std::string& out) {
  const std::size_t named = out.find("Analysing file ");
  return named == std::string::npos ? std::string() : out.substr(out.find('\n', named) + 1);
}

TEST(CommandLine, PipeGivesTheSameReportAsTheFile) {
  const test::ScratchDir dir;
  // Larger than a pipe's buffer, so the skip and the window read come in pieces.
  const test::BmpSpec spec{.width = 301, .height = 250, .pixel_data_offset = 1078};
  std::string picture = test::make_bmp(spec);
  test::hide_message(picture, spec, "through a pipe");
  const std::string path = dir.write("piped.bmp", picture);

  const test::ToolRun direct = run_detector_process({path});
  const test::ToolRun piped = run_shell("\"$1\" <(cat \"$2\")", {path});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(report_body(direct.out), "");
  EXPECT_EQ(report_body(piped.out), report_body(direct.out));
}

}  // namespace
}  // namespace vauldry
