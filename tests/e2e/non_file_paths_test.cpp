// Paths that are not plain files (a device, pipes): the report must not change.
#include <gtest/gtest.h>

#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_shape.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// Everything after the line that names the file.
std::string report_body(const std::string& out) {
  // The naming line is dropped because the path differs between the runs being compared. If that
  // line had no newline, npos + 1 would wrap to 0 and the whole output would come back.
  const std::size_t named = out.find("Analysing file ");
  return named == std::string::npos ? std::string() : out.substr(out.find('\n', named) + 1);
}

// Larger than a pipe's buffer, so skips and the window read come in pieces.
std::string carrier_picture() {
  // 301 pixels take 903 bytes, padded to 904, so 250 rows after offset 1078 make 227078 bytes,
  // against a usual Linux pipe buffer of 65536.
  const test::BmpLayout layout{.width = 301, .height = 250, .pixel_data_offset = 1078};
  std::string picture = test::make_bmp(layout);
  test::hide_message(picture, layout, "through a pipe");
  return picture;
}

TEST(NonFilePaths, DevNullReadsAsAnEmptyFile) {
  const test::ScratchDir dir;
  const test::ToolRun from_null = test::run_detector_process({"/dev/null"});
  const test::ToolRun from_empty = test::run_detector_process({dir.write("empty.bmp", "")});
  EXPECT_EQ(from_null.status, 0);
  EXPECT_EQ(from_null.err, "");
  EXPECT_EQ(test::report_shape_fault(report_body(from_null.out)), "");
  EXPECT_EQ(report_body(from_null.out), report_body(from_empty.out));
}

TEST(NonFilePaths, ProcessSubstitutionGivesTheSameReport) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "under wine, /dev/fd/N names the emulator's descriptor, not bash's";
  }
  const test::ScratchDir dir;
  const std::string path = dir.write("piped.bmp", carrier_picture());
  const test::ToolRun direct = test::run_detector_process({path});
  const test::ToolRun piped = test::run_shell("\"$1\" <(cat \"$2\" 2>/dev/null)", {path});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(test::report_shape_fault(report_body(direct.out)), "");
  // Ties the direct run to the 14 characters hidden by carrier_picture, so the comparison below
  // cannot pass on two reports that both missed the message.
  EXPECT_NE(report_body(direct.out).find("length of embedded data: 14"), std::string::npos);
  EXPECT_EQ(report_body(piped.out), report_body(direct.out));
}

// Opening a named pipe blocks until the other end is opened too, so cat has to run in the
// background. The detector's status is saved in s before wait, which would otherwise replace it.
TEST(NonFilePaths, NamedPipeFedByAnotherProcess) {
  const test::ScratchDir dir;
  const std::string path = dir.write("fed.bmp", carrier_picture());
  const std::string fifo = dir.path_of("fifo");
  const test::ToolRun direct = test::run_detector_process({path});
  const test::ToolRun fed = test::run_shell(
      "mkfifo \"$3\" && { cat \"$2\" > \"$3\" 2>/dev/null & } && \"$1\" \"$3\"; s=$?; wait; exit "
      "$s",
      {path, fifo});
  EXPECT_EQ(fed.status, 0);
  EXPECT_EQ(fed.err, "");
  EXPECT_EQ(report_body(fed.out), report_body(direct.out));
}

}  // namespace
}  // namespace vauldry
