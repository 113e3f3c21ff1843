/*
 * Checks which bytes of a bitmap end up in the fixed-size pixel window, also when the file is
 * short, oddly laid out or far above 4 GB. The window_of overloads run the header probe and then
 * the window read over one stream, while expected_window builds the same buffer straight from the
 * file contents, so whole buffers can be compared. The ReadingModel tests call skip_bytes and
 * read_bytes directly and pin their behaviour at and after the end of a stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "bitmap/bitmap_input.h"
#include "support/bmp_builder.h"
#include "support/virtual_file.h"

namespace vauldry {
namespace {

using test::BmpLayout;
using test::make_bmp;

// A row is three bytes a pixel rounded up to a multiple of four: width 5 takes 15 bytes and gives
// 16, width 4 takes 12 and stays there. Width 65535 gives 196608, more than 16 bits can hold.
TEST(RowStride, RoundsThreeBytesAPixelUpToFour) {
  const struct {
    std::uint16_t width;
    std::uint32_t stride;
  } cases[] = {{0, 0},  {1, 4},     {2, 8},      {3, 12},     {4, 12},
               {5, 16}, {100, 300}, {341, 1024}, {640, 1920}, {65535, 196608}};
  for (const auto& c : cases) {
    EXPECT_EQ(row_stride(c.width), c.stride) << c.width;
  }
}

// Runs the probe and the window stage over `in` as the front end does.
WindowBuffer window_of(std::istream& in) {
  std::ostringstream report;
  // Zeroed because bytes that neither stage writes are compared too. The probe has to run first:
  // it yields the geometry and leaves the header bytes that a short window read lets stand.
  WindowBuffer buffer{};
  const BitmapGeometry geometry = probe_header(in, report, buffer);
  read_pixel_window(in, geometry, buffer);
  return buffer;
}

WindowBuffer window_of(const std::string& file) {
  std::istringstream in(file);
  return window_of(in);
}

// The window that starts at file byte `start`: file bytes as far as the file
// goes, then the header prefix below 32 and zeros from 32 on. A start at the
// end of the file gives the window of a read that delivered nothing.
WindowBuffer expected_window(const std::string& file, std::size_t start) {
  WindowBuffer expected{};
  // The prefix goes in first so that file bytes overwrite it: with 16 bytes left in the file,
  // window bytes 16 to 31 still show the header.
  std::copy_n(file.begin(), std::min<std::size_t>(32, file.size()), expected.begin());
  for (std::size_t i = 0; i < WINDOW_SIZE && start + i < file.size(); ++i) {
    expected[i] = static_cast<std::uint8_t>(file[start + i]);
  }
  return expected;
}

struct PlacementCase {
  const char* name;
  BmpLayout layout;
  std::size_t window_start;  // file offset of window byte 0
  std::size_t bytes_filled;
};

TEST(PixelWindow, StartsAtTheTopRow) {
  // Bottom-up pictures skip height - 1 rows: 100 x 50 has a stride of 300, so the window starts at
  // 54 + 49 x 300 = 14754 and 300 bytes remain. Offsets below 32 act as 32: the 5 x 3 picture with
  // offset 0 starts at 32 + 2 x 16 = 64 of its 102 bytes, leaving 38.
  const PlacementCase cases[] = {
      {"100 x 50 at 54", {.width = 100, .height = 50}, 14754, 300},
      {"640 x 480 fills the window", {.width = 640, .height = 480}, 919734, 1024},
      {"width 341 fills it exactly", {.width = 341, .height = 3}, 54 + 2 * 1024, 1024},
      {"offset 0 counts from byte 32",
       {.width = 5, .height = 3, .pixel_data_offset = 0},
       32 + 2 * 16,
       16 + 22},
      {"offset 26 counts from byte 32",
       {.width = 5, .height = 3, .pixel_data_offset = 26},
       32 + 2 * 16,
       16 + 22},
      {"offset 32", {.width = 5, .height = 3, .pixel_data_offset = 32}, 32 + 2 * 16, 16 + 22},
      {"offset 33 skips one byte",
       {.width = 5, .height = 3, .pixel_data_offset = 33},
       33 + 2 * 16,
       16 + 21},
      {"offset past the header",
       {.width = 5, .height = 3, .pixel_data_offset = 200},
       200 + 2 * 16,
       16},
      {"height 1", {.width = 10, .height = 1}, 54, 32},
      {"height 0 skips no rows", {.width = 10, .height = 0}, 54, 0},
      {"width 0 has no rows to skip", {.width = 0, .height = 9}, 54, 0},
      {"top-down: top row stored first", {.width = 100, .height = -100}, 54, 1024},
      {"odd width with padding", {.width = 7, .height = 4}, 54 + 3 * 24, 24},
  };
  for (const PlacementCase& c : cases) {
    const std::string file = make_bmp(c.layout);
    // Confirms that the table fits the built file before the window is judged. The inner min keeps
    // the unsigned subtraction from wrapping when the start lies past the end.
    ASSERT_EQ(std::min(file.size() - std::min(file.size(), c.window_start), WINDOW_SIZE),
              c.bytes_filled)
        << c.name;
    EXPECT_EQ(window_of(file), expected_window(file, c.window_start)) << c.name;
  }
}

TEST(PixelWindow, HeightZeroReadsBottomRowWhenDataFollows) {
  // Height 0 gives a row skip of minus one stride: nothing is skipped, and the
  // window starts at the pixel data, whatever the file holds there.
  const std::string rows = make_bmp({.width = 10, .height = 2}).substr(54);
  const std::string file = make_bmp({.width = 10, .height = 0}) + rows;
  EXPECT_EQ(window_of(file), expected_window(file, 54));
}

// The first case needs a skip of 999 x 300 bytes in a file with room for 100 rows. The 65535 x
// 65535 case skips 12884508672 bytes, which cut to a signed 32-bit number would be -393216 and
// look like nothing to skip.
TEST(PixelWindow, SkipPastTheEndLeavesTheHeaderInPlace) {
  const struct {
    const char* name;
    BmpLayout layout;
    std::size_t cut_to;
  } cases[] = {
      {"rows claimed but missing", {.width = 100, .height = 1000}, 30054},
      {"offset past the end", {.width = 4, .height = 1, .pixel_data_offset = 0xFFFFFFFF}, 54},
      {"65535 x 65535 on a small file", {.width = 65535, .height = 65535}, 600000},
      {"cut inside the header", {.width = 100, .height = 50}, 20},
  };
  for (const auto& c : cases) {
    std::string file = test::make_header(c.layout);
    file.resize(c.cut_to, '\x33');
    EXPECT_EQ(window_of(file), expected_window(file, file.size())) << c.name;
  }
}

// A header for a file too large to build: its pixel data begins at byte 32.
std::string virtual_header(std::uint16_t width, std::uint16_t height) {
  std::string header = test::make_header({.width = width, .height = height});
  test::put_le32(header, 10, 32);
  return header.substr(0, 32);
}

TEST(PixelWindow, RowSkipBeyondFourGigabytesIsSkippedInFull) {
  const std::uint64_t start = 32 + std::uint64_t{65534} * 196608;  // above 2^32
  ASSERT_GT(start, std::uint64_t{1} << 32);
  test::VirtualFile file(virtual_header(65535, 65535), start + 196608);
  std::istream in(&file);
  const WindowBuffer buffer = window_of(in);
  for (std::size_t i = 0; i < WINDOW_SIZE; ++i) {
    ASSERT_EQ(buffer[i], test::virtual_byte(start + i)) << "window byte " << i;
  }
}

TEST(PixelWindow, RowSkipBeyondFourGigabytesMeetsTheEnd) {
  const std::uint64_t start = 32 + std::uint64_t{65534} * 196608;
  const std::string header = virtual_header(65535, 65535);
  // The file ends one byte before the skip does, so the window read gets nothing and the header
  // bytes stay.
  test::VirtualFile file(header, start - 1);
  std::istream in(&file);
  EXPECT_EQ(window_of(in), expected_window(header, header.size()));
}

TEST(ReadingModel, SkipCountsEveryByteValue) {
  std::string all_values;
  for (int value = 0; value < 256; ++value) {
    all_values.push_back(static_cast<char>(value));
  }
  std::istringstream in(all_values + all_values);
  skip_bytes(in, 0x1A);  // neither a Ctrl-Z nor a 0xFF ends a skip
  EXPECT_EQ(in.get(), 0x1A);
  // The get above left the stream at 0x1B, so these 228 bytes are 0x1B to 0xFE.
  skip_bytes(in, 0xFF - 0x1B);
  EXPECT_EQ(in.get(), 0xFF);
  EXPECT_EQ(in.get(), 0x00);
}

TEST(ReadingModel, NonPositiveSkipLeavesStreamAlone) {
  std::istringstream in("abc");
  skip_bytes(in, 0);
  skip_bytes(in, -32);
  EXPECT_EQ(in.get(), 'a');
  // An input call on a stream that is not good would add failbit, so a state of eofbit alone shows
  // that a negative skip returns without reading.
  in.setstate(std::ios::eofbit);
  skip_bytes(in, -1);
  EXPECT_EQ(in.rdstate(), std::ios::eofbit);
}

TEST(ReadingModel, ReadTakingTheLastByteLeavesNothingToRead) {
  std::istringstream in("0123456789");
  std::array<std::uint8_t, 10> exact{};
  read_bytes(in, exact);
  EXPECT_EQ(exact[9], '9');
  std::array<std::uint8_t, 4> after{7, 7, 7, 7};
  read_bytes(in, after);
  EXPECT_EQ(after, (std::array<std::uint8_t, 4>{7, 7, 7, 7}));
}

TEST(ReadingModel, ShortReadKeepsTheRestOfTheDestination) {
  std::istringstream in("xy");
  std::array<std::uint8_t, 4> destination{1, 2, 3, 4};
  read_bytes(in, destination);
  EXPECT_EQ(destination, (std::array<std::uint8_t, 4>{'x', 'y', 3, 4}));
}

TEST(ReadingModel, NothingIsDeliveredOnceTheEndWasMet) {
  // The source reports its end once at byte 100 and could deliver more later.
  {
    test::VirtualFile file("", 10000, 100);
    std::istream in(&file);
    // Meets the end after 100 of the 150 bytes. From here the stream state has to block further
    // input, since the source itself would deliver again; an unchanged position shows that it was
    // not drawn on.
    skip_bytes(in, 150);
    std::array<std::uint8_t, 4> destination{9, 9, 9, 9};
    read_bytes(in, destination);
    EXPECT_EQ(destination, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
    skip_bytes(in, 10);
    EXPECT_EQ(file.position, 100u);
  }
  {
    test::VirtualFile file("", 10000, 100);
    std::istream in(&file);
    std::array<std::uint8_t, 200> destination{};
    read_bytes(in, destination);
    skip_bytes(in, 1);
    read_bytes(in, destination);
    EXPECT_EQ(file.position, 100u);
  }
}

}  // namespace
}  // namespace vauldry
