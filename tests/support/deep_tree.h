// Trees deeper than a path can name (POSIX): made one folder at a time,
// relative to the one above, as no path of them may be given whole.
#pragma once

#include <string>
#include <string_view>

namespace vauldry::test {

struct DeepTree {
  std::string bottom;  // the deepest folder's whole path (longer than PATH_MAX, maybe)
};

// Makes `depth` nested folders under `root` (which must exist), the one at
// level i named `folder_name(i)`-like: the 4-digit level, then 'd's, to
// `name_bytes` bytes in all. Each folder gets a file `every_level_name` with
// `every_level_bytes` when that name is not empty; the deepest one gets
// `bottom_name` with `bottom_bytes`.
DeepTree make_deep_tree(const std::string& root, int depth, std::size_t name_bytes,
                        std::string_view bottom_name, std::string_view bottom_bytes,
                        std::string_view every_level_name = {},
                        std::string_view every_level_bytes = {});

// The name of the folder at `level`.
std::string deep_folder_name(int level, std::size_t name_bytes);

}  // namespace vauldry::test
