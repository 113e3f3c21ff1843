#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "analysis/hidden_data.h"
#include "support/report_text.h"

namespace vauldry {
namespace {

const std::string LENGTH_TRAILER = " <-- 32 length bits (LSB ... MSB)";
const std::string TITLE = "First two blocks of embedded data (2 x 128 bits)";
const std::string RULER =
    "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler";

std::vector<std::string> dump_lines(const PixelWindow& window) {
  std::ostringstream report;
  report_bit_dump(report, window);
  EXPECT_EQ(report.str().back(), '\n');
  return test::split_lines(report.str());
}

TEST(BitDump, UniformWindowsGiveUniformDigits) {
  for (const std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    PixelWindow window{};
    window.fill(fill);
    const char digit = fill == 0 ? '0' : '1';
    const std::vector<std::string> expected = {std::string(32, digit) + LENGTH_TRAILER, TITLE,
                                               std::string(128, digit), std::string(128, digit),
                                               RULER};
    EXPECT_EQ(dump_lines(window), expected);
  }
}

TEST(BitDump, LinesHaveTheirFixedLengths) {
  PixelWindow window{};
  for (std::size_t i = 0; i < window.size(); ++i) {
    window[i] = static_cast<std::uint8_t>(i * 7);
  }
  const std::vector<std::string> lines = dump_lines(window);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].size(), 65u);
  EXPECT_EQ(lines[1].size(), 48u);
  EXPECT_EQ(lines[2].size(), 128u);
  EXPECT_EQ(lines[3].size(), 128u);
  EXPECT_EQ(lines[4].size(), 80u);
  EXPECT_EQ(lines[2].find_first_not_of("01"), std::string::npos);
  EXPECT_EQ(lines[3].find_first_not_of("01"), std::string::npos);
}

TEST(BitDump, SingleWindowBitsLandInTheirColumns) {
  const struct {
    std::size_t byte;
    unsigned bit;
    std::size_t line;
    std::size_t column;  // counted from 1
  } cases[] = {
      {2, 1, 0, 8},      // pair 0, first pixel red bit 1: bit 7 of the length
      {3, 0, 0, 1},      // pair 0, second pixel blue: bit 0
      {18, 0, 0, 29},    // pair 3, first pixel blue: bit 28
      {27, 0, 2, 1},     // pair 4, second pixel blue: first bit of block one
      {24, 0, 2, 5},     // pair 4, first pixel blue
      {119, 1, 2, 124},  // pair 19, second pixel red bit 1: fourth bit of byte 19
      {122, 1, 3, 8},    // pair 20, first pixel red bit 1: eighth bit of block two
      {215, 1, 3, 124},  // pair 35, second pixel red bit 1: last byte's bit 3
      {212, 1, 3, 128},  // pair 35, first pixel red bit 1: the last digit
  };
  for (const auto& c : cases) {
    PixelWindow window{};
    window[c.byte] = static_cast<std::uint8_t>(1u << c.bit);
    const std::vector<std::string> lines = dump_lines(window);
    for (std::size_t line = 0; line < 4; ++line) {
      if (line == 1)
        continue;
      const std::size_t digits = line == 0 ? 32 : 128;
      std::string expected(digits, '0');
      if (line == c.line)
        expected[c.column - 1] = '1';
      EXPECT_EQ(lines[line].substr(0, digits), expected) << "byte " << c.byte << " line " << line;
    }
  }
}

TEST(BitDump, BytesBeyondThe36thPairNeverShow) {
  PixelWindow window{};
  std::fill(window.begin() + 216, window.end(), std::uint8_t{0xFF});
  const std::vector<std::string> lines = dump_lines(window);
  EXPECT_EQ(lines[0], std::string(32, '0') + LENGTH_TRAILER);
  EXPECT_EQ(lines[2], std::string(128, '0'));
  EXPECT_EQ(lines[3], std::string(128, '0'));
}

}  // namespace
}  // namespace vauldry
