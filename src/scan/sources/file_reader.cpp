#include "scan/sources/file_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "bitmap/bitmap_input.h"
#include "scan/sources/image_source.h"
#include "scan/stop_signal.h"

namespace vauldry::scan {
namespace {

// Reads `destination.size()` bytes at `offset` of a file of `size` bytes,
// across short reads and interruptions; gives the bytes delivered, short
// only at the end of the file, or -1 with errno set. The size saves the call
// that would only find the end.
std::int64_t read_fully_at(const FileAccess& access, int fd, std::span<std::uint8_t> destination,
                           std::int64_t offset, std::int64_t size) {
  const std::size_t wanted =
      offset >= size ? 0
                     : static_cast<std::size_t>(std::min<std::int64_t>(
                           static_cast<std::int64_t>(destination.size()), size - offset));
  std::size_t done = 0;
  while (done < wanted) {
    const std::int64_t got = access.pread(fd, destination.data() + done, wanted - done,
                                          offset + static_cast<std::int64_t>(done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return -1;
    }
    if (got == 0) {
      break;  // the file shrank since it was measured
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

// The next bytes of a FIFO or a device, waiting for its writer while no
// stop has come.
std::int64_t read_forward(const FileAccess& access, int fd, std::span<std::uint8_t> destination) {
  for (;;) {
    const std::int64_t got = access.read(fd, destination.data(), destination.size());
    if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
      return got;
    }
    if (stopping(access)) {  // a FIFO whose writer is silent, and a stop
      errno = ECANCELED;
      return -1;
    }
  }
}

int open_task(const ScanTask& task, const FileAccess& access) {
  const OpenHow how = task.named    ? OpenHow::named
                      : task.follow ? OpenHow::walked_following
                                    : OpenHow::walked;
  if (holds_descriptor(task.directory)) {
    return access.open({.directory = *task.directory, .name = task.name}, how);
  }
  const std::string path = task_path(task);  // walks by paths (Windows), or a named path
  return access.open({.name = path, .path = path}, how);
}

// What a regular file's reader needs, in one place, so the reader holds a
// single reference (no allocation for it).
struct OpenFile {
  const FileAccess& access;
  int fd;
  std::int64_t size;
  bool sequential = false;
};

void with_file_on_disk(const ScanTask& task, const FileAccess& access,
                       const std::function<void(const TaskFile& file)>& use) {
  const int fd = open_task(task, access);
  if (fd < 0) {
    use({.error = errno});
    return;
  }
  const FileInfo info = file_info(fd);
  TaskFile file{.error = info.error, .kind = info.kind, .times = info.times};
  OpenFile open{.access = access, .fd = fd, .size = static_cast<std::int64_t>(info.size)};
  if (info.error == 0 && info.kind == FileKind::regular) {
    advise_random_access(fd);  // no read-ahead around the two reads
    file.size = open.size;
    file.read_at = [&open](std::int64_t offset,
                           std::span<std::uint8_t> destination) -> std::int64_t {
      if (stopping(open.access)) {  // a thumbnail's long read, say
        errno = ECANCELED;
        return -1;
      }
      if (destination.size() > WINDOW_SIZE && !open.sequential) {
        // A finding's evidence: the rest of its top row, then perhaps its
        // whole picture, forward.
        advise_sequential_access(open.fd);
        open.sequential = true;
      }
      return read_fully_at(open.access, open.fd, destination, offset, open.size);
    };
  } else if (info.error == 0) {
    file.read_forward = [&open](std::span<std::uint8_t> destination) {
      return read_forward(open.access, open.fd, destination);
    };
  }
  use(file);
  close_file(fd);
}

}  // namespace

void with_task_file(const ScanTask& task, const FileAccess& access,
                    const std::function<void(const TaskFile& file)>& use) {
  if (task.image_file) {
    with_image_file(*task.image_file, access, use);
  } else {
    with_file_on_disk(task, access, use);
  }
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
  const auto folder = [&](std::size_t level) {
    return level < ON_STACK ? nearest[level] : farther[level - ON_STACK];
  };
  std::string path;
  path.reserve(bytes);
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
          .stop = stop_signal};
}

bool stopping(const FileAccess& access) {
  return access.stop && access.stop() != 0;
}

}  // namespace vauldry::scan
