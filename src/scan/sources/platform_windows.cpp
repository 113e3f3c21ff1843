#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "scan/sources/platform.h"
#include "scan/sources/wtf8.h"

namespace vauldry::scan {
namespace {

// Paths the system takes as they are; from this length on, the long form.
constexpr std::size_t SHORT_PATH = 240;

// The path as the system takes it: UTF-16, and from SHORT_PATH characters
// on absolute with the \\?\ prefix, which lifts MAX_PATH (32,767
// characters), so walks reach as deep as on POSIX systems.
std::wstring wide(std::string_view path) {
  const std::u16string utf16 = utf16_of(std::string(path));
  std::wstring text(utf16.begin(), utf16.end());
  if (text.size() < SHORT_PATH || text.starts_with(L"\\\\?\\")) {
    return text;
  }
  std::wstring full(text.size() + MAX_PATH, L'\0');
  const DWORD length =
      GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (length == 0 || length >= full.size()) {
    return text;  // the system says why when it is used
  }
  full.resize(length);
  std::replace(full.begin(), full.end(), L'/', L'\\');
  return full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

// The system's reason as errno, so records read as they do on Linux.
int errno_of(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

int fail_with_last_error() {
  errno = errno_of(GetLastError());
  return -1;
}

HANDLE handle_of(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

// Every share mode: other programs keep the file open, and may even rename
// or delete it, while it is read.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileIdentity identity_of(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber,
          (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

FileKind kind_of_attributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return FileKind::link;  // symbolic links and junctions
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileKind::directory : FileKind::regular;
}

}  // namespace

int system_open(const FileTarget& file, OpenHow how) {
  const DWORD flags = how == OpenHow::walked ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  const HANDLE handle = CreateFileW(wide(file.path).c_str(), GENERIC_READ, SHARE_ALL, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return fail_with_last_error();
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::int64_t system_pread(int fd, void* buffer, std::size_t count, std::int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, wanted, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) {
      return 0;
    }
    return fail_with_last_error();
  }
  return got;
}

std::int64_t system_read(int fd, void* buffer, std::size_t count) {
  DWORD got = 0;
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30));
  if (!ReadFile(handle_of(fd), buffer, wanted, &got, nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
      return 0;  // the writer went away: the end of the stream
    }
    return fail_with_last_error();
  }
  return got;
}

int system_open_directory(const FileTarget& target, bool follow_links, DirectoryListing& listing) {
  const std::string path(target.path);
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE directory = CreateFileW(wide(path).c_str(), FILE_LIST_DIRECTORY, SHARE_ALL, nullptr,
                                       OPEN_EXISTING, flags, nullptr);
  if (directory == INVALID_HANDLE_VALUE) {
    return errno_of(GetLastError());
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(directory, &information) != 0;
  const DWORD info_error = GetLastError();
  CloseHandle(directory);
  if (!known) {
    return errno_of(info_error);
  }
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return ENOTDIR;
  }
  listing.identity = identity_of(information);
  const std::string pattern = child_path(path, "*");
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW(wide(pattern).c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND ? 0 : errno_of(error);
  }
  std::size_t read = 0;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") {
      const std::u16string utf16(name.begin(), name.end());
      listing.entries.push_back({wtf8_of(utf16), kind_of_attributes(found.dwFileAttributes)});
    }
    if (++read % ENTRIES_BETWEEN_STOP_LOOKS == 0 && listing.stop && listing.stop()) {
      FindClose(search);
      return ECANCELED;
    }
  } while (FindNextFileW(search, &found));
  const DWORD error = GetLastError();
  FindClose(search);
  return error == ERROR_NO_MORE_FILES ? 0 : errno_of(error);
}

namespace {

// A FILETIME (100 ns since 1601, UTC); none for 0, which NTFS and FAT
// keep where they hold no such time.
std::optional<FileTime> time_of(const FILETIME& stamp) {
  const std::uint64_t ticks = (std::uint64_t{stamp.dwHighDateTime} << 32) | stamp.dwLowDateTime;
  if (ticks == 0) {
    return std::nullopt;
  }
  constexpr std::int64_t FROM_1601 = 116444736000000000;  // 1601 to 1970, in ticks
  const std::int64_t since_1970 = static_cast<std::int64_t>(ticks) - FROM_1601;
  const std::int64_t seconds =
      since_1970 >= 0 ? since_1970 / 10000000 : (since_1970 - 9999999) / 10000000;
  return FileTime{
      .seconds = seconds,
      .nanoseconds = static_cast<std::uint32_t>((since_1970 - seconds * 10000000) * 100),
      .digits = 7};
}

}  // namespace

FileInfo file_info(int fd) {
  const HANDLE handle = handle_of(fd);
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK) {
    return {.kind = FileKind::other};  // a pipe or a device: read forward
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    return {.error = errno_of(GetLastError())};
  }
  return {.kind = kind_of_attributes(information.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT),
          .size = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow,
          .times = {.modified = time_of(information.ftLastWriteTime),
                    .accessed = time_of(information.ftLastAccessTime),
                    .created = time_of(information.ftCreationTime),
                    .basis = TimeBasis::utc}};
}

PathInfo path_info(const std::string& path, bool follow_links) {
  return target_info({.name = path, .path = path}, follow_links);
}

PathInfo target_info(const FileTarget& file, bool follow_links) {
  const DWORD flags =
      FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE handle =
      CreateFileW(wide(file.path).c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return {.error = errno_of(GetLastError())};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  const bool known = GetFileInformationByHandle(handle, &information) != 0;
  const DWORD error = GetLastError();
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  if (!known) {
    return type == FILE_TYPE_DISK ? PathInfo{.error = errno_of(error)}
                                  : PathInfo{.kind = FileKind::other};
  }
  return {.kind = kind_of_attributes(information.dwFileAttributes),
          .identity = identity_of(information)};
}

void advise_random_access(int) {
  // Windows reads ahead little for small positioned reads: nothing to ask.
}

void advise_sequential_access(int) {}

void close_file(int fd) {
  _close(fd);
}

// Walks here go by whole paths (in their long form): nothing is held open.
void close_directory(int) {}

SharedDirectory share_directory(int fd) {
  return std::make_shared<const int>(fd);
}

int reopen_directory(const FileTarget&, bool, const FileIdentity&) {
  errno = ENOSYS;  // never asked: no directory is held, so none is let go of
  return -1;
}

std::uint64_t descriptors_open(std::uint64_t) {
  return 3;  // the standard streams: the C runtime's limit is far away
}

std::uint64_t descriptor_limit() {
  return 8192;  // the C runtime's descriptors
}

void append_child(std::string& path, std::string_view name) {
  path = child_path(path, std::string(name));
}

std::string child_path(const std::string& directory, const std::string& name) {
  if (directory.ends_with('/') || directory.ends_with('\\') || directory.ends_with(':')) {
    return directory + name;
  }
  // The separator the path already uses; a backslash where it uses none.
  const bool slashes =
      directory.find('/') != std::string::npos && directory.find('\\') == std::string::npos;
  return directory + (slashes ? '/' : '\\') + name;
}

int open_list(const std::string& path) {
  if (path == "-") {
    return 0;
  }
  return system_open({.name = path, .path = path}, OpenHow::named);
}

void close_list(int fd, const std::string& path) {
  if (path != "-") {
    _close(fd);
  }
}

bool reader_went_away(int error_number) {
  // The C runtime keeps the system's reason of its last failed call; a closed
  // pipe shows as one of these (wine says "not connected").
  const auto reason = static_cast<DWORD>(_doserrno);
  return error_number == EPIPE || reason == ERROR_NO_DATA || reason == ERROR_BROKEN_PIPE ||
         reason == ERROR_PIPE_NOT_CONNECTED;
}

std::int64_t read_list(int fd, char* buffer, std::size_t size) {
  const HANDLE handle = handle_of(fd);
  if (GetFileType(handle) == FILE_TYPE_PIPE) {
    // Wait for the pipe's writer in short steps, so a stop is seen.
    DWORD available = 0;
    if (PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
      if (available == 0) {
        Sleep(50);
        return LIST_NOTHING_YET;
      }
      size = std::min<std::size_t>(size, available);
    } else if (GetLastError() == ERROR_BROKEN_PIPE) {
      return 0;  // the writer is gone and nothing is left
    }
    // A pipe that cannot be looked into is read as it comes, waiting.
  }
  return system_read(fd, buffer, size);
}

void share_memory_pools_when_space_is_limited() {}

bool room_for_another_thread() {
  return true;
}

bool output_is_regular(int fd) {
  return GetFileType(handle_of(fd)) == FILE_TYPE_DISK;
}

std::int64_t system_write(int fd, const void* data, std::size_t count) {
  return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(count, 1U << 30)));
}

std::uint64_t output_held_at_most(int /*fd*/) {
  return 0;
}

std::int64_t output_unread(int /*fd*/) {
  return -1;
}

bool output_reader_gone(int /*fd*/) {
  return false;
}

bool cut_output_back(int fd, std::uint64_t bytes) {
  const std::int64_t end = _telli64(fd);
  if (end < 0 || _filelengthi64(fd) != end || static_cast<std::uint64_t>(end) < bytes) {
    return false;
  }
  const std::int64_t whole = end - static_cast<std::int64_t>(bytes);
  return _chsize_s(fd, whole) == 0 && _lseeki64(fd, whole, SEEK_SET) == whole;
}

}  // namespace vauldry::scan
