// A fresh directory for one test's files, removed with everything in it, and
// whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vauldry::test {

struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Writes `bytes` to a file of that name in the directory and gives its path.
  std::string write(std::string_view name, std::string_view bytes) const;
  std::string path_of(std::string_view name) const;

  std::filesystem::path path;
};

std::string read_file(const std::string& path);

// Writes `bytes` to `path`, replacing what was there; false if that failed.
bool write_file(const std::string& path, std::string_view bytes);

}  // namespace vauldry::test
