// Bytes that a text-mode read would change or stop at (Ctrl-Z 0x1A, carriage
// return 0x0D, line feed 0x0A) in the header, the skipped rows and the window:
// the executable's report must equal the in-process analysis byte for byte.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cli/front_end.h"
#include "support/bmp_builder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::BANNER_LINE;

std::uint8_t awkward_byte(std::uint32_t stored_row, std::uint32_t index_in_row) {
  constexpr std::uint8_t bytes[] = {0x1A, 0x0D, 0x0A, 0x0D, 0x1A, 0x0A, 0x1B, 0x0B, 0xFF};
  return bytes[(stored_row * 5 + index_in_row) % sizeof bytes];
}

// The header carries the awkward bytes in its reserved fields and the pixel
// data starts at 0x0A0D, after filler made of them too.
std::string awkward_picture(std::int32_t height) {
  std::string picture =
      test::make_bmp({.width = 100, .height = height, .pixel_data_offset = 0x0A0D}, awkward_byte);
  const char reserved[] = {0x1A, 0x0D, 0x0A, 0x1A};
  picture.replace(6, 4, reserved, 4);
  for (std::size_t at = 54; at < 0x0A0D; ++at) {
    picture[at] = static_cast<char>(awkward_byte(0, static_cast<std::uint32_t>(at)));
  }
  return picture;
}

std::string in_process_report(const std::string& bytes) {
  std::istringstream in(bytes);
  std::ostringstream report;
  analyse(in, report);
  return report.str();
}

TEST(LineEnds, AwkwardBytesReadAsRawBytes) {
  const test::ScratchDir dir;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"bottom-up.bmp", awkward_picture(40)},
      {"top-down.bmp", awkward_picture(-40)},
      {"truncated.bmp", awkward_picture(40).substr(0, 0x0A0D + 20 * 300 + 7)},
      {"empty.bmp", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, c.bytes);
    const test::ToolRun run = test::run_detector_process({path});
    EXPECT_EQ(run.status, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.out, BANNER_LINE + "Analysing file " + path + "\n" + in_process_report(c.bytes))
        << c.name;
  }
  // The header bytes themselves decide the length of a picture whose rows
  // were never reached, so a text-mode read would show in the report.
  EXPECT_NE(in_process_report(awkward_picture(40)),
            in_process_report(awkward_picture(40).substr(0, 6)));
}

}  // namespace
}  // namespace vauldry
