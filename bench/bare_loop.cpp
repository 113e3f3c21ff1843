// The floor for the scanner's work, and the page-cache dropper of the cold
// runs. Reads a NUL-separated file list on standard input.
//
//   bare_loop JOBS     per file: open, advise random access, read the 32-byte
//                      header and up to 1024 bytes at the top row, close;
//                      JOBS threads share the list
//   bare_loop --drop   per file: drop its pages from the page cache
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::uint32_t le(const unsigned char* at, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    value = (value << 8) | at[i];
  }
  return value;
}

void two_reads(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0) {
    return;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  unsigned char buffer[1024] = {};
  if (pread(fd, buffer, 32, 0) == 32) {
    const std::int64_t width = le(buffer + 18, 2);
    const auto height = static_cast<std::int32_t>(le(buffer + 22, 4));
    const std::int64_t rows = height > 1 ? (height & 0xFFFF) - 1 : 0;
    const std::int64_t offset =
        std::max<std::int64_t>(le(buffer + 10, 4), 32) + rows * ((3 * width + 3) & ~3);
    if (pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset)) < 0) {
      std::perror(path.c_str());
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::string list(std::istreambuf_iterator<char>(std::cin), {});
  for (std::size_t start = 0, end; (end = list.find('\0', start)) != std::string::npos;
       start = end + 1) {
    paths.push_back(list.substr(start, end - start));
  }
  if (argc == 2 && std::string(argv[1]) == "--drop") {
    for (const std::string& path : paths) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        close(fd);
      }
    }
    return 0;
  }
  const int jobs = argc == 2 ? std::stoi(argv[1]) : 1;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < jobs; ++i) {
    threads.emplace_back([&] {
      for (std::size_t at; (at = next++) < paths.size();) {
        two_reads(paths[at]);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  return 0;
}
