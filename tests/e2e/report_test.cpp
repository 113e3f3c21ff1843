// Whole reports of the real executable, compared byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::BANNER_LINE;

// The fill value 0x80 has its low bits clear, so the positions after the message read as zeros and
// the whole dump can be written down in advance.
std::string carrier(const test::BmpLayout& layout) {
  std::string picture = test::make_flat_bmp(layout, 0x80);
  test::hide_message(picture, layout, "HELLO");
  return picture;
}

// Runs the detector on `bytes` written to a file and checks every byte of
// standard output after the line naming the file, standard error and status.
void expect_report(const std::string& bytes, const std::string& expected_lines) {
  const test::ScratchDir dir;
  const std::string path = dir.write("input.bmp", bytes);
  const test::ToolRun run = test::run_detector_process({path});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, BANNER_LINE + "Analysing file " + path + "\n" + expected_lines);
}

// Shared by the bottom-up and top-down carriers. The capacity is half the pixel count, 100 x 50 /
// 2 = 2500, printed as 2492+8. Bits run from the least significant up, so length 5 starts 101 and
// 'H' (0x48) shows as 00010010. The five letters fill 40 bits of the first block and the rest
// stays zero.
const std::string HELLO_REPORT =
    "capacity: 2492+8 bytes\n"
    "length of embedded data: 5\n"
    "10100000000000000000000000000000 <-- 32 length bits (LSB ... MSB)\n"
    "First two blocks of embedded data (2 x 128 bits)\n"
    "0001001010100010001100100011001011110010000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000\n"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000\n"
    "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler\n";

// 80 x 60 / 2 = 2400 gives 2392+8. All low bits are set, so the length is the largest 32-bit value
// and the verdict changes, but the dump is still printed.
TEST(Report, PlainPictureWithoutHiddenData) {
  expect_report(
      test::make_flat_bmp({.width = 80, .height = 60}, 0xFF),
      "capacity: 2392+8 bytes\n"
      "File does not contain any vauldry hidden data. (length exceeds capacity: 4294967295 > "
      "2392)\n"
      "11111111111111111111111111111111 <-- 32 length bits (LSB ... MSB)\n"
      "First two blocks of embedded data (2 x 128 bits)\n"
      "11111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
      "111111111111111111111111111111111111\n"
      "11111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111"
      "111111111111111111111111111111111111\n"
      "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler\n");
}

TEST(Report, PictureCarryingData) {
  expect_report(carrier({.width = 100, .height = 50}), HELLO_REPORT);
}

// Height -50 must give the same capacity as 50, so its size counts and not its sign. The window
// must also start at the first stored row, where the top of this picture lies.
TEST(Report, TopDownCarrier) {
  expect_report(carrier({.width = 100, .height = -50}), HELLO_REPORT);
}

// Text is read as if it were a header: the width and height fields fall on "ot" and " p", or 29807
// and 28704 as little-endian 16-bit values. Half their product is 427790064, printed as
// 427790056+8. The length 300440643 is below that, so it is reported as a length and not refused.
// The offset field holds letters too and points far past the end, so the header bytes are what
// gets decoded.
TEST(Report, TextFile) {
  expect_report(
      "These are notes, not a picture at all.\n",
      "Not a BMP file\n"
      "Colour depth should be 24 bits\n"
      "capacity: 427790056+8 bytes\n"
      "length of embedded data: 300440643\n"
      "11000010001110100001011110001000 <-- 32 length bits (LSB ... MSB)\n"
      "First two blocks of embedded data (2 x 128 bits)\n"
      "10101100000001000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000\n"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000\n"
      "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler\n");
}

// With no pixels the capacity stays at 0 instead of dropping below it by the reserved 8. Length 0
// does not exceed 0, so the ordinary length line appears.
TEST(Report, EmptyFile) {
  expect_report(
      "",
      "Not a BMP file\n"
      "Colour depth should be 24 bits\n"
      "capacity: 0+8 bytes\n"
      "length of embedded data: 0\n"
      "00000000000000000000000000000000 <-- 32 length bits (LSB ... MSB)\n"
      "First two blocks of embedded data (2 x 128 bits)\n"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000\n"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000\n"
      "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler\n");
}

// The skip needs 49 x 300 = 14700 bytes but only 3000 follow the header. The length bits therefore
// come from header bytes: 00000101, least significant first, is 160.
TEST(Report, TruncatedFileDecodesTheHeader) {
  // Ten of fifty rows: the row skip meets the end, the window keeps the header.
  expect_report(
      test::make_flat_bmp({.width = 100, .height = 50}, 0x80).substr(0, 54 + 10 * 300),
      "capacity: 2492+8 bytes\n"
      "length of embedded data: 160\n"
      "00000101000000000000000000000000 <-- 32 length bits (LSB ... MSB)\n"
      "First two blocks of embedded data (2 x 128 bits)\n"
      "00000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000\n"
      "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
      "000000000000000000000000000000000000\n"
      "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler\n");
}

}  // namespace
}  // namespace vauldry
