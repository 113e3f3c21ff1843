/*
 * Drives run_detector in process, with string streams in place of standard output and standard
 * error, and checks both texts and the status it returns. Bad arguments and paths that cannot be
 * opened give the banner, an error text and status 1. Once a file is open, oddities in its
 * contents only add lines to the report and the status stays 0, unless the report itself cannot be
 * written.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "support/bmp_builder.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::BANNER_LINE;

struct Outcome {
  std::string out;
  std::string err;
  int status;
};

Outcome run(std::vector<const char*> args) {
  std::ostringstream out;
  std::ostringstream err;
  // The vector carries no trailing null pointer, so the count alone marks where the arguments end.
  const int status = run_detector(static_cast<int>(args.size()), args.data(), out, err);
  return {out.str(), err.str(), status};
}

TEST(FrontEnd, MissingPathGivesUsageWithProgramNameAsInvoked) {
  const Outcome outcome = run({"./bin/vauldry-detector.exe"});
  EXPECT_EQ(outcome.out, BANNER_LINE);
  EXPECT_EQ(outcome.err, "no file name given\nusage: ./bin/vauldry-detector.exe <bmpfile>\n");
  EXPECT_EQ(outcome.status, 1);
}

TEST(FrontEnd, EmptyArgumentVectorGivesUsageWithDefaultName) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_detector(0, nullptr, out, err), 1);
  EXPECT_EQ(out.str(), BANNER_LINE);
  EXPECT_EQ(err.str(), "no file name given\nusage: vauldry-detector <bmpfile>\n");
}

// A directory needs its own case because POSIX systems let one be opened for reading, so a
// successful open does not prove a usable file. "--help" gets no special meaning and is taken as a
// path.
TEST(FrontEnd, UnopenablePathsAreRefused) {
  const test::ScratchDir dir;
  const std::string directory = dir.path.string();
  const std::string missing = dir.path_of("no such file.bmp");
  const struct {
    const char* name;
    std::string path;
  } cases[] = {
      {"empty path", ""},
      {"missing file", missing},
      {"directory", directory},
      {"option-like name", "--help"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = run({"vd", c.path.c_str()});
    EXPECT_EQ(outcome.out, BANNER_LINE) << c.name;
    EXPECT_EQ(outcome.err, "cannot open file " + c.path + "\n") << c.name;
    EXPECT_EQ(outcome.status, 1) << c.name;
  }
}

// The first picture has a valid signature but 8 bits a pixel, so it draws only the colour depth
// line. The second would draw "Not a BMP file", and the absence of that text shows it was not
// analysed.
TEST(FrontEnd, NamesTheFileAndAnalysesOnlyTheFirstArgument) {
  const test::ScratchDir dir;
  const std::string first = dir.write("first picture.bmp", test::make_bmp({.bits_per_pixel = 8}));
  const std::string second = dir.write("second.bmp", "not a bitmap");
  const Outcome outcome = run({"vd", first.c_str(), second.c_str(), "--ignored"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const std::string expected_start =
      BANNER_LINE + "Analysing file " + first + "\n" + "Colour depth should be 24 bits\n";
  EXPECT_EQ(outcome.out.substr(0, expected_start.size()), expected_start);
  EXPECT_EQ(outcome.out.find("Not a BMP file"), std::string::npos);
}

TEST(FrontEnd, EmptyFileIsAnalysedNotRefused) {
  const test::ScratchDir dir;
  const std::string empty = dir.write("empty.bmp", "");
  const Outcome outcome = run({"vd", empty.c_str()});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  const std::string expected_start = BANNER_LINE + "Analysing file " + empty +
                                     "\nNot a BMP file\nColour depth should be 24 bits\n";
  EXPECT_EQ(outcome.out.substr(0, expected_start.size()), expected_start);
}

TEST(FrontEnd, UnwritableReportEndsWithStatusOne) {
  const test::ScratchDir dir;
  const std::string picture = dir.write("p.bmp", test::make_bmp({}));
  const char* argv[] = {"vd", picture.c_str()};
  std::ostream broken(nullptr);  // every write fails
  std::ostringstream err;
  EXPECT_EQ(run_detector(2, argv, broken, err), 1);
  // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
  // rest of the message open.
  EXPECT_EQ(err.str().rfind("cannot write report", 0), 0u) << err.str();
}

}  // namespace
}  // namespace vauldry
