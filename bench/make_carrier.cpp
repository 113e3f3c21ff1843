// Makes the report benchmark's large carrier: a SIDE x SIDE 24-bit bottom-up
// BMP of a smooth gradient with a message hidden in its top row (one byte in
// each pixel pair, the 32-bit length first), written row by row.
//
//   make_carrier FILE SIDE
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_bytes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_carrier FILE SIDE\n");
    return 2;
  }
  const auto side = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::uint32_t stride = (3 * side + 3) & ~3u;
  const std::uint64_t image = std::uint64_t{stride} * side;
  std::string header(54, '\0');
  put_bmp_headers(header, static_cast<std::uint32_t>(54 + image), side, side);
  put_le32(header, 34, static_cast<std::uint32_t>(image));
  std::ofstream out(argv[1], std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  const std::string message = "The large carrier's hidden message, for the report benchmark.";
  std::vector<char> row(stride, 0);
  for (std::uint32_t stored = 0; stored < side; ++stored) {
    const std::uint32_t y = side - 1 - stored;  // from the top
    for (std::uint32_t x = 0; x < side; ++x) {
      row[3 * x] = static_cast<char>(255 * x / side);            // blue
      row[3 * x + 1] = static_cast<char>(255 * y / side);        // green
      row[3 * x + 2] = static_cast<char>(255 - 255 * y / side);  // red
    }
    if (y == 0) {
      const auto length = static_cast<std::uint32_t>(message.size());
      for (std::size_t i = 0; i < 4; ++i) {
        hide_in_pair(&row[6 * i], (length >> (8 * i)) & 0xFF);
      }
      for (std::size_t i = 0; i < message.size() && 4 + i < side / 2; ++i) {
        hide_in_pair(&row[6 * (4 + i)], static_cast<unsigned char>(message[i]));
      }
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  return out ? 0 : 1;
}
