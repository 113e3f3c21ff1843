// Writes the fuzzer's seed corpus: small pictures of many sizes, offsets,
// depths and row orders, some with a hidden message, some cut short.
//   make_seed_corpus DIRECTORY
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/scratch_dir.h"

// The loops cross 7 widths, 4 heights, 4 offsets and 2 depths: 224 layouts, each written whole and
// cut, so 448 files.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seed_corpus DIRECTORY\n";
    return 1;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int count = 0;
  for (const std::int32_t width : {0, 1, 3, 8, 13, 40, 75}) {
    // A negative height marks a BMP stored top row first, so 4 and -4 give the same size in both
    // row orders.
    for (const std::int32_t height : {0, 1, 4, -4}) {
      // The headers end at byte 54; 0 and 33 point back inside them, and 70 leaves a gap of 16
      // bytes before the pixels.
      for (const std::uint32_t offset : {54u, 0u, 33u, 70u}) {
        for (const std::uint16_t depth : {std::uint16_t{24}, std::uint16_t{8}}) {
          const vauldry::test::BmpLayout layout{.width = width,
                                                .height = height,
                                                .bits_per_pixel = depth,
                                                .pixel_data_offset = offset};
          std::string picture = vauldry::test::make_bmp(layout);
          vauldry::test::hide_message(picture, layout, "seed");
          // All four values go into the name, as in "40x-4-at54-24bit", so no layout overwrites
          // another's file.
          const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-at" +
                                   std::to_string(offset) + "-" + std::to_string(depth) + "bit";
          vauldry::test::write_file((dir / (name + ".bmp")).string(), picture);
          // Cut after the message is hidden, so both files agree byte for byte up to the halfway
          // point.
          vauldry::test::write_file((dir / (name + "-cut.bmp")).string(),
                                    picture.substr(0, picture.size() / 2));
          count += 2;
        }
      }
    }
  }
  std::cout << "wrote " << count << " seed files to " << dir.string() << "\n";
  return 0;
}
