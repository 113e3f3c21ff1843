// Writes the bad-input regression set, one small file per defect class.
// The files are kept in tests/regressions/; crash files found by the fuzzer
// join them there under a name saying what they break.
//   make_regressions DIRECTORY
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "bmp_builder.h"
#include "scratch_dir.h"

namespace {

using vauldry::test::BmpLayout;
using vauldry::test::make_bmp;
using vauldry::test::make_header;
using vauldry::test::put_le32;

// A header whose fields claim more than the few bytes after it hold.
std::string claiming(std::int32_t width, std::int32_t height, std::size_t bytes_after = 256) {
  // Starts from a valid 4 x 4 header and overwrites only the width (offset 18) and the height
  // (offset 22), so the other fields still describe the small picture. By default the file is 54 +
  // 256 = 310 bytes, whatever size it claims.
  std::string file = make_header({});
  put_le32(file, 18, static_cast<std::uint32_t>(width));
  put_le32(file, 22, static_cast<std::uint32_t>(height));
  file.resize(file.size() + bytes_after, '\x55');
  return file;
}

std::string with_offset(std::uint32_t offset) {
  // The picture is built with its rows at byte 54 and only the field at offset 10 is changed
  // afterwards, so the file's size and contents do not follow the claimed offset. It holds 54 + 5
  // * 60 = 354 bytes, which puts 5000 past the end.
  std::string file = make_bmp({.width = 20, .height = 5});
  put_le32(file, 10, offset);
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_regressions DIRECTORY\n";
    return 1;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);
  const auto write = [&directory](const std::string& name, const std::string& bytes) {
    vauldry::test::write_file((directory / name).string(), bytes);
  };
  const std::string header = make_header({.width = 100, .height = 50});

  write("empty.bmp", "");
  write("one-byte.bmp", "B");
  write("header-cut-at-31-bytes.bmp", header.substr(0, 31));
  write("header-only.bmp", header);
  write("width-0.bmp", make_bmp({.width = 0, .height = 20}));
  write("height-0.bmp", claiming(20, 0));
  write("width-65535.bmp", claiming(65535, 2));
  write("height-65535.bmp", claiming(4, 65535));
  // The low 16 bits of 65536 are 0, and those of 70000 are 4464, so a reader that keeps only 16
  // bits sees another, smaller picture.
  write("width-65536-is-0.bmp", claiming(65536, 3));
  write("width-70000.bmp", claiming(70000, 3));
  write("height-70000.bmp", claiming(3, 70000));
  write("height-negative-top-down.bmp", make_bmp({.width = 30, .height = -10}));
  // INT32_MIN has no positive counterpart in 32 bits, so negating it to get a row count overflows.
  write("height-int32-min.bmp", claiming(10, INT32_MIN));
  write("height-minus-1.bmp", claiming(10, -1));
  write("offset-0.bmp", with_offset(0));
  write("offset-31.bmp", with_offset(31));
  write("offset-33.bmp", with_offset(33));
  write("offset-past-end.bmp", with_offset(5000));
  write("offset-ffffffff.bmp", with_offset(0xFFFFFFFF));
  // A row takes 65535 * 3 = 196605 bytes, padded to 196608; skipping 65534 of them to reach the
  // top row is about 12.9 billion bytes, more than 32 bits hold.
  write("row-skip-above-4-gib.bmp", claiming(65535, 65535, 1000));
  const std::string full = make_bmp({.width = 100, .height = 50});
  // Rows of 100 pixels are 300 bytes without padding. The cut keeps 49 whole rows and half of the
  // last, which is the top row as the height is positive.
  write("pixel-data-cut-mid-row.bmp", full.substr(0, 54 + 49 * 300 + 150));
  write("both-warnings.bmp",
        make_bmp({.width = 9, .height = 9, .bits_per_pixel = 1, .signature = "XY"}));
  std::string noise;
  // A xorshift generator with a fixed seed, so each run writes the same 3000 bytes. The seed must
  // not be 0, as the state would then stay 0.
  std::uint32_t state = 2463534242u;
  for (int i = 0; i < 3000; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    noise.push_back(static_cast<char>(state & 0xFF));
  }
  write("random-bytes.bmp", noise);
  write("text-file.txt", "Case notes\n==========\nNothing to see here; this is not a picture.\n");
  std::cout << "wrote the regression set to " << directory.string() << "\n";
  return 0;
}
