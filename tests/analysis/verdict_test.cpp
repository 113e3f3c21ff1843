/*
 * Checks how many bytes a picture can hold, and what is reported when a claimed length is set
 * against that number. The first test calls compute_capacity directly; the second goes through
 * report_capacity_and_verdict and compares the whole text, so wording, line breaks and numbers are
 * all pinned. Both take their geometry from picture() and need no bitmap file.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "analysis/hidden_data.h"

namespace vauldry {
namespace {

BitmapGeometry picture(std::uint16_t width, std::uint16_t height) {
  return {.width = width, .height = height, .pixel_data_offset = 54};
}

// Expected values are width * height / 2 rounded down, less 8, or 0 where that would go negative:
// 641 x 481 = 308321 pixels, halved to 154160, gives 154152. The largest product, 4294836225, does
// not fit a signed 32-bit int.
TEST(Capacity, HalfThePixelsLessTheLengthField) {
  const struct {
    std::uint16_t width;
    std::uint16_t height;
    EmbeddingCapacity capacity;
  } cases[] = {
      {640, 480, 153592}, {641, 481, 154152},  // odd pixel count: the last pixel is dropped first
      {4, 4, 0},                               // 16 pixels: just the length field
      {2, 8, 0},          {3, 6, 1},           // 18 pixels
      {3, 5, 0},                               // 15 pixels: below the length field, not wrapped
      {1, 1, 0},          {0, 480, 0},
      {640, 0, 0},        {65535, 65535, 2147418104},  // product above 2^31 stays exact
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_capacity(picture(c.width, c.height)), c.capacity)
        << c.width << " x " << c.height;
  }
}

std::string verdict(BitmapGeometry geometry, EmbeddedLength length) {
  std::ostringstream report;
  report_capacity_and_verdict(report, geometry, length);
  return report.str();
}

// A length equal to the capacity is accepted and one more is rejected, hence the pairs
// 153592/153593 and 0/1. The capacity line comes first in either outcome.
TEST(Verdict, ComparesLengthWithCapacity) {
  const struct {
    BitmapGeometry geometry;
    EmbeddedLength length;
    std::string expected;
  } cases[] = {
      {picture(640, 480), 300, "capacity: 153592+8 bytes\nlength of embedded data: 300\n"},
      {picture(640, 480), 153592, "capacity: 153592+8 bytes\nlength of embedded data: 153592\n"},
      {picture(640, 480), 153593,
       "capacity: 153592+8 bytes\nFile does not contain any vauldry hidden data. "
       "(length exceeds capacity: 153593 > 153592)\n"},
      {picture(640, 480), 4294967295,
       "capacity: 153592+8 bytes\nFile does not contain any vauldry hidden data. "
       "(length exceeds capacity: 4294967295 > 153592)\n"},
      {picture(4, 4), 0, "capacity: 0+8 bytes\nlength of embedded data: 0\n"},
      {picture(4, 4), 1,
       "capacity: 0+8 bytes\nFile does not contain any vauldry hidden data. "
       "(length exceeds capacity: 1 > 0)\n"},
      {picture(1, 1), 0, "capacity: 0+8 bytes\nlength of embedded data: 0\n"},
      {picture(65535, 65535), 2147418104,
       "capacity: 2147418104+8 bytes\nlength of embedded data: 2147418104\n"},
      {picture(65535, 65535), 2147483648,
       "capacity: 2147418104+8 bytes\nFile does not contain any vauldry hidden data. "
       "(length exceeds capacity: 2147483648 > 2147418104)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.geometry, c.length), c.expected);
  }
}

}  // namespace
}  // namespace vauldry
