/*
 * Builds the tree through folder descriptors: each mkdirat and openat names one component relative
 * to the folder just opened, so the length of the whole path does not matter. That path is only
 * put together as text for the caller, and a failed step aborts the process.
 */
#include "deep_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vauldry::test {
namespace {

void write_in(int folder, std::string_view name, std::string_view bytes) {
  const int fd = openat(folder, std::string(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    std::abort();
  }
  close(fd);
}

}  // namespace

std::string deep_folder_name(int level, std::size_t name_bytes) {
  // Adding 10000 and dropping the leading 1 keeps the zeros: level 7 gives "10007", then "0007",
  // then 'd's. A name_bytes below 4 would cut the digits.
  std::string name = std::to_string(10000 + level).substr(1);
  name.resize(name_bytes, 'd');
  return name;
}

DeepTree make_deep_tree(const std::string& root, int depth, std::size_t name_bytes,
                        std::string_view bottom_name, std::string_view bottom_bytes,
                        std::string_view every_level_name, std::string_view every_level_bytes) {
  DeepTree tree{root};
  int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; level < depth && folder >= 0; ++level) {
    const std::string name = deep_folder_name(level, name_bytes);
    if (mkdirat(folder, name.c_str(), 0755) != 0) {
      std::abort();
    }
    const int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
    // The child is already open, so its parent can go; depth is then not bound by the descriptor
    // limit.
    close(folder);
    folder = next;
    tree.bottom += '/' + name;
    if (!every_level_name.empty()) {
      write_in(folder, every_level_name, every_level_bytes);
    }
  }
  if (folder < 0) {
    std::abort();
  }
  write_in(folder, bottom_name, bottom_bytes);
  close(folder);
  return tree;
}

}  // namespace vauldry::test
