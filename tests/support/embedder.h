// Hides bytes in a 24-bit BMP in the pixel-pair layout the detector reads:
// one byte in each pair of neighbouring top-row pixels from the left edge,
// the first pixel carrying the high nibble, the second the low nibble, each
// nibble in blue bit 0, green bit 0 and red bits 0 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bmp_builder.h"

namespace vauldry::test {

// Writes `payload` into the top row of `bmp` (made from `layout`), one byte per
// pixel pair, stopping at the last whole pair of the row. Gives the number of
// bytes that fitted.
std::size_t embed_bytes(std::string& bmp, const BmpLayout& layout, std::string_view payload);

// The payload of a message: its length as 32 bits little-endian, then its bytes.
std::string length_prefixed(std::string_view message);

// Hides `message` with its length in front of it.
std::size_t hide_message(std::string& bmp, const BmpLayout& layout, std::string_view message);

// A picture of `layout` (patterned pixels) with `message` hidden in it.
std::string make_carrier(const BmpLayout& layout, std::string_view message);

// File offset of the first stored byte of the picture's top row.
std::size_t top_row_offset(const BmpLayout& layout);

}  // namespace vauldry::test
