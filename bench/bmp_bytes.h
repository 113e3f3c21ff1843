// What the benchmark helpers write into BMP bytes: little-endian fields, a
// byte hidden in a pair of pixels by the layout the scanner reads, and small
// pictures of random pixels and sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

inline void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// Writes a 24-bit bottom-up BMP's headers (file and 40-byte info header) at
// the start of `bytes`, which holds at least 54 bytes; pixel data at 54.
inline void put_bmp_headers(std::string& bytes, std::uint32_t file_size, std::uint32_t width,
                            std::uint32_t height) {
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_le32(bytes, 2, file_size);
  put_le32(bytes, 10, 54);
  put_le32(bytes, 14, 40);
  put_le32(bytes, 18, width);
  put_le32(bytes, 22, height);
  bytes[26] = 1;
  bytes[28] = 24;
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

// A 24-bit bottom-up picture of 32..231 x 16..115 random pixels; a carrier
// holds a short message in its top row.
inline std::string random_picture(std::mt19937_64& random, bool carrier) {
  const std::uint32_t width = 32 + static_cast<std::uint32_t>(random() % 200);
  const std::uint32_t height = 16 + static_cast<std::uint32_t>(random() % 100);
  const std::uint32_t stride = (3 * width + 3) & ~3u;
  std::string bytes(54 + std::size_t{stride} * height, '\0');
  for (std::size_t at = 54; at + 8 <= bytes.size(); at += 8) {
    const std::uint64_t noise = random();
    for (int i = 0; i < 8; ++i) {
      bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(noise >> (8 * i));
    }
  }
  put_bmp_headers(bytes, static_cast<std::uint32_t>(bytes.size()), width, height);
  if (carrier) {
    std::string payload(4, '\0');
    const std::string message = "benchmark message " + std::to_string(random() % 100000);
    put_le32(payload, 0, static_cast<std::uint32_t>(message.size()));
    payload += message;
    const std::size_t top = 54 + std::size_t{stride} * (height - 1);
    for (std::size_t p = 0; p < payload.size() && p < width / 2; ++p) {
      hide_in_pair(&bytes[top + 6 * p], static_cast<unsigned char>(payload[p]));
    }
  }
  return bytes;
}
