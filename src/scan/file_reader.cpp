#include "file_reader.h"

#include <algorithm>
#include <cerrno>
#include <istream>
#include <span>
#include <streambuf>

#include "stop_signal.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;

// Reads a descriptor forward for an istream, remembering the first read
// error, which istream alone would take for the end of the file.
struct DescriptorReader : std::streambuf {
  DescriptorReader(int descriptor, const FileAccess& calls) : fd(descriptor), access(calls) {}

  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    std::int64_t got = 0;
    for (;;) {
      got = access.read(fd, buffer.data(), buffer.size());
      if (got >= 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
      if (stopping(access)) {  // a FIFO whose writer is silent, and a stop
        errno = ECANCELED;
        break;
      }
    }
    if (got <= 0) {
      error = got < 0 ? errno : error;
      return traits_type::eof();
    }
    bytes_read += static_cast<std::uint64_t>(got);
    setg(buffer.data(), buffer.data(), buffer.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  int fd;
  const FileAccess& access;
  int error = 0;
  std::uint64_t bytes_read = 0;
  std::array<char, STREAM_BUFFER_SIZE> buffer{};
};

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

// A finding's top row: what the window holds of it, and the rest read just
// after the window (forward, so a stream can give it too). Gives 0 or the
// errno of a failed read.
int read_top_row(
    FileScan& scan, const WindowBuffer& buffer, std::size_t window_bytes,
    const std::function<std::int64_t(std::int64_t, std::span<std::uint8_t>)>& read_at) {
  const BitmapGeometry& geometry = scan.record.header.geometry;
  const std::size_t row_bytes = std::size_t{3} * geometry.width;
  scan.top_row.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(row_bytes, window_bytes)));
  if (row_bytes <= WINDOW_SIZE || window_bytes < WINDOW_SIZE) {
    return 0;
  }
  scan.top_row.resize(row_bytes);
  const std::int64_t got = read_at(window_offset(geometry) + static_cast<std::int64_t>(WINDOW_SIZE),
                                   std::span(scan.top_row).subspan(WINDOW_SIZE));
  const int error = got < 0 ? errno : 0;
  scan.top_row.resize(WINDOW_SIZE + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  scan.bytes_read += static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
  return error;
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

// The two positioned reads; nothing else of the file but a finding's
// evidence.
FileScan scan_regular(const ScanTask& task, int fd, std::uint64_t file_size, bool all,
                      const FileAccess& access, const FindingReads& reads) {
  advise_random_access(fd);  // no read-ahead around the two reads
  const auto size = static_cast<std::int64_t>(file_size);
  bool sequential = false;
  return scan_positioned(
      task, size, all,
      [&](std::int64_t offset, std::span<std::uint8_t> destination) -> std::int64_t {
        if (stopping(access)) {  // a thumbnail's long read, say
          errno = ECANCELED;
          return -1;
        }
        if (destination.size() > WINDOW_SIZE && !sequential) {
          // A finding's evidence: the rest of its top row, then perhaps its
          // whole picture, forward.
          advise_sequential_access(fd);
          sequential = true;
        }
        return read_fully_at(access, fd, destination, offset, size);
      },
      reads);
}

// Forward through the detector's own stream reading: pipes, devices.
FileScan scan_stream(const ScanTask& task, int fd, const FileAccess& access,
                     const FindingReads& reads) {
  DescriptorReader reader(fd, access);
  std::istream in(&reader);
  FileScan scan;
  scan.record.path = task.path;
  WindowBuffer buffer{};
  read_bytes(in, std::span(buffer).first<HEADER_PREFIX_SIZE>());
  scan.record.header = header_facts(std::span(buffer).first<HEADER_PREFIX_SIZE>());
  const std::size_t window_bytes = read_pixel_window(in, scan.record.header.geometry, buffer);
  if (reader.error != 0) {
    return {.record = error_record(task.path, reader.error)};
  }
  fill_findings(scan.record, buffer, window_bytes);
  if (scan.record.verdict == TriageVerdict::hidden && reads.top_row) {
    // The stream stands just after the window: the rest of the row is next.
    scan.evidence_error =
        read_top_row(scan, buffer, window_bytes, [&](std::int64_t, std::span<std::uint8_t> rest) {
          const std::size_t got = read_bytes(in, rest);
          errno = reader.error;
          return reader.error != 0 ? std::int64_t{-1} : static_cast<std::int64_t>(got);
        });
  }
  if (scan.record.verdict == TriageVerdict::hidden && reads.thumbnail) {
    scan.thumbnail.problem = "not a regular file, so its pixel data cannot be read again";
  }
  scan.bytes_read = reader.bytes_read;
  return scan;
}

}  // namespace

FileScan scan_positioned(const ScanTask& task, std::int64_t size, bool all,
                         const PositionedRead& read_at, const FindingReads& reads) {
  FileScan scan;
  scan.record.path = task.path;
  scan.record.size = static_cast<std::uint64_t>(size);
  WindowBuffer buffer{};
  const std::int64_t header_bytes = read_at(0, std::span(buffer).first<HEADER_PREFIX_SIZE>());
  if (header_bytes < 0) {
    return {.record = error_record(task.path, errno)};
  }
  scan.bytes_read = static_cast<std::uint64_t>(header_bytes);
  scan.record.header = header_facts(std::span(buffer).first<HEADER_PREFIX_SIZE>());
  if (!task.named && !all && !scan.record.header.signature) {
    scan.record.verdict = TriageVerdict::not_bmp;  // counted, not reported
    scan.reported = false;
    return scan;
  }
  int read_error = 0;
  const std::size_t window_bytes = fill_pixel_window(
      scan.record.header.geometry, buffer,
      [&](std::int64_t offset, std::span<std::uint8_t> destination) -> std::size_t {
        const std::int64_t got = read_at(offset, destination);
        read_error = got < 0 ? errno : 0;
        return got < 0 ? 0 : static_cast<std::size_t>(got);
      });
  if (read_error != 0) {
    return {.record = error_record(task.path, read_error)};
  }
  scan.bytes_read += window_bytes;
  fill_findings(scan.record, buffer, window_bytes);
  if (scan.record.verdict == TriageVerdict::hidden && reads.top_row) {
    scan.evidence_error = read_top_row(scan, buffer, window_bytes, read_at);
  }
  if (scan.record.verdict == TriageVerdict::hidden && reads.thumbnail) {
    scan.thumbnail = make_thumbnail(size, [&](std::int64_t offset, std::span<std::uint8_t> into) {
      const std::int64_t got = read_at(offset, into);
      scan.bytes_read += static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
      return got;
    });
  }
  return scan;
}

std::string task_path(const ScanTask& task) {
  if (!task.folder) {
    return task.path;
  }
  std::vector<const PathNode*> chain;
  for (const PathNode* node = task.folder.get(); node != nullptr; node = node->parent.get()) {
    chain.push_back(node);
  }
  std::string path = chain.back()->name;
  for (auto node = chain.rbegin() + 1; node != chain.rend(); ++node) {
    append_child(path, (*node)->name);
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

FileScan scan_task(const ScanTask& task, bool all, const FileAccess& access,
                   const FindingReads& reads) {
  const int fd = open_task(task, access);
  if (fd < 0) {
    const int error = errno;
    return {.record = error_record(task_path(task), error)};
  }
  const FileInfo info = file_info(fd);
  FileScan scan;
  if (info.error != 0) {
    scan = {.record = error_record(task.path, info.error)};
  } else if (info.kind == FileKind::regular) {
    scan = scan_regular(task, fd, info.size, all, access, reads);
  } else if (task.named && info.kind != FileKind::directory) {
    scan = scan_stream(task, fd, access, reads);
  } else if (task.named) {
    scan = {.record = error_record(task.path, EISDIR)};
  } else {
    scan.examined = false;  // a walk skips what is not a regular file
    scan.reported = false;
  }
  close_file(fd);
  scan.stopped = stopping(access);
  if (scan.reported && scan.record.path.empty()) {
    scan.record.path = task_path(task);  // a walked file's record names it whole
  }
  return scan;
}

}  // namespace vauldry::scan
