// Files on disk as a source: a walked file opened by its name in the
// directory the walk holds open for it, a named one by its path; a regular
// file read at positions, anything else named on the command line (a FIFO,
// a device) forward, waiting for its writer while no stop has come. Files
// on disk lie in no layer.
#include <algorithm>
#include <cerrno>

#include "bitmap/bitmap_input.h"
#include "scan/sources/file_reader.h"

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

void open_disk_file(const ScanTask& task, const FileAccess& access, const TaskFileUse& use) {
  const int fd = open_task(task, access);
  if (fd < 0) {
    const int error = errno;
    if (!task.named && holds_descriptor(task.directory)) {
      // A walked file that cannot be opened (ELOOP, ENXIO) may be a link
      // or a socket now: what it became is the better reason.
      const PathInfo now =
          target_info({.directory = *task.directory, .name = task.name}, task.follow);
      if (now.error == 0 && now.kind != FileKind::regular) {
        use({.kind = now.kind, .other = now.other});
        return;
      }
    }
    use({.error = error});
    return;
  }
  const FileInfo info = file_info(fd);
  TaskFile file{.error = info.error, .kind = info.kind, .other = info.other, .times = info.times};
  OpenFile open{.access = access, .fd = fd, .size = static_cast<std::int64_t>(info.size)};
  if (info.error == 0 && info.kind == FileKind::regular) {
    advise_random_access(fd);  // no read-ahead around the two reads
    file.size = open.size;
    file.read_at = [&open](std::int64_t offset,
                           std::span<std::uint8_t> destination) -> std::int64_t {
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

LayerChain no_layers(const ScanTask&) {
  return {};
}

}  // namespace

const SourceKind DISK_FILES{
    .name = "files on disk", .open = open_disk_file, .layers = no_layers, .images_said = true};

}  // namespace vauldry::scan
