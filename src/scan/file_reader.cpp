#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <span>
#include <streambuf>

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
    ssize_t got = 0;
    do {
      got = access.read(fd, buffer.data(), buffer.size());
    } while (got < 0 && errno == EINTR);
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
ssize_t read_fully_at(const FileAccess& access, int fd, std::span<std::uint8_t> destination,
                      std::int64_t offset, std::int64_t size) {
  const std::size_t wanted =
      offset >= size ? 0
                     : static_cast<std::size_t>(std::min<std::int64_t>(
                           static_cast<std::int64_t>(destination.size()), size - offset));
  std::size_t done = 0;
  while (done < wanted) {
    const ssize_t got = access.pread(fd, destination.data() + done, wanted - done,
                                     static_cast<off_t>(offset) + static_cast<off_t>(done));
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
  return static_cast<ssize_t>(done);
}

int open_task(const ScanTask& task, const FileAccess& access) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (!task.named) {
    // A walked name may have become a FIFO or a link since it was listed.
    flags |= O_NONBLOCK | (task.follow ? 0 : O_NOFOLLOW);
  }
#ifdef O_NOATIME
  // Evidence keeps its access times where the system allows it (the file's
  // owner, or a process that may change any file's times).
  const int fd = access.open(task.path.c_str(), flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) {
    return fd;
  }
#endif
  return access.open(task.path.c_str(), flags);
}

// The two positioned reads; nothing else of the file.
FileScan scan_regular(const ScanTask& task, int fd, const struct stat& status, bool all,
                      const FileAccess& access) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);  // no read-ahead around the two reads
  const std::int64_t size = status.st_size;
  return scan_positioned(
      task, size, all, [&](std::int64_t offset, std::span<std::uint8_t> destination) {
        return static_cast<std::int64_t>(read_fully_at(access, fd, destination, offset, size));
      });
}

// Forward through the detector's own stream reading: pipes, devices.
FileScan scan_stream(const ScanTask& task, int fd, const FileAccess& access) {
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
  scan.bytes_read = reader.bytes_read;
  fill_findings(scan.record, buffer, window_bytes);
  return scan;
}

}  // namespace

FileScan scan_positioned(const ScanTask& task, std::int64_t size, bool all,
                         const PositionedRead& read_at) {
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
  return scan;
}

FileAccess system_file_access() {
  return {
      .open = [](const char* path, int flags) { return ::open(path, flags); },
      .pread = [](int fd, void* buffer, std::size_t count,
                  off_t offset) { return ::pread(fd, buffer, count, offset); },
      .read = [](int fd, void* buffer, std::size_t count) { return ::read(fd, buffer, count); },
  };
}

FileScan scan_task(const ScanTask& task, bool all, const FileAccess& access) {
  const int fd = open_task(task, access);
  if (fd < 0) {
    return {.record = error_record(task.path, errno)};
  }
  struct stat status {};
  FileScan scan;
  if (fstat(fd, &status) != 0) {
    scan = {.record = error_record(task.path, errno)};
  } else if (S_ISREG(status.st_mode)) {
    scan = scan_regular(task, fd, status, all, access);
  } else if (task.named && !S_ISDIR(status.st_mode)) {
    scan = scan_stream(task, fd, access);
  } else if (task.named) {
    scan = {.record = error_record(task.path, EISDIR)};
  } else {
    scan.examined = false;  // a walk skips what is not a regular file
    scan.reported = false;
  }
  close(fd);
  return scan;
}

}  // namespace vauldry::scan
