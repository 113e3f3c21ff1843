// Hidden-data analysis: the pixel-pair bit layout of the Vauldry hiding tool
// over the pixel window, the length field, the capacity and the bit dump.
//
// Layout: embedded byte p sits in pixel pair p, window bytes 6p..6p+5, laid
// over the window as a flat run whatever the picture's width. The pair's
// second pixel carries the low nibble, its first pixel the high nibble; each
// nibble is blue bit 0, green bit 0, red bit 0, red bit 1, least significant
// first. The first four embedded bytes are the length, little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>

#include "bitmap/bitmap_input.h"

namespace vauldry {

using EmbeddedLength = std::uint32_t;
// Embedded bytes a picture could hold besides the 8 of the length field.
using EmbeddingCapacity = std::uint32_t;

// Embedded bits whose pair lies wholly inside the window (170 pairs).
inline constexpr std::uint32_t EMBEDDED_BIT_LIMIT = 1360;
inline constexpr std::uint32_t LENGTH_FIELD_BITS = 32;

// Embedded bit k (k < EMBEDDED_BIT_LIMIT): bit k % 8 of embedded byte k / 8.
unsigned embedded_bit(const PixelWindow& window, std::uint32_t k);

// Embedded byte p (p < EMBEDDED_BIT_LIMIT / 8): its eight bits, least
// significant first, from pixel pair p.
std::uint8_t embedded_byte(const PixelWindow& window, std::uint32_t p);

// Bytes of one pixel pair: two pixels of three bytes, blue, green, red.
inline constexpr std::size_t PAIR_BYTES = 6;

// The embedded byte one pixel pair carries, wherever the pair comes from. Pure.
std::uint8_t pair_byte(std::span<const std::uint8_t, PAIR_BYTES> pair);

// The 32-bit length carried by embedded bytes 0..3 (window bytes 0..23).
EmbeddedLength decode_embedded_length(const PixelWindow& window);

// Window bytes that carry the length field: its four pixel pairs.
inline constexpr std::size_t LENGTH_FIELD_WINDOW_BYTES = 24;

// One embedded byte for every two pixels, less the 8 the report names apart:
// (width x height / 2) - 8, and 0 for pictures of fewer than 16 pixels. Pure.
EmbeddingCapacity compute_capacity(const BitmapGeometry& geometry);

// Whether a decoded length fits the capacity: the report's verdict. Pure.
bool length_fits(EmbeddingCapacity capacity, EmbeddedLength length);

// Writes the capacity line and one verdict line: the length when it fits the
// capacity, else that the file holds no Vauldry data.
void report_capacity_and_verdict(std::ostream& report, const BitmapGeometry& geometry,
                                 EmbeddedLength length);

// Writes the 32 length bits, the block title, the first two 128-bit blocks of
// embedded data and the column ruler: embedded bits 0..287 (window 0..215).
void report_bit_dump(std::ostream& report, const PixelWindow& window);

}  // namespace vauldry
