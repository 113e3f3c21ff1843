// What the scanner asks of the operating system, one implementation for
// POSIX systems (platform_posix.cpp) and one for Windows
// (platform_windows.cpp). Paths are bytes: on Windows, WTF-8 (UTF-8 that may
// carry a lone UTF-16 surrogate), turned into UTF-16 only at the system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/records/scan_record.h"

namespace vauldry::scan {

// What a name stands for; `other` is a FIFO, a socket or a device.
enum class FileKind { regular, directory, link, other, unknown };

// Which `other` it is, where the system says.
enum class OtherKind { unknown, fifo, device, socket };

// A file's identity on its system, so a walk can tell it met it before.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

// How a path is opened for reading: never blocking. A named path follows
// links; a walked one follows a link only with -L.
enum class OpenHow { named, walked, walked_following };

struct DirectoryEntry {
  std::string name;
  FileKind kind = FileKind::unknown;  // unknown: the listing does not say
};

// A file to open or look at: a name in a directory the walk holds open, or,
// with no directory, a path on its own. `path` is the whole path where the
// caller has it made (directories, paths on their own; a walked file's
// open leaves it empty, its path being made only for records): the Windows
// build opens by it, and always gets it. On POSIX systems a walked name is
// opened relative to its directory, so no path the system sees is longer
// than one name, and no folder on the way can be swapped for a link. The
// views must outlive the call.
inline constexpr int NO_DIRECTORY = -1;
struct FileTarget {
  int directory = NO_DIRECTORY;
  std::string_view name{};  // in `directory`; the whole path when there is none
  std::string_view path{};
};

// A directory the walk opened, shared by the tasks of the files in it: its
// descriptor is closed when the last of them lets go (-1 where the system
// walks by paths, on Windows).
using SharedDirectory = std::shared_ptr<const int>;
SharedDirectory share_directory(int fd);

// Whether a shared directory holds a descriptor to open things in.
inline bool holds_descriptor(const SharedDirectory& directory) {
  return directory && *directory != NO_DIRECTORY;
}

// How many entries a listing reads between two looks at `stop`: a folder
// of a million names is read in pieces, not in one stretch no stop reaches.
inline constexpr std::size_t ENTRIES_BETWEEN_STOP_LOOKS = 4096;

struct DirectoryListing {
  int fd = -1;  // the directory, left open for what is opened in it (POSIX)
  FileIdentity identity{};
  std::vector<DirectoryEntry> entries;  // in the system's order, "." and ".." left out
  // Looked at between pieces of a long listing: true ends it, the listing
  // giving ECANCELED. Empty: never.
  std::function<bool()> stop{};
};

// The kind, size and times of an open file.
struct FileInfo {
  int error = 0;
  FileKind kind = FileKind::other;
  OtherKind other = OtherKind::unknown;
  std::uint64_t size = 0;
  FileTimes times{};
};

// The kind and identity of a file (of its link's target when `follow_links`).
struct PathInfo {
  int error = 0;
  FileKind kind = FileKind::unknown;
  OtherKind other = OtherKind::unknown;
  FileIdentity identity{};
};

// The real system calls behind the reader's seam (file_reader.h).
int system_open(const FileTarget& file, OpenHow how);
std::int64_t system_pread(int fd, void* buffer, std::size_t count, std::int64_t offset);
// A forward read of a file that is not regular (a FIFO, a device): gives
// -1 with errno EAGAIN when nothing came within about a tenth of a second,
// so the caller can look at the stop between waits.
std::int64_t system_read(int fd, void* buffer, std::size_t count);
// Opens a directory (following a link only when `follow_links`; walked
// directories without access times changed, where the system allows it) and
// lists it; gives 0 or an errno value. The caller closes `listing.fd`.
int system_open_directory(const FileTarget& directory, bool follow_links,
                          DirectoryListing& listing);
void close_directory(int fd);

// Threads under a limit on the address space: the memory allocator keeps to
// one pool where the space is limited (a pool of a thread's own reserves
// 64 MiB of it), and another thread starts only while its stack and room for
// the scan's memory fit.
void share_memory_pools_when_space_is_limited();
bool room_for_another_thread();

// How many descriptors the process may hold open at once (the soft limit).
std::uint64_t descriptor_limit();
// How many descriptors below `below` are open now: the standard streams,
// and any the process was started with.
std::uint64_t descriptors_open(std::uint64_t below);

FileInfo file_info(int fd);
PathInfo target_info(const FileTarget& file, bool follow_links);
PathInfo path_info(const std::string& path, bool follow_links);
void advise_random_access(int fd);      // no read-ahead, where the system has it
void advise_sequential_access(int fd);  // read ahead: a finding's whole picture
void close_file(int fd);

// `name` inside `directory`, with the separator the directory's path uses;
// append_child makes `path` that, in place.
std::string child_path(const std::string& directory, const std::string& name);
void append_child(std::string& path, std::string_view name);

// Opens a directory again, where the walk knows it must be (a name in an
// open directory, or the named path), only to open what is in it: without
// following a link unless `follow_links`, and only when it is still the
// directory of that identity; gives its descriptor, or -1 with errno set
// (ESTALE: another directory is there now).
int reopen_directory(const FileTarget& directory, bool follow_links, const FileIdentity& identity);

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

// Where the records go: a regular file (written in large pieces, cut back to
// its last whole record when a write fails), or a pipe, terminal, socket or
// device (written in pieces of at most OUTPUT_PIECE bytes: a pipe takes
// each whole or not at all).
bool output_is_regular(int fd);
inline constexpr std::size_t OUTPUT_PIECE = 4096;  // PIPE_BUF on POSIX systems
// Writes to the records' output once it has room, waiting at most about a
// twentieth of a second for it: the bytes written, or -1 with errno set
// (EAGAIN: no room yet, or a signal).
std::int64_t system_write(int fd, const void* data, std::size_t count);
// How many of the bytes last written to a pipe its reader may not have read
// yet, at most: its capacity; 0 for any other output.
std::uint64_t output_held_at_most(int fd);
// The bytes written to a pipe that its reader has not read, also once the
// reader went away; -1 where the system does not say.
std::int64_t output_unread(int fd);
// Whether the reader of a pipe went away, though no write has failed yet.
bool output_reader_gone(int fd);
// Cuts the last `bytes` written off a regular output file, when they are
// still its end (nothing else wrote to it since); true when done.
bool cut_output_back(int fd, std::uint64_t bytes);

}  // namespace vauldry::scan
