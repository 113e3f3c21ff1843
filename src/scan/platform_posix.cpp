#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace vauldry::scan {
namespace {

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileKind::regular;
  }
  if (S_ISDIR(mode)) {
    return FileKind::directory;
  }
  return S_ISLNK(mode) ? FileKind::link : FileKind::other;
}

FileKind kind_of_entry(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::directory;
    case DT_LNK:
      return FileKind::link;
    case DT_UNKNOWN:
      return FileKind::unknown;
    default:
      return FileKind::other;
  }
}

FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Never blocking: a FIFO without a writer would hold the open, where no
// stop can reach it; its reads wait instead (system_read). A walked name
// may have become a FIFO or a link since it was listed.
int open_flags(OpenHow how) {
  return O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (how == OpenHow::walked ? O_NOFOLLOW : 0);
}

// Waits at most about a tenth of a second for `fd` to have something to
// read (or its end); gives poll's count, 0 on the timeout or a signal.
int wait_readable(int fd) {
  constexpr int WAIT_MS = 100;
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  const int ready_count = poll(&ready, 1, WAIT_MS);
  return ready_count < 0 && errno == EINTR ? 0 : ready_count;
}

}  // namespace

int system_open(const std::string& path, OpenHow how) {
  const int flags = open_flags(how);
#ifdef O_NOATIME
  // Evidence keeps its access times where the system allows it (the file's
  // owner, or a process that may change any file's times).
  const int fd = ::open(path.c_str(), flags | O_NOATIME);
  if (fd >= 0 || errno != EPERM) {
    return fd;
  }
#endif
  return ::open(path.c_str(), flags);
}

std::int64_t system_pread(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}

std::int64_t system_read(int fd, void* buffer, std::size_t count) {
  // Opened without blocking, a FIFO reads as ended while no writer has come
  // yet: only read once poll says there is data or a writer has gone.
  const int ready = wait_readable(fd);
  if (ready < 0) {
    return -1;
  }
  if (ready == 0) {
    errno = EAGAIN;  // nothing yet: the caller looks at the stop, then asks again
    return -1;
  }
  return ::read(fd, buffer, count);
}

int system_list_directory(const std::string& path, bool follow_links, DirectoryListing& listing) {
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) {
      close(fd);
    }
    return error;
  }
  listing.identity = identity_of(status);
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    const int error = errno;
    close(fd);
    return error;
  }
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      listing.entries.push_back({std::string(name), kind_of_entry(entry->d_type)});
    }
    errno = 0;
  }
  const int error = errno;
  closedir(directory);
  return error;
}

FileInfo file_info(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return {.error = errno};
  }
  return {.kind = kind_of(status.st_mode), .size = static_cast<std::uint64_t>(status.st_size)};
}

PathInfo path_info(const std::string& path, bool follow_links) {
  struct stat status {};
  const int result = follow_links ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
  if (result != 0) {
    return {.error = errno};
  }
  return {.kind = kind_of(status.st_mode), .identity = identity_of(status)};
}

void advise_random_access(int fd) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
}

void advise_sequential_access(int fd) {
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

void close_file(int fd) {
  close(fd);
}

std::string child_path(const std::string& directory, const std::string& name) {
  return directory.ends_with('/') ? directory + name : directory + '/' + name;
}

int open_list(const std::string& path) {
  // Without blocking: a FIFO's writer may never come (read_list waits).
  return path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

void close_list(int fd, const std::string& path) {
  if (path != "-") {
    close(fd);
  }
}

bool reader_went_away(int error_number) {
  return error_number == EPIPE;
}

std::int64_t read_list(int fd, char* buffer, std::size_t size) {
  const int ready = wait_readable(fd);
  if (ready < 0) {
    return -1;
  }
  if (ready == 0) {
    return LIST_NOTHING_YET;  // nothing yet, or a signal
  }
  const ssize_t got = ::read(fd, buffer, size);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return LIST_NOTHING_YET;
  }
  return got;
}

}  // namespace vauldry::scan
