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
      bytes = random_picture(random, true);  // a tenth carry a message
      name += kind == 0 ? ".bmp" : ".dat";
    } else if (kind < 4) {
      bytes = std::string(8192 + random() % 30000, 'x');  // not BMPs
      name += ".txt";
    } else {
      bytes = random_picture(random, false);
      name += kind < 6 ? ".dat" : ".bmp";  // renamed ones among them
    }
    std::ofstream(folder / name, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
