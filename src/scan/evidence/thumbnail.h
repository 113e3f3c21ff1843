// The report's pictures: a thumbnail of a whole 24-bit BMP, made in one
// forward pass over its stored rows with memory that does not grow with the
// picture, and a magnified strip of the top row's first pixels that shows
// their low bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/hidden_data.h"
#include "scan/sources/positioned_read.h"

namespace vauldry::scan {

// Three bytes (red, green, blue) per pixel, the top row first.
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Pixel data beyond this many bytes is not read for a thumbnail: reading it
// would take minutes (a sparse file can claim 100 GB); the report shows
// "too large to draw" instead.
inline constexpr std::uint64_t MAX_DRAWN_PIXEL_BYTES = std::uint64_t{4} << 30;  // 4 GiB

// The longer side of a thumbnail, at most.
inline constexpr std::uint32_t THUMBNAIL_SIDE = 160;

// The thumbnail's size for a picture of width x height: the same shape,
// never larger than the picture, the longer side at most THUMBNAIL_SIDE.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
ImageSize thumbnail_size(std::uint64_t width, std::uint64_t height);

// A thumbnail, or an empty image and why there is none (a header that is
// not a plain 24-bit BMP, pixel data shorter than the header says or larger
// than MAX_DRAWN_PIXEL_BYTES, a read error).
struct Thumbnail {
  RgbImage image{};
  std::string problem{};
};

// Reads the header and then the pixel data of a file of `size` bytes
// forward, in fixed chunks, each source pixel added into the box of the
// thumbnail pixel it falls in. The picture's own 32-bit width and height
// are used, so it shows as an image viewer shows it, bottom-up and
// top-down alike the right way up.
// With `budget`, the pixel bytes it reads are taken from it first, and a
// picture the budget no longer covers is not read ("the report's reading
// budget is spent"): the report's pictures together cost a bounded read.
Thumbnail make_thumbnail(std::int64_t size, const PositionedRead& read_at,
                         std::atomic<std::uint64_t>* budget = nullptr);

// The pixel bytes the report's thumbnails may read in all.
// One picture of the largest drawn size: a report of many such is bounded.
inline constexpr std::uint64_t REPORT_DRAW_BUDGET = MAX_DRAWN_PIXEL_BYTES;

// The top row's first pixels the strip shows: the 8 of the length and the
// 64 of the first 32 hidden bytes.
inline constexpr std::uint32_t STRIP_PIXELS = 72;
inline constexpr std::uint32_t STRIP_SCALE = 10;  // screen pixels per picture pixel

// The first min(STRIP_PIXELS, width) pixels of the top row, each
// STRIP_SCALE wide: their colours; under them their low bits made visible
// (blue and green bit 0 as 0 or 255, red bits 0 and 1 as 0, 85, 170, 255);
// under those a bar: amber for the pixels of the length, green for those
// carrying the hidden bytes, grey for the rest.
RgbImage low_bit_strip(std::span<const std::uint8_t> top_row, std::uint16_t width,
                       EmbeddedLength length);

}  // namespace vauldry::scan
