// Makes the scanner benchmark's tree: COUNT small files in folders of 100 under
// DIR, most of them 24-bit BMPs of random pixels and random sizes, a tenth
// carrying a hidden message in their top row, some renamed, some not BMPs.
//
//   make_tree DIR COUNT
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bmp_bytes.h"

namespace {

std::string picture(std::mt19937_64& random, bool carrier) {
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
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_le32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
  put_le32(bytes, 10, 54);
  put_le32(bytes, 14, 40);
  put_le32(bytes, 18, width);
  put_le32(bytes, 22, height);
  bytes[26] = 1;
  bytes[28] = 24;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_tree DIR COUNT\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const long count = std::stol(argv[2]);
  std::mt19937_64 random(20261213);
  for (long i = 0; i < count; ++i) {
    const std::filesystem::path folder =
        root / ("d" + std::to_string(i / 1000)) / ("f" + std::to_string(i / 100 % 10));
    std::filesystem::create_directories(folder);
    const long kind = i % 20;
    std::string name = "p" + std::to_string(i);
    std::string bytes;
    if (kind < 2) {
      bytes = picture(random, true);  // a tenth carry a message
      name += kind == 0 ? ".bmp" : ".dat";
    } else if (kind < 4) {
      bytes = std::string(8192 + random() % 30000, 'x');  // not BMPs
      name += ".txt";
    } else {
      bytes = picture(random, false);
      name += kind < 6 ? ".dat" : ".bmp";  // renamed ones among them
    }
    std::ofstream(folder / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
