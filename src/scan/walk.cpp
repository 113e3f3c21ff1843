#include "walk.h"

#include <algorithm>
#include <cerrno>

namespace vauldry::scan {
namespace {

// With -L each directory and file is visited once, whatever the links that
// lead to it; false when it was met before.
bool first_visit(WalkState& state, const FileIdentity& identity) {
  return !state.follow || state.visited.insert(identity).second;
}

bool walk_directory(const std::string& path, bool named, WalkState& state, const FileAccess& access,
                    const EmitTask& emit);

bool visit_entry(const std::string& directory, const DirectoryEntry& entry, WalkState& state,
                 const FileAccess& access, const EmitTask& emit) {
  const std::string path = child_path(directory, entry.name);
  FileKind kind = entry.kind;
  if (kind == FileKind::unknown ||
      (state.follow && (kind == FileKind::link || kind == FileKind::regular))) {
    // The kind, or with -L the identity, needs the file itself.
    const PathInfo info = path_info(path, state.follow);
    kind = info.error != 0 ? FileKind::other : info.kind;
    if (kind == FileKind::regular && !first_visit(state, info.identity)) {
      kind = FileKind::other;
    }
  }
  switch (kind) {
    case FileKind::directory:
      return walk_directory(path, false, state, access, emit);
    case FileKind::regular:
      return emit({.task = {.path = path, .named = false, .follow = state.follow}});
    case FileKind::link:  // links are not followed in walks without -L
    case FileKind::other:
    case FileKind::unknown:
      break;
  }
  ++state.skipped;
  return true;
}

bool walk_directory(const std::string& path, bool named, WalkState& state, const FileAccess& access,
                    const EmitTask& emit) {
  DirectoryListing listing;
  const int error = access.list_directory(path, named || state.follow, listing);
  if (error != 0) {
    return emit({.task = {.path = path, .named = named}, .error = error});
  }
  // A directory inside itself (a bind mount, or a link with -L) ends here.
  const auto among = [&](const std::vector<FileIdentity>& identities) {
    return std::find(identities.begin(), identities.end(), listing.identity) != identities.end();
  };
  if (named && among(state.left_out)) {
    // Named, so reported: the scan's own output is not read.
    return emit({.task = {.path = path, .named = true}, .refusal = OWN_OUTPUT_FOLDER});
  }
  if (among(state.open_directories) || among(state.left_out) ||
      (!named && !first_visit(state, listing.identity))) {
    ++state.skipped;
    return true;
  }
  if (state.follow) {
    state.visited.insert(listing.identity);
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  state.open_directories.push_back(listing.identity);
  bool going_on = true;
  for (const DirectoryEntry& entry : listing.entries) {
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
  const PathInfo info = path_info(path, true);
  if (info.error != 0) {
    return emit({.task = {.path = path, .named = true}, .error = info.error});
  }
  if (info.kind == FileKind::directory) {
    return walk_directory(path, true, state, access, emit);
  }
  return emit({.task = {.path = path, .named = true, .follow = true}});
}

}  // namespace vauldry::scan
