/*
 * Creates a randomly named directory under the system's temporary path and deletes it with its
 * contents when the object goes out of scope. The file helpers work in binary mode, so bytes and
 * line ends pass through unchanged.
 */
#include "scratch_dir.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

namespace vauldry::test {

ScratchDir::ScratchDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  // create_directory fails on an existing name, so each try takes a new one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto candidate = std::filesystem::temp_directory_path() /
                           ("vauldry-test-" + std::to_string(random() % 1000000000000ull));
    std::error_code error;
    // True only if this call made the directory, so two tests running at once cannot share one.
    if (std::filesystem::create_directory(candidate, error)) {
      path = candidate;
      return;
    }
  }
  // Without a directory no test could go on, and `path` would be empty.
  std::abort();
}

ScratchDir::~ScratchDir() {
  std::error_code error;
  // The error_code form reports failure without throwing, which a destructor must not do.
  std::filesystem::remove_all(path, error);
#ifndef _WIN32
  if (error) {
    // A tree deeper than a path can name: rm walks it folder by folder.
    const std::string command = "rm -rf -- '" + path.string() + "'";
    static_cast<void>(std::system(command.c_str()));
  }
#endif
}

std::string ScratchDir::path_of(std::string_view name) const {
  return (path / name).string();
}

std::string ScratchDir::write(std::string_view name, std::string_view bytes) const {
  const std::string file = path_of(name);
  write_file(file, bytes);
  return file;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace vauldry::test
