// What the benchmark helpers write into BMP bytes: little-endian fields, and
// a byte hidden in a pair of pixels by the layout the scanner reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// Hides `byte` in the pair of pixels at `pair` (6 stored bytes): the high
// nibble in the first pixel, the low one in the second; in each, blue bit 0,
// green bit 0, red bits 0-1.
inline void hide_in_pair(char* pair, unsigned byte) {
  for (int half = 0; half < 2; ++half) {
    const unsigned nibble = half == 0 ? (byte >> 4) & 0xF : byte & 0xF;
    char* pixel = pair + 3 * half;
    pixel[0] = static_cast<char>((pixel[0] & ~1) | (nibble & 1));
    pixel[1] = static_cast<char>((pixel[1] & ~1) | ((nibble >> 1) & 1));
    pixel[2] = static_cast<char>((pixel[2] & ~3) | ((nibble >> 2) & 3));
  }
}
