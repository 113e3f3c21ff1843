// The five stages together, over pictures made by the test embedder.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/report_text.h"

namespace vauldry {
namespace {

std::vector<std::string> report_lines(const std::string& file) {
  std::istringstream in(file);
  std::ostringstream report;
  analyse(in, report);
  return test::split_lines(report.str());
}

// Bytes as the dump shows them: each from its least significant bit up.
std::string lsb_first_bits(const std::string& bytes) {
  std::string bits;
  for (const char byte : bytes) {
    for (unsigned j = 0; j < 8; ++j) {
      bits += ((static_cast<unsigned char>(byte) >> j) & 1u) ? '1' : '0';
    }
  }
  return bits;
}

// A flat grey picture: every low bit clear, so only what was hidden shows.
std::string grey_picture(const test::BmpLayout& layout) {
  return test::make_flat_bmp(layout, 0x80);
}

TEST(Analyse, FindsHiddenMessageAtEveryWidth) {
  const std::string message = "The quick brown fox jumps over the lazy dog, twice.";  // 51 bytes
  for (const std::int32_t width : {72, 100, 341, 73, 75, 71, 33, 9, 8}) {
    const test::BmpLayout layout{.width = width, .height = 20};
    std::string picture = grey_picture(layout);
    const std::size_t hidden = test::hide_message(picture, layout, message);
    const std::vector<std::string> lines = report_lines(picture);
    ASSERT_EQ(lines.size(), 7u) << width;
    EXPECT_EQ(lines[1], "length of embedded data: 51") << width;
    EXPECT_EQ(lines[2].substr(0, 32), lsb_first_bits(std::string("\x33\0\0\0", 4))) << width;
    // The message bytes that fit in the top row and in the two 16-byte blocks.
    const std::string shown = message.substr(0, std::min<std::size_t>(hidden - 4, 32));
    const std::string blocks = lines[4] + lines[5];
    EXPECT_EQ(blocks.substr(0, 8 * shown.size()), lsb_first_bits(shown)) << width;
    if (width >= 72) {
      EXPECT_EQ(blocks, lsb_first_bits(message.substr(0, 32))) << width;
    }
  }
}

TEST(Analyse, BothVerdictsAreFollowedByTheSameDump) {
  // Top-down pictures share their first stored row; only the height differs.
  const test::BmpLayout fits{.width = 100, .height = -50};
  const test::BmpLayout too_small{.width = 100, .height = -2};
  std::string roomy = grey_picture(fits);
  test::hide_message(roomy, fits, std::string(300, 'x'));
  std::string cramped = roomy;
  test::put_le32(cramped, 22, static_cast<std::uint32_t>(too_small.height));

  const std::vector<std::string> a = report_lines(roomy);
  const std::vector<std::string> b = report_lines(cramped);
  ASSERT_EQ(a.size(), 7u);
  ASSERT_EQ(b.size(), 7u);
  EXPECT_EQ(a[1], "length of embedded data: 300");
  EXPECT_EQ(b[1],
            "File does not contain any vauldry hidden data. (length exceeds capacity: 300 > 92)");
  EXPECT_EQ(std::vector<std::string>(a.begin() + 2, a.end()),
            std::vector<std::string>(b.begin() + 2, b.end()));
}

}  // namespace
}  // namespace vauldry
