// Builds BMP files from bytes for the tests: a 54-byte header whose fields can
// be set one by one, then the stored rows (bottom row first unless the height
// is negative), each padded to a multiple of four bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vauldry::test {

struct BmpLayout {
  std::int32_t width = 4;
  std::int32_t height = 4;
  std::uint16_t bits_per_pixel = 24;
  std::uint32_t pixel_data_offset = 54;  // filler fills 54..offset; rows follow the header
  std::string signature = "BM";
};

// Gives the byte stored at `index_in_row` of stored row `stored_row`
// (padding bytes included, which a real writer leaves zero).
using PixelFill = std::function<std::uint8_t(std::uint32_t stored_row, std::uint32_t index_in_row)>;

// A pattern that differs from byte to byte and from row to row, so a window
// placed on the wrong row or column does not match by accident.
std::uint8_t patterned_byte(std::uint32_t stored_row, std::uint32_t index_in_row);

std::uint32_t stored_row_size(std::int32_t width);

// The 54 header bytes of `layout` (file size and info fields filled in as a
// writer would), filler up to the pixel data offset if that lies beyond the
// header, then the stored rows.
std::string make_bmp(const BmpLayout& layout, const PixelFill& fill = patterned_byte);

// A picture whose every stored byte, padding included, is `value`: 0x80 has
// every low bit clear, 0xFF every bit set.
std::string make_flat_bmp(const BmpLayout& layout, std::uint8_t value);

// Just the header: the first 54 bytes.
std::string make_header(const BmpLayout& layout);

void put_le16(std::string& bytes, std::size_t at, std::uint16_t value);
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value);

}  // namespace vauldry::test
