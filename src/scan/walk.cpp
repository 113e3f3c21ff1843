#include "walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vauldry::scan {
namespace {

enum class EntryKind { directory, file, skipped };

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

std::string child_path(const std::string& directory, const std::string& name) {
  return directory.ends_with('/') ? directory + name : directory + '/' + name;
}

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) {
    return EntryKind::directory;
  }
  return S_ISREG(mode) ? EntryKind::file : EntryKind::skipped;
}

// Reads the entries of an open directory (taking its descriptor), sorted by
// the bytes of their names; false with errno set when reading failed.
bool read_entries(int fd, std::vector<Entry>& entries) {
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  errno = 0;
  while (const dirent* entry = readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      entries.push_back({std::string(name), entry->d_type});
    }
    errno = 0;
  }
  const int error = errno;
  closedir(directory);
  errno = error;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return error == 0;
}

// With -L each directory and file is visited once, whatever the links that
// lead to it; false when it was met before.
bool first_visit(WalkState& state, const struct stat& status) {
  return !state.follow || state.visited.insert({status.st_dev, status.st_ino}).second;
}

bool walk_directory(const std::string& path, bool named, WalkState& state, const FileAccess& access,
                    const EmitTask& emit);

bool visit_entry(const std::string& directory, const Entry& entry, WalkState& state,
                 const FileAccess& access, const EmitTask& emit) {
  const std::string path = child_path(directory, entry.name);
  EntryKind kind = entry.type == DT_DIR   ? EntryKind::directory
                   : entry.type == DT_REG ? EntryKind::file
                                          : EntryKind::skipped;
  const bool link = entry.type == DT_LNK;
  struct stat status {};
  if (entry.type == DT_UNKNOWN || (link && state.follow) ||
      (state.follow && kind == EntryKind::file)) {
    // The type, or with -L the identity, needs the inode itself.
    const int result = state.follow ? stat(path.c_str(), &status) : lstat(path.c_str(), &status);
    kind = result == 0 ? kind_of(status.st_mode) : EntryKind::skipped;
    if (result == 0 && kind == EntryKind::file && !first_visit(state, status)) {
      kind = EntryKind::skipped;
    }
  } else if (link) {
    kind = EntryKind::skipped;  // links are not followed in walks without -L
  }
  switch (kind) {
    case EntryKind::directory:
      return walk_directory(path, false, state, access, emit);
    case EntryKind::file:
      return emit({.task = {.path = path, .named = false, .follow = state.follow}});
    case EntryKind::skipped:
      break;
  }
  ++state.skipped;
  return true;
}

bool walk_directory(const std::string& path, bool named, WalkState& state, const FileAccess& access,
                    const EmitTask& emit) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (named || state.follow ? 0 : O_NOFOLLOW);
  const int fd = access.open(path.c_str(), flags);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    const int error = errno;
    if (fd >= 0) {
      close(fd);
    }
    return emit({.task = {.path = path, .named = named}, .error = error});
  }
  const FileIdentity identity{status.st_dev, status.st_ino};
  // A directory inside itself (a bind mount, or a link with -L) ends here.
  if (std::find(state.open_directories.begin(), state.open_directories.end(), identity) !=
          state.open_directories.end() ||
      (!named && !first_visit(state, status))) {
    close(fd);
    ++state.skipped;
    return true;
  }
  if (state.follow) {
    state.visited.insert(identity);
  }
  std::vector<Entry> entries;
  if (!read_entries(fd, entries)) {
    return emit({.task = {.path = path, .named = named}, .error = errno});
  }
  state.open_directories.push_back(identity);
  bool going_on = true;
  for (const Entry& entry : entries) {
    going_on = visit_entry(path, entry, state, access, emit);
    if (!going_on) {
      break;
    }
  }
  state.open_directories.pop_back();
  return going_on;
}

}  // namespace

bool expand_named_path(const std::string& path, WalkState& state, const FileAccess& access,
                       const EmitTask& emit) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    return emit({.task = {.path = path, .named = true}, .error = errno});
  }
  if (S_ISDIR(status.st_mode)) {
    return walk_directory(path, true, state, access, emit);
  }
  return emit({.task = {.path = path, .named = true, .follow = true}});
}

}  // namespace vauldry::scan
