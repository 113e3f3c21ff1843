/*
 * Passes a task to its source to be opened, builds its shown path from the shared folder chain,
 * and gives readers the system's calls, the stop check and a failure's words.
 */
#include "scan/sources/file_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "bitmap/bitmap_input.h"
#include "scan/stop_signal.h"

namespace vauldry::scan {

void with_task_file(const ScanTask& task, const FileAccess& access, const TaskFileUse& use) {
  task.source->open(task, access, use);
}

std::string task_path(const ScanTask& task) {
  if (!task.folder) {
    return task.path;
  }
  // The folders from the file's up, the usual depths on the stack, and the
  // path's bytes, so the path is made in one allocation.
  constexpr std::size_t ON_STACK = 64;
  std::array<const PathNode*, ON_STACK> nearest{};
  std::vector<const PathNode*> farther;
  std::size_t depth = 0;
  std::size_t bytes = task.name.size() + 1;
  for (const PathNode* node = task.folder.get(); node != nullptr; node = node->parent.get()) {
    if (depth < ON_STACK) {
      nearest[depth] = node;
    } else {
      farther.push_back(node);
    }
    ++depth;
    bytes += node->name.size() + 1;
  }
  // Level 0 is the file's own folder; level 64 is `farther[0]`.
  const auto folder = [&](std::size_t level) {
    return level < ON_STACK ? nearest[level] : farther[level - ON_STACK];
  };
  std::string path;
  path.reserve(bytes);
  // `depth` is at least 1 here, as `task.folder` is set. For folders "/a", "b", "c", level 2
  // ("/a") goes in first, then 1 and 0.
  path.append(folder(depth - 1)->name);
  for (std::size_t level = depth - 1; level-- > 0;) {
    append_child(path, folder(level)->name);
  }
  append_child(path, task.name);
  return path;
}

FileAccess system_file_access() {
  return {.open = system_open,
          .pread = system_pread,
          .read = system_read,
          .open_directory = system_open_directory,
          .stop = stop_signal,
          .write = system_write};
}

bool stopping(const FileAccess& access) {
  // An empty `stop` is tested first, since calling an empty std::function throws.
  return access.stop && access.stop() != 0;
}

std::string read_failure_text(const TaskFile& file, int error) {
  std::string words = file.read_error_text ? file.read_error_text(error) : std::string{};
  return words.empty() ? error_text(error) : words;
}

}  // namespace vauldry::scan
