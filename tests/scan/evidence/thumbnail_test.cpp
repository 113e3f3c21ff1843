// Thumbnails and the low-bit strip: the right way up, the right shape, the
// same whatever the reads' sizes, a placeholder for anything malformed; PNG
// that decodes back to the same pixels.
#include "scan/evidence/thumbnail.h"

#include <gtest/gtest.h>

#include <spng.h>
#include <atomic>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "scan/evidence/html_report.h"
#include "support/bmp_builder.h"

namespace vauldry::scan {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// Reads a picture held in memory; past the header, at most `most` bytes a
// call.
PositionedRead memory_reader(const std::string& file,
                             std::size_t most = std::numeric_limits<std::size_t>::max()) {
  // The reader holds a reference to `file`, so the string must outlive it. An offset at or past
  // the end gives 0, the end-of-file answer, and not an error.
  return [&file, most](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
    const auto at = static_cast<std::size_t>(offset);
    if (at >= file.size()) {
      return 0;
    }
    // The cap is lifted at offset 0, so the header arrives in one call even when `most` is 1. The
    // other two terms keep the copy inside both the caller's buffer and the file.
    const std::size_t count =
        std::min({into.size(), file.size() - at, at == 0 ? into.size() : most});
    std::memcpy(into.data(), file.data() + at, count);
    return static_cast<std::int64_t>(count);
  };
}

Rgb pixel(const RgbImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows lie one after another without padding, three bytes a pixel: in an image 160 wide, pixel
  // (2, 1) starts at (160 + 2) * 3 = 486. Widening `y` first keeps the product out of 32-bit
  // arithmetic.
  const std::size_t at = (std::size_t{y} * image.width + x) * 3;
  return {image.rgb[at], image.rgb[at + 1], image.rgb[at + 2]};
}

// Red in the picture's top half, blue in its bottom half, whichever way the
// rows are stored.
std::string red_over_blue(std::int32_t width, std::int32_t height) {
  const std::uint32_t rows = static_cast<std::uint32_t>(std::abs(height));
  const test::BmpLayout layout{.width = width, .height = height};
  return test::make_bmp(layout, [&](std::uint32_t stored_row, std::uint32_t index) {
    // A negative height stores the top row first, a positive one the bottom row first. With height
    // 200, stored row 0 is row 199 from the top and so blue; with height -200 it is row 0 and red.
    const std::uint32_t from_top = height < 0 ? stored_row : rows - 1 - stored_row;
    const bool top = from_top < rows / 2;
    // `index` counts bytes within a stored row, padding included: a row 90 pixels wide has 270
    // colour bytes and then 2 of padding.
    if (index >= 3 * static_cast<std::uint32_t>(width)) {
      return std::uint8_t{0};  // padding
    }
    const std::uint32_t channel = index % 3;  // blue, green, red
    return static_cast<std::uint8_t>((top ? channel == 2 : channel == 0) ? 255 : 0);
  });
}

// Any failure gives an empty image, whose zero width and height then fail the caller's comparison.
// The smart pointer frees the context on every return path.
RgbImage decode_png(const std::string& png) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(context.get(), png.data(), png.size());
  spng_ihdr header{};
  std::size_t size = 0;
  // The header supplies the dimensions and the decoded size supplies the buffer length, so both
  // must succeed before the pixels can be decoded.
  if (spng_get_ihdr(context.get(), &header) != 0 ||
      spng_decoded_image_size(context.get(), SPNG_FMT_RGB8, &size) != 0) {
    return {};
  }
  RgbImage image{header.width, header.height, std::vector<std::uint8_t>(size)};
  if (spng_decode_image(context.get(), image.rgb.data(), size, SPNG_FMT_RGB8, 0) != 0) {
    return {};
  }
  return image;
}

TEST(Thumbnail, RedOnTopWhetherStoredBottomUpOrTopDown) {
  const Rgb red = {255, 0, 0};
  const Rgb blue = {0, 0, 255};
  struct Case {
    std::int32_t width;
    std::int32_t height;
    std::uint32_t thumbnail_width;
    std::uint32_t thumbnail_height;
  };
  // The longer side shrinks to 160 and the other follows, rounded to nearest: 200 * 160 / 300 =
  // 106.7 gives 107, and 90 * 160 / 1000 = 14.4 gives 14. A 40 x 30 picture already fits and keeps
  // its size.
  for (const Case c : {Case{300, 200, 160, 107}, Case{300, -200, 160, 107}, Case{40, 30, 40, 30},
                       Case{40, -30, 40, 30}, Case{90, 1000, 14, 160}, Case{90, -1000, 14, 160}}) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::string file = red_over_blue(c.width, c.height);
    const Thumbnail thumbnail =
        make_thumbnail(static_cast<std::int64_t>(file.size()), memory_reader(file));
    ASSERT_EQ(thumbnail.problem, "");
    const RgbImage& image = thumbnail.image;
    ASSERT_EQ(image.width, c.thumbnail_width);
    ASSERT_EQ(image.height, c.thumbnail_height);
    // The red check stops one row above the middle because the middle row can mix both colours:
    // with 200 rows drawn as 107, row 53 spans source rows 99 to 101, across the edge at 100,
    // while row 52 ends before it.
    for (const std::uint32_t x : {0u, image.width / 2, image.width - 1}) {
      EXPECT_EQ(pixel(image, x, 0), red);
      EXPECT_EQ(pixel(image, x, image.height / 2 - 1), red);
      EXPECT_EQ(pixel(image, x, image.height - 1), blue);
    }
    // The PNG holds the same pixels.
    const RgbImage decoded = decode_png(encode_png(image));
    EXPECT_EQ(decoded.width, image.width);
    EXPECT_EQ(decoded.height, image.height);
    EXPECT_EQ(decoded.rgb, image.rgb);
  }
}

TEST(Thumbnail, SizeKeepsTheShape) {
  // The edges of the rule: 160 x 160 is left alone, 50 x 40 is not enlarged, and a side that would
  // round to 0 stays at 1, as in 10000 x 1, where 160 / 10000 is far below one pixel.
  const std::vector<std::array<std::uint64_t, 4>> cases = {
      {320, 200, 160, 100},    {200, 320, 100, 160}, {160, 160, 160, 160},
      {50, 40, 50, 40},        {161, 1, 160, 1},     {10000, 1, 160, 1},
      {1, 2147483647, 1, 160}, {333, 333, 160, 160}, {4000, 3000, 160, 120},
  };
  for (const auto& [width, height, thumbnail_width, thumbnail_height] : cases) {
    const ImageSize size = thumbnail_size(width, height);
    EXPECT_EQ(size.width, thumbnail_width) << width << " x " << height;
    EXPECT_EQ(size.height, thumbnail_height) << width << " x " << height;
  }
}

TEST(Thumbnail, BoxesAverageTheirPixelsWhateverTheReadSizes) {
  // Width 333: 999 bytes and one of padding per row, so small reads split
  // pixels and padding at every place. Left half black, right half white,
  // a grey band of value 100 along the bottom.
  const test::BmpLayout layout{.width = 333, .height = 50};
  const std::string file = test::make_bmp(layout, [](std::uint32_t row, std::uint32_t index) {
    if (index >= 999) {
      return std::uint8_t{0xEE};  // padding a reader must pass over
    }
    // The height is positive, so stored rows 0 to 9 are the bottom ten. The last of the 24
    // thumbnail rows covers about two source rows, well inside this band, so its average is
    // exactly 100.
    if (row < 10) {
      return std::uint8_t{100};
    }
    // `index / 3` is the pixel's column: 0 to 165 are black, 166 to 332 white. A padding byte
    // taken for colour would pull the right edge away from 255.
    return static_cast<std::uint8_t>(index / 3 < 166 ? 0 : 255);
  });
  const auto size = static_cast<std::int64_t>(file.size());
  const Thumbnail whole = make_thumbnail(size, memory_reader(file));
  ASSERT_EQ(whole.problem, "");
  ASSERT_EQ(whole.image.width, 160u);
  ASSERT_EQ(whole.image.height, 24u);
  EXPECT_EQ(pixel(whole.image, 0, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(pixel(whole.image, 159, 0), (Rgb{255, 255, 255}));
  EXPECT_EQ(pixel(whole.image, 40, 23), (Rgb{100, 100, 100}));
  EXPECT_EQ(pixel(whole.image, 140, 23), (Rgb{100, 100, 100}));
  // A stored row is 1000 bytes, so the last cap allows a whole row at a time, while 7 shares no
  // factor with 3 or 1000 and moves the break through every position in a pixel and a row.
  for (const std::size_t most : {1u, 2u, 7u, 1000u}) {
    EXPECT_EQ(make_thumbnail(size, memory_reader(file, most)).image.rgb, whole.image.rgb)
        << "reads of at most " << most << " bytes";
  }
}

TEST(Thumbnail, AnythingMalformedGetsAReasonInsteadOfAnImage) {
  // Twenty pixels make 60 bytes a row with no padding, so the whole picture is 54 + 600 = 654
  // bytes. Each case below spoils one thing about such a picture.
  const test::BmpLayout good{.width = 20, .height = 10};
  const std::string picture = test::make_bmp(good);
  std::string compressed = picture;
  // The header fields are patched by byte offset: 30 is the compression method, 14 the info
  // header's size, 18 the width and 10 the start of the pixel data.
  test::put_le32(compressed, 30, 1);
  std::string small_info_header = picture;
  test::put_le32(small_info_header, 14, 12);
  std::string negative_width = picture;
  test::put_le32(negative_width, 18, static_cast<std::uint32_t>(-20));
  std::string offset_in_header = picture;
  test::put_le32(offset_in_header, 10, 20);
  const std::string not_shown = "not an uncompressed 24-bit BMP that a viewer could show";
  const std::string short_data = "the pixel data is shorter than the header says";
  // The order of checks shows in the reasons: 40 bytes cannot hold the 54-byte header and are
  // refused as no picture, while 54 bytes hold a good header and are short of data. The smallest
  // 32-bit height is included because its negation does not fit in 32 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {picture.substr(0, picture.size() - 1), short_data},
      {picture.substr(0, 54), short_data},
      {test::make_bmp({.width = 20, .height = 70000}).substr(0, 2000), short_data},
      {offset_in_header, "the pixel data offset points into the header"},
      {negative_width, not_shown},
      {picture.substr(0, 40), not_shown},
      {test::make_bmp({.width = 0, .height = 10}), not_shown},
      {test::make_bmp({.width = 20, .height = 0}), not_shown},
      {test::make_header({.width = 20, .height = std::numeric_limits<std::int32_t>::min()}),
       not_shown},
      {test::make_bmp({.width = 20, .height = 10, .bits_per_pixel = 32}), not_shown},
      {test::make_bmp({.width = 20, .height = 10, .signature = "XY"}), not_shown},
      {compressed, not_shown},
      {small_info_header, not_shown},
  };
  for (const auto& [file, problem] : cases) {
    const Thumbnail thumbnail =
        make_thumbnail(static_cast<std::int64_t>(file.size()), memory_reader(file));
    EXPECT_EQ(thumbnail.problem, problem) << file.size() << " bytes";
    EXPECT_TRUE(thumbnail.image.rgb.empty());
  }
  // A read error, and a file that shrinks while it is read.
  const auto size = static_cast<std::int64_t>(picture.size());
  int calls = 0;
  const Thumbnail failed =
      make_thumbnail(size, [&](std::int64_t offset, std::span<std::uint8_t> into) {
        // The first call, for the header, succeeds and later ones fail. `errno` is set before
        // returning -1 because the expected reason is the system's text for it.
        if (++calls > 1) {
          errno = EIO;
          return std::int64_t{-1};
        }
        return memory_reader(picture)(offset, into);
      });
  EXPECT_EQ(failed.problem, "read error: Input/output error");
  // The caller still claims 654 bytes, but the reader returns 0 from offset 300 on, after 246 of
  // the 600 pixel bytes. That must end the reading with a reason, not a retry or a half-drawn
  // image.
  const std::string shrunk = picture.substr(0, 300);
  EXPECT_EQ(make_thumbnail(size, memory_reader(shrunk)).problem, short_data);
}

// Pixel data beyond the bound is not read at all: a sparse file can claim
// 100 GB, which would take minutes.
TEST(Thumbnail, PixelDataBeyondTheBoundIsNotRead) {
  // The largest row count comes first, then the smallest that passes the bound: a row of 16 pixels
  // is 48 bytes, so dividing by 48 and adding one row lands just above it.
  for (const std::int32_t rows : {std::numeric_limits<std::int32_t>::max(),
                                  static_cast<std::int32_t>(MAX_DRAWN_PIXEL_BYTES / 48 + 1)}) {
    const std::string header = test::make_header({.width = 16, .height = -rows});
    // The product needs 64 bits: 48 * 2147483647 is about 103 billion.
    const auto size = static_cast<std::int64_t>(54 + std::uint64_t{48} * std::uint32_t(rows));
    int reads = 0;
    const Thumbnail thumbnail =
        make_thumbnail(size, [&](std::int64_t offset, std::span<std::uint8_t> into) {
          ++reads;
          return memory_reader(header)(offset, into);
        });
    // The reader holds nothing after the header, so an attempt to read pixels would give the
    // short-data reason instead of this one.
    EXPECT_EQ(thumbnail.problem, "too large to draw") << rows;
    EXPECT_EQ(reads, 1) << "the header alone";
  }
}

// The report's pictures share one reading budget: each drawn picture takes
// its pixel bytes from it, and one the rest no longer covers is not read.
TEST(Thumbnail, TheReportsReadingBudgetBoundsWhatIsRead) {
  const std::string picture = test::make_bmp({.width = 8, .height = 4});  // 96 pixel bytes
  const auto size = static_cast<std::int64_t>(picture.size());
  // Two pictures fit: 200 - 96 = 104, then 104 - 96 = 8. The third needs 96 and finds 8.
  std::atomic<std::uint64_t> budget{200};
  EXPECT_TRUE(make_thumbnail(size, memory_reader(picture), &budget).problem.empty());
  EXPECT_TRUE(make_thumbnail(size, memory_reader(picture), &budget).problem.empty());
  EXPECT_EQ(budget.load(), 8u);
  int reads = 0;
  const Thumbnail spent = make_thumbnail(
      size,
      [&](std::int64_t offset, std::span<std::uint8_t> into) {
        ++reads;
        return memory_reader(picture)(offset, into);
      },
      &budget);
  EXPECT_TRUE(spent.problem.starts_with("not drawn: the report's reading budget")) << spent.problem;
  EXPECT_TRUE(spent.image.rgb.empty());
  EXPECT_EQ(reads, 1);  // the header only
  // A refused picture takes nothing, so the remainder stays available to a smaller one.
  EXPECT_EQ(budget.load(), 8u);
}

TEST(LowBitStrip, ShowsColoursLowBitsAndWhichPixelsCarryWhat) {
  // 80 pixels; pixel p has blue bit 0 = p & 1, green bit 0 = 0, red bits = p % 4.
  std::vector<std::uint8_t> row;
  // The bytes go in as blue, green, red, the order of a stored row. The high bits are fixed, so
  // the low bits are what varies from pixel to pixel.
  for (std::uint8_t p = 0; p < 80; ++p) {
    row.push_back(static_cast<std::uint8_t>(0x40 | (p & 1)));
    row.push_back(0x80);
    row.push_back(static_cast<std::uint8_t>(0xC0 | (p % 4)));
  }
  // Each pixel carries four bits: one in blue, one in green, two in red. The 32-bit length
  // therefore fills pixels 0 to 7, and 3 bytes of data, 24 bits, fill the next six.
  const RgbImage strip = low_bit_strip(row, 80, 3);  // 3 bytes: pixels 8..13
  ASSERT_EQ(strip.width, STRIP_PIXELS * STRIP_SCALE);
  ASSERT_EQ(strip.height, 2 * STRIP_SCALE + 4);
  const std::uint32_t bar = strip.height - 1;
  const std::uint32_t low_bits = STRIP_SCALE + 1;
  // Each source pixel is drawn `STRIP_SCALE` wide, so this samples the left edge of pixel `p`.
  const auto at = [&](std::uint32_t p, std::uint32_t y) {
    return pixel(strip, p * STRIP_SCALE, y);
  };
  EXPECT_EQ(at(3, 0), (Rgb{0xC3, 0x80, 0x41}));
  // Low bits are stretched to the full range: pixel 3 has red bits 3, shown as 255, and blue bit
  // 1, also 255. Pixel 6 has red bits 2, shown as 2 * 85 = 170, and blue bit 0.
  EXPECT_EQ(at(3, low_bits), (Rgb{255, 0, 255}));
  EXPECT_EQ(at(6, low_bits), (Rgb{170, 0, 0}));
  // The bar's colour changes at the borders worked out above: length up to pixel 7, data from 8 to
  // 13, and unused from 14 on.
  EXPECT_EQ(at(0, bar), (Rgb{230, 160, 0}));
  EXPECT_EQ(at(7, bar), (Rgb{230, 160, 0}));
  EXPECT_EQ(at(8, bar), (Rgb{0, 150, 90}));
  EXPECT_EQ(at(13, bar), (Rgb{0, 150, 90}));
  EXPECT_EQ(at(14, bar), (Rgb{200, 200, 200}));
  // A narrow picture shows only its own row; a short file what it holds.
  EXPECT_EQ(low_bit_strip(row, 10, 3).width, 10 * STRIP_SCALE);
  // Twenty bytes hold six whole pixels; the two bytes left over are dropped, not drawn as a
  // partial pixel.
  EXPECT_EQ(low_bit_strip(std::span(row).first(20), 80, 3).width, 6 * STRIP_SCALE);
}

}  // namespace
}  // namespace vauldry::scan
