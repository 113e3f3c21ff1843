#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "scan/sources/platform.h"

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

OtherKind other_kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) {
    return OtherKind::fifo;
  }
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return OtherKind::device;
  }
  return S_ISSOCK(mode) ? OtherKind::socket : OtherKind::unknown;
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

#ifdef O_PATH
constexpr int LOOKUP_ONLY = O_PATH;  // a folder on the way need not be readable
#else
constexpr int LOOKUP_ONLY = O_RDONLY;
#endif

// Runs `call` with a directory descriptor and a name for `file`: its own,
// or for a path on its own the path itself (AT_FDCWD), or, when the path is
// too long for the system to take whole, its folder opened one name at a
// time (following links, as a named path does) and its last name.
template <typename Call>
int at_target(const FileTarget& file, Call call) {
  if (file.directory != NO_DIRECTORY) {
    return call(file.directory, std::string(file.name).c_str());
  }
  const std::string path(file.name);
  if (path.size() < PATH_MAX) {
    return call(AT_FDCWD, path.c_str());
  }
  int folder = ::open(path.front() == '/' ? "/" : ".", LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  std::size_t slash = 0;
  while (folder >= 0 && (slash = path.find('/', start)) != std::string::npos) {
    if (slash > start) {
      const std::string name = path.substr(start, slash - start);
      const int next = ::openat(folder, name.c_str(), LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC);
      const int error = errno;
      close(folder);
      errno = error;
      folder = next;
    }
    start = slash + 1;
  }
  if (folder < 0) {
    return -1;
  }
  const std::string last = start < path.size() ? path.substr(start) : ".";
  const int result = call(folder, last.c_str());
  const int error = errno;
  close(folder);
  errno = error;
  return result;
}

// Opens with O_NOATIME where the system allows it (the file's owner, or a
// process that may change any file's times), else without.
int open_keeping_access_time(const FileTarget& file, int flags) {
  return at_target(file, [flags](int directory, const char* name) {
#ifdef O_NOATIME
    const int fd = ::openat(directory, name, flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) {
      return fd;
    }
#endif
    return ::openat(directory, name, flags);
  });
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

int system_open(const FileTarget& file, OpenHow how) {
  return open_keeping_access_time(file, open_flags(how));  // evidence keeps its access times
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

int system_open_directory(const FileTarget& directory, bool follow_links,
                          DirectoryListing& listing) {
  // Listing a directory changes its access time, unless it is opened so.
  const int fd = open_keeping_access_time(
      directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) {
      close(fd);
    }
    return error;
  }
  listing.identity = identity_of(status);
  // The listing reads through a copy of the descriptor; the original stays
  // open for what is opened in the directory.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* entries = copy < 0 ? nullptr : fdopendir(copy);
  if (entries == nullptr) {
    const int error = errno;
    if (copy >= 0) {
      close(copy);
    }
    close(fd);
    return error;
  }
  errno = 0;
  std::size_t read = 0;
  while (const dirent* entry = readdir(entries)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      listing.entries.push_back({std::string(name), kind_of_entry(entry->d_type)});
    }
    if (++read % ENTRIES_BETWEEN_STOP_LOOKS == 0 && listing.stop && listing.stop()) {
      errno = ECANCELED;
      break;
    }
    errno = 0;
  }
  const int error = errno;
  closedir(entries);
  if (error != 0) {
    close(fd);
    return error;
  }
  listing.fd = fd;
  return 0;
}

void close_directory(int fd) {
  if (fd >= 0) {
    close(fd);
  }
}

SharedDirectory share_directory(int fd) {
  return SharedDirectory(new int(fd), [](const int* held) {
    close_directory(*held);
    delete held;
  });
}

std::uint64_t descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::uint64_t descriptors_open(std::uint64_t below) {
  std::uint64_t open = 0;
  for (std::uint64_t fd = 0; fd < below; ++fd) {
    open += fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
  }
  return open;
}

FileInfo file_info(int fd) {
#ifdef STATX_BTIME
  // statx: the birth time too, where the file system keeps one.
  struct statx extended {};
  if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_BTIME,
            &extended) == 0) {
    const auto time = [](const statx_timestamp& stamp) {
      return FileTime{.seconds = stamp.tv_sec, .nanoseconds = stamp.tv_nsec, .digits = 9};
    };
    FileInfo info{.kind = kind_of(extended.stx_mode),
                  .other = other_kind_of(extended.stx_mode),
                  .size = extended.stx_size};
    info.times = {.modified = time(extended.stx_mtime),
                  .accessed = time(extended.stx_atime),
                  .changed = time(extended.stx_ctime)};
    if ((extended.stx_mask & STATX_BTIME) != 0) {
      info.times.created = time(extended.stx_btime);
    }
    info.times.basis = TimeBasis::utc;
    return info;
  }
  if (errno != ENOSYS) {
    return {.error = errno};
  }
#endif
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    return {.error = errno};
  }
  const auto time = [](const timespec& stamp) {
    return FileTime{.seconds = stamp.tv_sec,
                    .nanoseconds = static_cast<std::uint32_t>(stamp.tv_nsec),
                    .digits = 9};
  };
  FileInfo info{.kind = kind_of(status.st_mode),
                .other = other_kind_of(status.st_mode),
                .size = static_cast<std::uint64_t>(status.st_size)};
  info.times = {.modified = time(status.st_mtim),
                .accessed = time(status.st_atim),
                .changed = time(status.st_ctim),
                .basis = TimeBasis::utc};
  return info;
}

PathInfo target_info(const FileTarget& file, bool follow_links) {
  struct stat status {};
  const int result = at_target(file, [&](int directory, const char* name) {
    return fstatat(directory, name, &status, follow_links ? 0 : AT_SYMLINK_NOFOLLOW);
  });
  if (result != 0) {
    return {.error = errno};
  }
  return {.kind = kind_of(status.st_mode),
          .other = other_kind_of(status.st_mode),
          .identity = identity_of(status)};
}

PathInfo path_info(const std::string& path, bool follow_links) {
  return target_info({.name = path, .path = path}, follow_links);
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
  std::string path = directory;
  append_child(path, name);
  return path;
}

void append_child(std::string& path, std::string_view name) {
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += name;
}

int reopen_directory(const FileTarget& directory, bool follow_links, const FileIdentity& identity) {
  // Only to open what it holds: its entries were listed when it was first
  // opened, so a folder that can be searched but no longer read still is.
  const int fd = open_keeping_access_time(
      directory, LOOKUP_ONLY | O_DIRECTORY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    return -1;
  }
  struct stat status {};
  const bool looked = fstat(fd, &status) == 0;
  const int error = looked ? ESTALE : errno;
  if (!looked || identity_of(status) != identity) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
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

namespace {

bool space_is_limited() {
  rlimit space{};
  return getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY;
}

}  // namespace

void share_memory_pools_when_space_is_limited() {
#ifdef __GLIBC__
  if (space_is_limited()) {
    mallopt(M_ARENA_MAX, 1);
  }
#endif
}

bool room_for_another_thread() {
  if (!space_is_limited()) {
    return true;
  }
  constexpr std::size_t ROOM_FOR_MEMORY = std::size_t{64} << 20;
  rlimit stack{};
  std::size_t stack_size = std::size_t{8} << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY) {
    stack_size = static_cast<std::size_t>(stack.rlim_cur);
  }
  // Reserved and let go at once: only whether the space is there.
  const std::size_t size = stack_size + ROOM_FOR_MEMORY;
  void* space = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (space == MAP_FAILED) {
    return false;
  }
  munmap(space, size);
  return true;
}

static_assert(OUTPUT_PIECE <= PIPE_BUF);  // a pipe takes each piece whole or not at all

bool output_is_regular(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

std::int64_t system_write(int fd, const void* data, std::size_t count) {
  // Waited for, so a reader that does not read never holds the writer past a
  // stop; after poll says there is room a pipe takes a piece without blocking.
  constexpr int WAIT_MS = 50;
  pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
  const int ready = poll(&room, 1, WAIT_MS);
  if (ready < 0 && errno != EINTR) {
    return -1;
  }
  if (ready <= 0) {
    errno = EAGAIN;
    return -1;
  }
  // POLLERR and POLLHUP (the reader went away) are left to the write to say.
  return ::write(fd, data, count);
}

std::uint64_t output_held_at_most(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) {
    return 0;
  }
#ifdef F_GETPIPE_SZ
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  if (capacity > 0) {
    return static_cast<std::uint64_t>(capacity);
  }
#endif
  return std::uint64_t{1} << 20;  // more than any pipe holds by default
}

std::int64_t output_unread(int fd) {
  int unread = 0;
  return ioctl(fd, FIONREAD, &unread) == 0 ? unread : -1;
}

bool output_reader_gone(int fd) {
  pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
  return poll(&room, 1, 0) == 1 && (room.revents & POLLERR) != 0;  // a pipe without readers
}

bool cut_output_back(int fd, std::uint64_t bytes) {
  const off_t end = lseek(fd, 0, SEEK_CUR);  // after the last write, appending or not
  struct stat status {};
  if (end < 0 || fstat(fd, &status) != 0 || status.st_size != end ||
      static_cast<std::uint64_t>(end) < bytes) {
    return false;  // another writer's bytes follow, or the file is not what it seems
  }
  const off_t whole = end - static_cast<off_t>(bytes);
  return ftruncate(fd, whole) == 0 && lseek(fd, whole, SEEK_SET) == whole;
}

}  // namespace vauldry::scan
