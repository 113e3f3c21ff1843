// Plants small pictures in an image file for the carving benchmark: COUNT
// 24-bit BMPs of random pixels and sizes (a tenth carrying a message) at
// sector boundaries spread over the file, which must exist already (noise,
// or a sparse file).
//
//   plant_pictures IMAGE COUNT
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bmp_bytes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plant_pictures IMAGE COUNT\n");
    return 2;
  }
  const std::uintmax_t size = std::filesystem::file_size(argv[1]);
  const std::uint64_t count = std::stoull(argv[2]);
  std::fstream image(argv[1], std::ios::binary | std::ios::in | std::ios::out);
  std::mt19937_64 random(20261214);
  const std::uint64_t slot = size / count / 512 * 512;  // each picture in a slot of its own
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string picture = random_picture(random, i % 10 == 0);
    const std::uint64_t room = slot > picture.size() ? (slot - picture.size()) / 512 : 0;
    const std::uint64_t at = i * slot + (room > 0 ? random() % room : 0) * 512;
    image.seekp(static_cast<std::streamoff>(at));
    image.write(picture.data(), static_cast<std::streamsize>(picture.size()));
  }
  return image ? 0 : 1;
}
