/*
 * Builds BMP files in memory for tests: a 54-byte little-endian header, filler up to the pixel
 * offset if that lies further on, then rows whose bytes come from a callback. The header and the
 * row loop take the stride from the same function, so the declared image size matches the bytes
 * appended. Layout values are written without checks, which lets a test make false headers.
 */
#include "bmp_builder.h"

#include <cstdlib>

namespace vauldry::test {

// Overwrites in place and never grows the string, so at + 1 must already lie inside it.
void put_le16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  put_le16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  put_le16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

std::uint8_t patterned_byte(std::uint32_t stored_row, std::uint32_t index_in_row) {
  return static_cast<std::uint8_t>((stored_row * 37u + index_in_row * 11u + 5u) & 0xFF);
}

std::uint32_t stored_row_size(std::int32_t width) {
  const auto pixels = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(width)));
  // Three bytes a pixel, rounded up to a multiple of four: width 5 gives 15 + 3 = 18, masked to
  // 16.
  return (3 * pixels + 3) & ~3u;
}

std::string make_header(const BmpLayout& layout) {
  std::string header(54, '\0');
  header[0] = layout.signature.size() > 0 ? layout.signature[0] : '\0';
  header[1] = layout.signature.size() > 1 ? layout.signature[1] : '\0';
  const auto rows = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(layout.height)));
  const std::uint32_t image_size = stored_row_size(layout.width) * rows;
  put_le32(header, 2, layout.pixel_data_offset + image_size);  // file size
  put_le32(header, 10, layout.pixel_data_offset);
  put_le32(header, 14, 40);  // info header size
  put_le32(header, 18, static_cast<std::uint32_t>(layout.width));
  // A negative height keeps its sign here as two's complement, while rows is its absolute value.
  put_le32(header, 22, static_cast<std::uint32_t>(layout.height));
  put_le16(header, 26, 1);  // planes
  put_le16(header, 28, layout.bits_per_pixel);
  put_le32(header, 34, image_size);
  put_le32(header, 38, 2835);  // 72 dpi
  put_le32(header, 42, 2835);
  return header;
}

std::string make_bmp(const BmpLayout& layout, const PixelFill& fill) {
  std::string file = make_header(layout);
  // An offset inside the header is a false claim: the rows still follow it.
  if (layout.pixel_data_offset > file.size()) {
    file.resize(layout.pixel_data_offset, '\x5A');
  }
  const auto rows = static_cast<std::uint32_t>(std::abs(static_cast<std::int64_t>(layout.height)));
  const std::uint32_t stride = stored_row_size(layout.width);
  file.reserve(file.size() + std::size_t{stride} * rows);
  for (std::uint32_t row = 0; row < rows; ++row) {
    // The index runs over the whole stride, so fill also supplies the padding bytes.
    for (std::uint32_t index = 0; index < stride; ++index) {
      file.push_back(static_cast<char>(fill(row, index)));
    }
  }
  return file;
}

std::string make_flat_bmp(const BmpLayout& layout, std::uint8_t value) {
  return make_bmp(layout, [value](std::uint32_t, std::uint32_t) { return value; });
}

}  // namespace vauldry::test
