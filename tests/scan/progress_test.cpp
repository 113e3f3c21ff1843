// The status line and the summary.
#include "scan/progress.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <string>

#include "scan/sources/container.h"

namespace vauldry::scan {
namespace {

// Shared by the tests below, which copy and alter it. The expected strings are worked out from
// these numbers: 1200 files in 0.5 s gives 2400 files/s, and 1536 * 1024 bytes is 1.5 MiB, so a
// change here means changing those literals too.
ScanTotals some_totals() {
  ScanTotals totals;
  totals.examined = 1200;
  totals.bitmaps = 1000;
  totals.hidden = 3;
  totals.errors = 1;
  totals.bytes_read = 1536 * 1024;
  totals.seconds = 0.5;
  return totals;
}

// Characters between the carriage return and the erase at the end.
std::size_t shown_width(const std::string& line) {
  EXPECT_EQ(line.front(), '\r');
  EXPECT_TRUE(line.ends_with("\x1b[K"));
  std::size_t width = 0;
  // Starts after the carriage return and stops before the three bytes of the erase sequence.
  // Adding 3 to i, rather than subtracting it from the unsigned size, keeps a very short line from
  // wrapping around.
  for (std::size_t i = 1; i + 3 < line.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and add nothing, so "\xce\xb1" counts as one
    // character.
    width += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80 ? 1 : 0;
  }
  return width;
}

TEST(ProgressLine, CountsRateAndThePathBeingRead) {
  EXPECT_EQ(progress_line(some_totals(), "evidence/a.bmp", 120),
            "\r1200 files, 1000 BMPs, 3 hidden, 1 errors, 2400 files/s  evidence/a.bmp\x1b[K");
}

TEST(ProgressLine, NeverWiderThanTheTerminalAndCutsOnlyWholeCharacters) {
  const std::string path =
      "/mnt/\xce\xb1\xce\xb2\xce\xb3/" + std::string(200, 'x') + "/\xce\xb4.bmp";
  for (const std::size_t columns : {200u, 80u, 70u, 40u, 10u, 1u, 0u}) {
    const std::string line = progress_line(some_totals(), path, columns);
    // Strictly less, so one column stays free: at 80 columns at most 79 characters show. For 1 and
    // 0 columns the bound is 1, which leaves room for none.
    EXPECT_LT(shown_width(line), std::max<std::size_t>(columns, 1)) << columns;
    if (columns == 80) {
      EXPECT_TRUE(line.find("...") != std::string::npos) << line;
      // The cut must keep the end of the path, where the file name is.
      EXPECT_TRUE(line.ends_with("/\xce\xb4.bmp\x1b[K")) << line;
    }
  }
  // A name that would break the line is shown escaped.
  EXPECT_NE(progress_line(some_totals(), "a\nb", 120).find("$'a\\nb'"), std::string::npos);
  // So is one that would drive the terminal (U+009B opens a control sequence).
  const std::string csi = progress_line(some_totals(),
                                        "x\xC2\x9B"
                                        "2J.bmp",
                                        120);
  EXPECT_NE(csi.find("$'x\\u009b2J.bmp'"), std::string::npos) << csi;
  EXPECT_EQ(csi.find('\x9B'), std::string::npos);
}

TEST(Summary, SaysWhetherTheScanFinished) {
  // A build without the container libraries says so after the counts.
  const std::string unopened =
      containers_supported() ? "" : std::string("; ") + CONTAINERS_UNAVAILABLE;
  EXPECT_EQ(summary_line(some_totals()),
            "vauldry-scan: done: 1200 files, 1000 BMPs, 3 hidden, 1 errors; 1.5 MiB read in "
            "0.50 s" +
                unopened + "\n");
  ScanTotals stopped = some_totals();
  stopped.stopped_by = 2;
  EXPECT_TRUE(
      summary_line(stopped).starts_with("vauldry-scan: interrupted by signal 2: 1200 files"));
  // Copied from stopped, so both the signal and the output failure are set; the failure must take
  // the headline.
  ScanTotals failed = stopped;
  failed.output_failed = true;
  failed.output_error = ENOSPC;
  EXPECT_TRUE(summary_line(failed).starts_with(
      "vauldry-scan: output failed: No space left on device: 1200 files"));
  EXPECT_EQ(human_bytes(0), "0 bytes");
  EXPECT_EQ(human_bytes(1023), "1023 bytes");
  EXPECT_EQ(human_bytes(1024), "1.0 KiB");
  // The ull suffix matters: shifting a 32-bit int by 40 would be undefined.
  EXPECT_EQ(human_bytes(5ull << 40), "5.0 TiB");
}

// Containers opened and their members, those left out by reason, where any.
TEST(Summary, CountsContainersAndTheirMembers) {
  ScanTotals totals = some_totals();
  totals.containers = 3;
  totals.members = 40;
  // The array is indexed by the enumerator's numeric value, hence the cast.
  totals.members_left_out[static_cast<std::size_t>(MemberLeftOut::encrypted)] = 2;
  totals.members_left_out[static_cast<std::size_t>(MemberLeftOut::limit)] = 1;
  EXPECT_NE(summary_line(totals).find("; containers: 3 opened, 40 members scanned, members left "
                                      "out: 2 encrypted, 1 past a limit"),
            std::string::npos)
      << summary_line(totals);
  // With no container counts set, the section must be absent, not shown with zeros.
  EXPECT_EQ(summary_line(some_totals()).find("containers:"), std::string::npos);
}

}  // namespace
}  // namespace vauldry::scan
