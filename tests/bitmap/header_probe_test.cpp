/*
 * Pins what probe_header takes from the first 32 bytes of a bitmap: the warnings it writes, the
 * geometry it returns and the bytes it leaves in the caller's buffer. Most tests build a header in
 * memory, pass it through probe() and compare the captured report and geometry. The buffer's
 * earlier content matters, because a file shorter than the prefix leaves part of it unwritten.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "bitmap/bitmap_input.h"
#include "support/bmp_builder.h"

namespace vauldry {
namespace {

using test::BmpLayout;
using test::make_bmp;
using test::make_header;

struct ProbeResult {
  std::string report;
  BitmapGeometry geometry;
  // Zeroed before the probe runs; the short-file tests depend on this, since the fields a file
  // does not reach are then read as zeros.
  WindowBuffer buffer{};
};

ProbeResult probe(const std::string& file) {
  std::istringstream in(file);
  std::ostringstream report;
  ProbeResult result;
  result.geometry = probe_header(in, report, result.buffer);
  result.report = report.str();
  return result;
}

constexpr const char* NOT_BMP = "Not a BMP file\n";
constexpr const char* NOT_24 = "Colour depth should be 24 bits\n";

struct WarningCase {
  const char* name;
  std::string signature;
  std::uint16_t bits_per_pixel;
  std::string expected;
};

// Each warning is tested alone, then both together to fix their order. Depth 280 is 0x0118, whose
// low byte is 0x18 = 24, so a check of that byte alone would wrongly accept it.
TEST(HeaderProbe, WarnsOnSignatureAndDepthOnly) {
  const WarningCase cases[] = {
      {"plain 24-bit", "BM", 24, ""},
      {"BA", "BA", 24, NOT_BMP},
      {"lower case", "bm", 24, NOT_BMP},
      {"swapped", "MB", 24, NOT_BMP},
      {"8 bits", "BM", 8, NOT_24},
      {"32 bits", "BM", 32, NOT_24},
      {"low byte 24 of 0x0118", "BM", 280, NOT_24},
      {"both, signature first", "XY", 1, std::string(NOT_BMP) + NOT_24},
  };
  for (const WarningCase& c : cases) {
    BmpLayout layout{.width = 100, .height = 50};
    layout.signature = c.signature;
    layout.bits_per_pixel = c.bits_per_pixel;
    const ProbeResult result = probe(make_bmp(layout));
    EXPECT_EQ(result.report, c.expected) << c.name;
    // The geometry is taken whatever the warnings said.
    EXPECT_EQ(result.geometry.width, 100) << c.name;
    EXPECT_EQ(result.geometry.height, 50) << c.name;
    EXPECT_EQ(result.geometry.pixel_data_offset, 54u) << c.name;
  }
}

// The header's fields are signed 32-bit values while the geometry holds 16-bit sizes, so each case
// lists what is stored beside what must come out.
struct GeometryCase {
  const char* name;
  std::int32_t width_field;
  std::int32_t height_field;
  std::uint32_t offset_field;
  std::uint16_t width;
  std::uint16_t height;
  bool top_down;
};

// Sizes keep their low 16 bits: 70000 - 65536 = 4464, and a width of -2 becomes 65534. A negative
// height sets top_down and loses its sign before the cut, so -70000 also gives 4464. The magnitude
// of INT32_MIN is 2^31, whose low 16 bits are 0.
TEST(HeaderProbe, TakesGeometryFromTheFields) {
  const GeometryCase cases[] = {
      {"usual", 100, 50, 54, 100, 50, false},
      {"width 70000 keeps low 16 bits", 70000, 1, 54, 4464, 1, false},
      {"width 65536 is 0", 65536, 1, 54, 0, 1, false},
      {"width 65535", 65535, 65535, 54, 65535, 65535, false},
      {"height 70000 keeps low 16 bits", 1, 70000, 54, 1, 4464, false},
      {"negative width keeps low 16 bits", -2, 1, 54, 65534, 1, false},
      {"top-down -100", 100, -100, 54, 100, 100, true},
      {"top-down -1", 3, -1, 54, 3, 1, true},
      {"top-down -70000", 3, -70000, 54, 3, 4464, true},
      {"INT32_MIN height", 3, INT32_MIN, 54, 3, 0, true},
      {"offset 0", 1, 1, 0, 1, 1, false},
      {"offset all ones", 1, 1, 0xFFFFFFFF, 1, 1, false},
      {"offset above 2^31", 1, 1, 0x80000036, 1, 1, false},
  };
  for (const GeometryCase& c : cases) {
    // A default header carries a good signature and depth, so the report stays empty and only the
    // three patched fields vary.
    std::string header = make_header({});
    // The cast keeps the two's complement bits, so a negative size is stored as the pattern a real
    // header would hold.
    test::put_le32(header, 18, static_cast<std::uint32_t>(c.width_field));
    test::put_le32(header, 22, static_cast<std::uint32_t>(c.height_field));
    test::put_le32(header, 10, c.offset_field);
    const ProbeResult result = probe(header);
    EXPECT_EQ(result.report, "") << c.name;  // a top-down height is no fault
    EXPECT_EQ(result.geometry.width, c.width) << c.name;
    EXPECT_EQ(result.geometry.height, c.height) << c.name;
    EXPECT_EQ(result.geometry.pixel_data_offset, c.offset_field) << c.name;
    EXPECT_EQ(result.geometry.top_down, c.top_down) << c.name;
  }
}

TEST(HeaderProbe, ReadsExactlyThePrefixIntoTheBuffer) {
  const std::string file = make_bmp({.width = 10, .height = 3});
  std::istringstream in(file);
  std::ostringstream report;
  WindowBuffer buffer{};
  // A non-zero filler shows the difference between bytes the probe left alone and bytes it
  // overwrote with zeros.
  std::fill(buffer.begin(), buffer.end(), std::uint8_t{0xEE});
  probe_header(in, report, buffer);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 32, file.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 32, buffer.end(), [](auto b) { return b == 0xEE; }));
  // get() returns the byte as a non-negative int, so the expected char is made unsigned first; a
  // plain char of 0x80 or more could compare as negative.
  EXPECT_EQ(in.get(), static_cast<unsigned char>(file[32]));  // stream stands at byte 32
}

TEST(HeaderProbe, ShortFilesUseWhatTheBufferHeld) {
  const std::string header = make_header({.width = 7, .height = 9});
  // Empty and one-byte files leave zeros where the signature and depth would be.
  EXPECT_EQ(probe("").report, std::string(NOT_BMP) + NOT_24);
  EXPECT_EQ(probe("B").report, std::string(NOT_BMP) + NOT_24);
  const ProbeResult empty = probe("");
  EXPECT_EQ(empty.geometry.width, 0);
  EXPECT_EQ(empty.geometry.height, 0);
  EXPECT_EQ(empty.geometry.pixel_data_offset, 0u);
  EXPECT_FALSE(empty.geometry.top_down);

  // 31 bytes: the depth field (bytes 28 and 29) is still inside the file.
  const ProbeResult short_by_one = probe(header.substr(0, 31));
  EXPECT_EQ(short_by_one.report, "");
  EXPECT_EQ(short_by_one.geometry.width, 7);
  EXPECT_EQ(short_by_one.geometry.height, 9);
  EXPECT_EQ(short_by_one.geometry.pixel_data_offset, 54u);

  const ProbeResult exact = probe(header.substr(0, 32));
  EXPECT_EQ(exact.report, "");
  EXPECT_EQ(exact.geometry.width, 7);
}

TEST(HeaderProbe, DepthFieldCutShortReadsZeroHighByte) {
  // 29 bytes: the depth field's low byte is 24 and its high byte was never
  // read, so the zero-filled buffer completes it to 24.
  std::string header = make_header({});
  // The depth's low byte sits at offset 28, so 29 bytes are the fewest that give 24, while 28
  // bytes give 0 and the warning.
  EXPECT_EQ(probe(header.substr(0, 29)).report, "");
  // 28 bytes: the depth field is missing entirely.
  EXPECT_EQ(probe(header.substr(0, 28)).report, NOT_24);
}

}  // namespace
}  // namespace vauldry
