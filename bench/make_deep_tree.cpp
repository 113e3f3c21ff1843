// Makes a tree DEPTH folders deep under ROOT (names of 50 bytes, so its
// paths pass PATH_MAX after 80 levels), a small file in each folder and a
// BMP carrier at the bottom, for the scanner's benchmark. Each folder is
// made relative to the one above: no path of them can be given whole.
//
//   make_deep_tree ROOT DEPTH
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bmp_bytes.h"

namespace {

// A 64 x 2 top-down BMP whose top row carries "deep" by the hiding layout.
std::string carrier() {
  const std::uint32_t width = 64;
  const std::uint32_t stride = 3 * width;
  std::string bytes(54 + 2 * stride, '\x80');
  bytes[0] = 'B';
  bytes[1] = 'M';
  put_le32(bytes, 2, static_cast<std::uint32_t>(bytes.size()));
  put_le32(bytes, 6, 0);
  put_le32(bytes, 10, 54);
  put_le32(bytes, 14, 40);
  put_le32(bytes, 18, width);
  put_le32(bytes, 22, static_cast<std::uint32_t>(-2));
  put_le32(bytes, 26, 1 | (24u << 16));
  for (std::size_t at = 30; at < 54; ++at) {
    bytes[at] = 0;
  }
  const std::string message = "deep";
  std::string payload(4, '\0');
  put_le32(payload, 0, static_cast<std::uint32_t>(message.size()));
  payload += message;
  for (std::size_t j = 0; j < payload.size(); ++j) {
    hide_in_pair(&bytes[54 + 6 * j], static_cast<unsigned char>(payload[j]));
  }
  return bytes;
}

bool write_in(int folder, const char* name, const std::string& bytes) {
  const int fd = openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool written =
      fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  if (fd >= 0) {
    close(fd);
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_deep_tree ROOT DEPTH\n");
    return 2;
  }
  mkdir(argv[1], 0755);
  int folder = open(argv[1], O_RDONLY | O_DIRECTORY);
  const long depth = std::strtol(argv[2], nullptr, 10);
  for (long level = 0; level < depth && folder >= 0; ++level) {
    std::string name = std::to_string(level);
    name.resize(50, 'd');
    const int next = mkdirat(folder, name.c_str(), 0755) == 0
                         ? openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY)
                         : -1;
    close(folder);
    folder = next;
    if (folder >= 0 && !write_in(folder, "notes.txt", "a file at every level\n")) {
      folder = -1;
    }
  }
  if (folder < 0 || !write_in(folder, "carrier.bmp", carrier())) {
    std::perror("make_deep_tree");
    return 1;
  }
  close(folder);
  return 0;
}
