// What the scanner asks of the operating system, one implementation for
// POSIX systems (platform_posix.cpp) and one for Windows
// (platform_windows.cpp). Paths are bytes: on Windows, WTF-8 (UTF-8 that may
// carry a lone UTF-16 surrogate), turned into UTF-16 only at the system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vauldry::scan {

// What a name stands for; `other` is a FIFO, a socket or a device.
enum class FileKind { regular, directory, link, other, unknown };

// A file's identity on its system, so a walk can tell it met it before.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// How a path is opened for reading: never blocking. A named path follows
// links; a walked one follows a link only with -L.
enum class OpenHow { named, walked, walked_following };

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::unknown;  // unknown: the listing does not say
};

struct DirectoryListing {
  FileIdentity identity{};
  std::vector<DirectoryEntry> entries;  // in the system's order, "." and ".." left out
};

// The kind and size of an open file.
struct FileInfo {
  int error = 0;
  FileKind kind = FileKind::other;
  std::uint64_t size = 0;
};

// The kind and identity of a path (of its target when `follow_links`).
struct PathInfo {
  int error = 0;
  FileKind kind = FileKind::unknown;
  FileIdentity identity{};
};

// Reads `destination.size()` bytes at `offset`, fewer only at the end of the
// file; gives the bytes delivered, or -1 with errno set.
using PositionedRead =
    std::function<std::int64_t(std::int64_t offset, std::span<std::uint8_t> destination)>;

// The real system calls behind the reader's seam (file_reader.h).
int system_open(const std::string& path, OpenHow how);
std::int64_t system_pread(int fd, void* buffer, std::size_t count, std::int64_t offset);
// A forward read of a file that is not regular (a FIFO, a device): gives
// -1 with errno EAGAIN when nothing came within about a tenth of a second,
// so the caller can look at the stop between waits.
std::int64_t system_read(int fd, void* buffer, std::size_t count);
int system_list_directory(const std::string& path, bool follow_links, DirectoryListing& listing);

FileInfo file_info(int fd);
PathInfo path_info(const std::string& path, bool follow_links);
void advise_random_access(int fd);      // no read-ahead, where the system has it
void advise_sequential_access(int fd);  // read ahead: a finding's whole picture
void close_file(int fd);

// `name` inside `directory`, with the separator the directory's path uses.
std::string child_path(const std::string& directory, const std::string& name);

// The list of --files-from: "-" is standard input. open_list gives a
// descriptor or -1 with errno set.
int open_list(const std::string& path);
void close_list(int fd, const std::string& path);

// What has arrived of the list, waiting at most about a tenth of a second:
// the bytes read, 0 at its end, LIST_NOTHING_YET when nothing came in time
// (or a signal came), -1 on an error.
inline constexpr std::int64_t LIST_NOTHING_YET = -2;
std::int64_t read_list(int fd, char* buffer, std::size_t size);

// Whether the write that just failed on this thread, with `error_number`,
// failed because the reader of a pipe went away.
bool reader_went_away(int error_number);

// The line end of the text format: CR LF on Windows.
#ifdef _WIN32
inline constexpr const char* TEXT_LINE_END = "\r\n";
#else
inline constexpr const char* TEXT_LINE_END = "\n";
#endif

}  // namespace vauldry::scan
