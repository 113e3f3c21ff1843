#include "scan/evidence/thumbnail.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "scan/records/scan_record.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t HEADER_BYTES = 54;         // file header and BITMAPINFOHEADER
constexpr std::size_t CHUNK_BYTES = 256 * 1024;  // pixel data read at once

std::uint32_t le32(const std::array<std::uint8_t, HEADER_BYTES>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The picture as a viewer reads it: 32-bit signed width and height.
struct PictureLayout {
  std::uint64_t width = 0;
  std::uint64_t height = 0;  // magnitude
  bool top_down = false;
  std::uint64_t pixel_data_offset = 0;
  std::uint64_t stride = 0;  // stored bytes of a row: 3 x width rounded up to 4
};

// The box filter: sums of the source pixels that fall in each thumbnail
// pixel of the output row being filled; one output row at a time.
struct Downscale {
  PictureLayout picture;
  RgbImage image;
  std::vector<std::uint64_t> column_start;  // first source column of each output column, and width
  std::vector<std::uint64_t> sums;          // red, green, blue per output column
  std::uint64_t rows_in_sums = 0;
  std::uint64_t row = 0;  // stored row being read
  std::uint64_t x = 0;    // source pixel of that row
  std::uint32_t column = 0;
  std::uint64_t padding_left = 0;  // padding bytes of the row still to pass
  std::array<std::uint8_t, 3> partial{};
  std::size_t partial_bytes = 0;  // a pixel split between two chunks
};

std::uint32_t output_row(const Downscale& d, std::uint64_t stored_row) {
  const std::uint64_t y = d.picture.top_down ? stored_row : d.picture.height - 1 - stored_row;
  return static_cast<std::uint32_t>(y * d.image.height / d.picture.height);
}

Downscale start_downscale(const PictureLayout& picture) {
  Downscale d;
  d.picture = picture;
  const ImageSize size = thumbnail_size(picture.width, picture.height);
  d.image = {size.width, size.height,
             std::vector<std::uint8_t>(std::size_t{3} * size.width * size.height)};
  for (std::uint64_t c = 0; c <= size.width; ++c) {
    d.column_start.push_back((c * picture.width + size.width - 1) / size.width);
  }
  d.sums.assign(std::size_t{3} * size.width, 0);
  return d;
}

void flush_row(Downscale& d, std::uint32_t oy) {
  for (std::uint32_t c = 0; c < d.image.width; ++c) {
    const std::uint64_t count = (d.column_start[c + 1] - d.column_start[c]) * d.rows_in_sums;
    for (std::size_t channel = 0; channel < 3; ++channel) {
      std::uint64_t& sum = d.sums[std::size_t{3} * c + channel];
      d.image.rgb[(std::size_t{oy} * d.image.width + c) * 3 + channel] =
          static_cast<std::uint8_t>((sum + count / 2) / count);
      sum = 0;
    }
  }
  d.rows_in_sums = 0;
}

void end_row(Downscale& d) {
  ++d.rows_in_sums;
  const std::uint32_t oy = output_row(d, d.row);
  ++d.row;
  if (d.row == d.picture.height || output_row(d, d.row) != oy) {
    flush_row(d, oy);
  }
  d.x = 0;
  d.column = 0;
}

// Passes the end of a source row: its padding next, or the next row.
void end_pixels(Downscale& d) {
  d.padding_left = d.picture.stride - 3 * d.picture.width;
  if (d.padding_left == 0) {
    end_row(d);
  }
}

// `count` whole stored pixels (blue, green, red) of the current row, at
// most up to its end: summed a column's run at a time.
void add_pixels(Downscale& d, const std::uint8_t* bgr, std::uint64_t count) {
  while (count > 0) {
    if (d.x == d.column_start[d.column + 1]) {
      ++d.column;
    }
    const std::uint64_t run = std::min(count, d.column_start[d.column + 1] - d.x);
    std::uint64_t blue = 0;
    std::uint64_t green = 0;
    std::uint64_t red = 0;
    for (std::uint64_t i = 0; i < run; ++i, bgr += 3) {
      blue += bgr[0];
      green += bgr[1];
      red += bgr[2];
    }
    std::uint64_t* sum = &d.sums[std::size_t{3} * d.column];
    sum[0] += red;
    sum[1] += green;
    sum[2] += blue;
    d.x += run;
    count -= run;
  }
  if (d.x == d.picture.width) {
    end_pixels(d);
  }
}

// Takes the next bytes of the pixel data, whatever their split into chunks.
void feed(Downscale& d, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty() && d.row < d.picture.height) {
    if (d.padding_left > 0) {
      const std::size_t skip =
          static_cast<std::size_t>(std::min<std::uint64_t>(d.padding_left, bytes.size()));
      d.padding_left -= skip;
      bytes = bytes.subspan(skip);
      if (d.padding_left == 0) {
        end_row(d);
      }
    } else if (d.partial_bytes > 0 || bytes.size() < 3) {
      d.partial[d.partial_bytes++] = bytes.front();
      bytes = bytes.subspan(1);
      if (d.partial_bytes == 3) {
        d.partial_bytes = 0;
        add_pixels(d, d.partial.data(), 1);
      }
    } else {
      // The common case: whole pixels of one row, straight from the chunk.
      const std::uint64_t pixels = std::min<std::uint64_t>(bytes.size() / 3, d.picture.width - d.x);
      add_pixels(d, bytes.data(), pixels);
      bytes = bytes.subspan(static_cast<std::size_t>(3 * pixels));
    }
  }
}

// The header's layout, or why it is not a picture this can show.
std::string read_layout(std::int64_t size, const PositionedRead& read_at, PictureLayout& picture) {
  std::array<std::uint8_t, HEADER_BYTES> header{};
  const std::int64_t got = read_at(0, header);
  if (got < 0) {
    return "read error: " + error_text(errno);
  }
  const auto width = static_cast<std::int32_t>(le32(header, 18));
  const auto height = static_cast<std::int32_t>(le32(header, 22));
  const bool plain_24_bit = got == static_cast<std::int64_t>(HEADER_BYTES) && header[0] == 'B' &&
                            header[1] == 'M' && le32(header, 14) >= 40 && header[28] == 24 &&
                            header[29] == 0 && le32(header, 30) == 0;
  if (!plain_24_bit || width <= 0 || height == 0 ||
      height == std::numeric_limits<std::int32_t>::min()) {
    return "not an uncompressed 24-bit BMP that a viewer could show";
  }
  picture.width = static_cast<std::uint64_t>(width);
  picture.top_down = height < 0;
  picture.height = static_cast<std::uint64_t>(height < 0 ? -std::int64_t{height} : height);
  picture.pixel_data_offset = le32(header, 10);
  picture.stride = (3 * picture.width + 3) / 4 * 4;
  // At most 2^31 rows of at most 2^33 bytes: no overflow in 64 bits.
  const std::uint64_t end = picture.pixel_data_offset + picture.stride * picture.height;
  if (picture.pixel_data_offset < HEADER_BYTES) {
    return "the pixel data offset points into the header";
  }
  if (end > static_cast<std::uint64_t>(size)) {
    return "the pixel data is shorter than the header says";
  }
  if (end - picture.pixel_data_offset > MAX_DRAWN_PIXEL_BYTES) {
    return "too large to draw";
  }
  return {};
}

void put_pixel(RgbImage& image, std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 3> rgb) {
  std::copy(
      rgb.begin(), rgb.end(),
      image.rgb.begin() + static_cast<std::ptrdiff_t>((std::size_t{y} * image.width + x) * 3));
}

}  // namespace

ImageSize thumbnail_size(std::uint64_t width, std::uint64_t height) {
  const std::uint64_t longer = std::max(width, height);
  if (longer <= THUMBNAIL_SIDE) {
    return {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
  }
  const auto scaled = [longer](std::uint64_t side) {
    const std::uint64_t rounded = (side * THUMBNAIL_SIDE + longer / 2) / longer;
    return static_cast<std::uint32_t>(std::max<std::uint64_t>(1, rounded));
  };
  return {scaled(width), scaled(height)};
}

Thumbnail make_thumbnail(std::int64_t size, const PositionedRead& read_at,
                         std::atomic<std::uint64_t>* budget) {
  PictureLayout picture;
  std::string problem = read_layout(size, read_at, picture);
  if (!problem.empty()) {
    return {.problem = problem};
  }
  const std::uint64_t cost = picture.stride * picture.height;
  if (budget != nullptr) {
    std::uint64_t left = budget->load();
    do {
      if (left < cost) {
        return {.problem = "not drawn: the report's reading budget for pictures (" +
                           std::to_string(REPORT_DRAW_BUDGET >> 20) + " MiB) is spent"};
      }
    } while (!budget->compare_exchange_weak(left, left - cost));
  }
  Downscale d = start_downscale(picture);
  std::vector<std::uint8_t> chunk(CHUNK_BYTES);
  auto offset = static_cast<std::int64_t>(picture.pixel_data_offset);
  while (d.row < picture.height) {
    const std::int64_t got = read_at(offset, chunk);
    if (got < 0) {
      return {.problem = "read error: " + error_text(errno)};
    }
    if (got == 0) {
      return {.problem = "the pixel data is shorter than the header says"};  // it shrank
    }
    feed(d, std::span(chunk).first(static_cast<std::size_t>(got)));
    offset += got;
  }
  return {.image = std::move(d.image)};
}

RgbImage low_bit_strip(std::span<const std::uint8_t> top_row, std::uint16_t width,
                       EmbeddedLength length) {
  constexpr std::uint32_t BAND = STRIP_SCALE;  // colours, then low bits
  constexpr std::uint32_t BAR = 4;
  constexpr std::array<std::uint8_t, 3> SEPARATOR = {64, 64, 64};
  constexpr std::array<std::uint8_t, 3> LENGTH_MARK = {230, 160, 0};
  constexpr std::array<std::uint8_t, 3> DATA_MARK = {0, 150, 90};
  constexpr std::array<std::uint8_t, 3> OTHER_MARK = {200, 200, 200};
  const auto pixels =
      static_cast<std::uint32_t>(std::min<std::size_t>({STRIP_PIXELS, width, top_row.size() / 3}));
  RgbImage image{pixels * STRIP_SCALE, 2 * BAND + BAR, {}};
  image.rgb.resize(std::size_t{3} * image.width * image.height);
  // Pixels 8 onwards carry the hidden bytes, two for each of `length` bytes.
  const std::uint64_t data_end = 8 + 2 * std::uint64_t{length};
  for (std::uint32_t p = 0; p < pixels; ++p) {
    const std::uint8_t blue = top_row[3 * p];
    const std::uint8_t green = top_row[3 * p + 1];
    const std::uint8_t red = top_row[3 * p + 2];
    const std::array<std::uint8_t, 3> colour = {red, green, blue};
    const std::array<std::uint8_t, 3> low_bits = {static_cast<std::uint8_t>((red & 3) * 85),
                                                  static_cast<std::uint8_t>((green & 1) * 255),
                                                  static_cast<std::uint8_t>((blue & 1) * 255)};
    const std::array<std::uint8_t, 3> mark = p < 8          ? LENGTH_MARK
                                             : p < data_end ? DATA_MARK
                                                            : OTHER_MARK;
    for (std::uint32_t dx = 0; dx < STRIP_SCALE; ++dx) {
      const std::uint32_t x = p * STRIP_SCALE + dx;
      const bool edge = dx == STRIP_SCALE - 1;
      for (std::uint32_t y = 0; y < image.height; ++y) {
        const bool bar = y >= 2 * BAND;
        put_pixel(image, x, y, bar ? mark : edge ? SEPARATOR : y < BAND ? colour : low_bits);
      }
    }
  }
  return image;
}

}  // namespace vauldry::scan
