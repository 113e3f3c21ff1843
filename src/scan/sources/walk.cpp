#include "scan/sources/walk.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace vauldry::scan {
namespace {

constexpr FileIdentity EMPTY_SLOT{std::numeric_limits<std::uint64_t>::max(),
                                  std::numeric_limits<std::uint64_t>::max()};

// Why the walk could not go back into a directory it had let go of.
constexpr const char* REPLACED_DURING_WALK =
    "moved or replaced during the walk; the rest of it was not walked";

std::size_t hash_of(const FileIdentity& identity) {
  // splitmix64's finaliser over both halves.
  std::uint64_t x = identity.first * 0x9E3779B97F4A7C15ull ^ identity.second;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::size_t>(x ^ (x >> 31));
}

struct IdentityHash {
  std::size_t operator()(const FileIdentity& identity) const { return hash_of(identity); }
};

// Puts `identity` in the first free slot from its hash (the table's size is
// a power of two); false when it is there already.
bool place(std::vector<FileIdentity>& slots, const FileIdentity& identity) {
  const std::size_t mask = slots.size() - 1;
  for (std::size_t at = hash_of(identity) & mask;; at = (at + 1) & mask) {
    if (slots[at] == identity) {
      return false;
    }
    if (slots[at] == EMPTY_SLOT) {
      slots[at] = identity;
      return true;
    }
  }
}

// One directory on the walk's way down.
struct Frame {
  SharedDirectory directory{};             // null while let go of, to stay within the limit
  std::shared_ptr<const PathNode> node{};  // its path, for the records of its files
  FileIdentity identity{};
  std::string name{};  // in its parent (the named path for the first): the way back from above
  std::vector<DirectoryEntry> entries{};  // sorted by the bytes of their names
  std::size_t next = 0;                   // the entry to visit next
  std::size_t path_length = 0;            // the walk's path is this long here
};

struct Walk {
  WalkState& state;
  const FileAccess& access;
  const EmitTask& emit;
  std::string path{};           // of the directory or entry at hand
  std::vector<Frame> frames{};  // the named directory first
  // Where the first frame lies when it is not a named path: a folder found
  // in place of a walked file, in its folder (held open, on POSIX).
  std::shared_ptr<const PathNode> base_node{};
  SharedDirectory base{};
  // The frames' identities: a directory met again inside itself (a bind
  // mount, or a link with -L) is not entered.
  std::unordered_set<FileIdentity, IdentityHash> ancestors{};
  std::size_t open_frames = 0;  // frames that hold a descriptor
  std::size_t lowest_open = 0;  // no frame below this one holds one
  std::uint64_t device = 0;     // of the named directory, for -x
};

// With -L each directory and file is visited once, whatever the links that
// lead to it; false when it was met before.
bool first_visit(WalkState& state, const FileIdentity& identity) {
  return !state.follow || insert_identity(state.visited, identity);
}

bool left_out(const WalkState& state, const FileIdentity& identity) {
  return std::find(state.left_out.begin(), state.left_out.end(), identity) != state.left_out.end();
}

// Lets go of the highest frames' descriptors while the walk holds too many;
// the frame at hand always keeps its own.
void keep_within_limit(Walk& walk) {
  while (walk.open_frames > walk.state.max_open_directories &&
         walk.lowest_open + 1 < walk.frames.size()) {
    Frame& frame = walk.frames[walk.lowest_open++];
    if (holds_descriptor(frame.directory)) {
      frame.directory.reset();  // tasks of its files may still hold it open
      --walk.open_frames;
    }
  }
}

// How many entries are sorted or merged in one stretch: a long listing is
// sorted in pieces merged pairwise, the stop looked at between stretches,
// so it is not held for the whole sort (a tenth of a second and more for
// half a million names).
constexpr std::size_t SORTED_AT_ONCE = 8192;

bool name_before(const DirectoryEntry& a, const DirectoryEntry& b) {
  return a.name < b.name;
}

// Sorts the entries by the bytes of their names; false when the stop came
// first (the entries are then in no order).
bool sort_entries(std::vector<DirectoryEntry>& entries, const FileAccess& access) {
  const std::size_t count = entries.size();
  const auto at = [count](std::vector<DirectoryEntry>& in, std::size_t index) {
    return in.begin() + static_cast<std::ptrdiff_t>(std::min(index, count));
  };
  for (std::size_t start = 0; start < count; start += SORTED_AT_ONCE) {
    if (start > 0 && stopping(access)) {
      return false;
    }
    std::sort(at(entries, start), at(entries, start + SORTED_AT_ONCE), name_before);
  }
  if (count <= SORTED_AT_ONCE) {
    return true;
  }
  // Runs of `width` merged from `from` into `into`, then the other way:
  // each pass fills `into` from its start, so it is only reserved (filled
  // whole at once, it would hold the stop while its pages are touched).
  std::vector<DirectoryEntry> other;
  other.reserve(count);
  std::vector<DirectoryEntry>* from = &entries;
  std::vector<DirectoryEntry>* into = &other;
  for (std::size_t width = SORTED_AT_ONCE; width < count; width *= 2) {
    into->clear();
    for (std::size_t start = 0; start < count; start += 2 * width) {
      auto left = at(*from, start);
      const auto middle = at(*from, start + width);
      auto right = middle;
      const auto end = at(*from, start + 2 * width);
      while (left != middle || right != end) {
        if (stopping(access)) {
          return false;
        }
        for (std::size_t stretch = 0; stretch < SORTED_AT_ONCE && (left != middle || right != end);
             ++stretch) {
          const bool from_right = left == middle || (right != end && name_before(*right, *left));
          into->push_back(std::move(from_right ? *right++ : *left++));
        }
      }
    }
    std::swap(from, into);
  }
  if (from != &entries) {
    entries.swap(other);
  }
  return true;
}

// Opens and lists a directory, looking at the stop between pieces of a long
// listing; ECANCELED once the stop has come.
int list_directory(Walk& walk, const FileTarget& target, bool follow_links,
                   DirectoryListing& listing) {
  listing.stop = [&access = walk.access] { return stopping(access); };
  const int error = walk.access.open_directory(target, follow_links, listing);
  listing.stop = nullptr;
  return error;
}

// Goes into a listed directory, its entries sorted; false when the stop
// came during the sort (the directory is closed).
bool push_frame(Walk& walk, DirectoryListing& listing, std::string name) {
  if (!sort_entries(listing.entries, walk.access)) {
    close_directory(listing.fd);
    return false;
  }
  auto node = std::make_shared<const PathNode>(
      PathNode{.parent = walk.frames.empty() ? walk.base_node : walk.frames.back().node,
               .name = name,
               .identity = listing.identity});
  Frame frame{.directory = share_directory(listing.fd),
              .node = std::move(node),
              .identity = listing.identity,
              .name = std::move(name),
              .entries = std::move(listing.entries),
              .path_length = walk.path.size()};
  walk.open_frames += holds_descriptor(frame.directory) ? 1 : 0;
  walk.ancestors.insert(frame.identity);
  walk.frames.push_back(std::move(frame));
  keep_within_limit(walk);
  return true;
}

// Which of the frames `start` .. `at` to keep open when all are opened
// again and `room` descriptors are free: all when they fit, else `at` and
// frames at distances below it growing by a constant factor, so that
// walking back up a deep tree opens each folder a small number of times
// (checkpoints spaced as in the reversal of a long list), however small
// the room. Gives the distances below `at`, nearest first.
std::vector<std::size_t> distances_to_keep(std::size_t start, std::size_t at, std::size_t room) {
  const std::size_t count = at - start + 1;
  std::vector<std::size_t> kept;
  if (count <= room) {
    for (std::size_t distance = 0; distance < count; ++distance) {
      kept.push_back(distance);
    }
    return kept;
  }
  const double factor = std::pow(static_cast<double>(count), 1.0 / static_cast<double>(room));
  double reach = 1.0;
  for (std::size_t k = 0; k < room; ++k, reach *= factor) {
    const std::size_t distance =
        std::max(kept.empty() ? 0 : kept.back() + 1, static_cast<std::size_t>(reach) - 1);
    if (distance >= count) {
      break;
    }
    kept.push_back(distance);
  }
  return kept;
}

// Opens frame `at` again, down from its nearest ancestor the walk holds (or
// from the named path), by each frame's name in the one above it, checking
// each identity: a folder let go of is trusted only where the walk left it,
// and a folder reached through a link (-L) is found again by that link. It
// keeps open the frames on the way that distances_to_keep names. Gives -1
// with errno set, and in `failed` the first frame that could not be opened
// (ESTALE: it was moved or replaced), when it cannot.
int reopen_frame(Walk& walk, std::size_t at, std::size_t& failed) {
  std::size_t start = at;
  while (start > 0 && !holds_descriptor(walk.frames[start - 1].directory)) {
    --start;
  }
  const std::size_t room = walk.state.max_open_directories > walk.open_frames
                               ? walk.state.max_open_directories - walk.open_frames
                               : 1;
  const std::vector<std::size_t> kept = distances_to_keep(start, at, room);
  auto next_kept = kept.rbegin();  // farthest first, as the frames are opened
  int above = start == 0 ? NO_DIRECTORY : *walk.frames[start - 1].directory;
  bool above_kept = true;  // held already, or kept: not for this loop to close
  int fd = -1;
  for (std::size_t i = start; i <= at; ++i) {
    Frame& frame = walk.frames[i];
    const bool named = i == 0 && !walk.base;
    if (i == 0 && walk.base) {
      above = *walk.base;  // a folder found in place of a file: in that file's folder
    }
    fd = reopen_directory(named ? FileTarget{.name = frame.name, .path = frame.name}
                                : FileTarget{.directory = above, .name = frame.name},
                          named || walk.state.follow, frame.identity);
    ++walk.state.reopened;
    const int error = errno;
    if (!above_kept) {
      close_directory(above);
    }
    if (fd < 0) {
      failed = i;
#ifdef ESTALE  // POSIX (Windows holds no folder open, so lets none go)
      // Gone from under its name, or a link or other file there now: moved.
      errno = error == ENOENT || error == ENOTDIR || error == ELOOP ? ESTALE : error;
#else
      errno = error;
#endif
      return -1;
    }
    above_kept = next_kept != kept.rend() && at - i == *next_kept;
    if (above_kept) {
      ++next_kept;
      if (i != at) {
        frame.directory = share_directory(fd);
        ++walk.open_frames;
        walk.lowest_open = std::min(walk.lowest_open, i);
      }
    }
    above = fd;
  }
  return fd;
}

// Goes back up from a directory whose entries are all visited.
bool leave_directory(Walk& walk) {
  Frame& done = walk.frames.back();
  walk.open_frames -= holds_descriptor(done.directory) ? 1 : 0;
  walk.ancestors.erase(done.identity);
  walk.frames.pop_back();
  if (walk.frames.empty()) {
    return true;
  }
  const std::size_t top = walk.frames.size() - 1;
  Frame& parent = walk.frames[top];
  walk.lowest_open = std::min(walk.lowest_open, top);
  if (parent.directory || parent.next == parent.entries.size()) {
    return true;  // held, or nothing left in it to open
  }
  std::size_t failed = top;
  const int fd = reopen_frame(walk, top, failed);
  if (fd >= 0) {
    parent.directory = share_directory(fd);
    ++walk.open_frames;
    return true;
  }
  const int error = errno;
  for (std::size_t i = failed; i <= top; ++i) {
    // The rest of the folder that is gone, and of all below it, cannot be
    // reached where the walk left it.
    walk.frames[i].next = walk.frames[i].entries.size();
  }
  walk.path.resize(walk.frames[failed].path_length);
#ifdef ESTALE  // POSIX: the folder held was moved or replaced (Windows has no such error)
  if (error == ESTALE) {
    return walk.emit({.task = {.path = walk.path}, .refusal = REPLACED_DURING_WALK});
  }
#endif
  return walk.emit({.task = {.path = walk.path}, .error = error});  // the system's reason
}

// Opens the directory `target` names (the walk's path) and goes into it,
// unless it is one the walk must not enter.
bool enter_directory(Walk& walk, const FileTarget& target, std::string name) {
  if (walk.state.follow) {
    // With -L a folder can be met again through another link: one already
    // walked, or one the walk is inside, is skipped before it is listed.
    const PathInfo info = target_info(target, true);
    if (info.error == 0 && (walk.ancestors.contains(info.identity) ||
                            holds_identity(walk.state.visited, info.identity))) {
      ++walk.state.skipped;
      return true;
    }
  }
  DirectoryListing listing;
  const int error = list_directory(walk, target, walk.state.follow, listing);
  if (error != 0) {
    // A listing the stop cut short is no error: the walk ends here.
    return error == ECANCELED && stopping(walk.access)
               ? false
               : walk.emit({.task = {.path = walk.path}, .error = error});
  }
  const bool enter = !walk.ancestors.contains(listing.identity) &&
                     !left_out(walk.state, listing.identity) &&
                     (!walk.state.one_file_system || listing.identity.first == walk.device) &&
                     first_visit(walk.state, listing.identity);
  if (!enter) {
    close_directory(listing.fd);
    ++walk.state.skipped;
    return true;
  }
  return push_frame(walk, listing, std::move(name));
}

bool visit_entry(Walk& walk, const DirectoryEntry& entry) {
  const Frame& frame = walk.frames.back();
  const FileTarget target{.directory = frame.directory ? *frame.directory : NO_DIRECTORY,
                          .name = entry.name,
                          .path = walk.path};
  FileKind kind = entry.kind;
  if (kind == FileKind::unknown ||
      (walk.state.follow && (kind == FileKind::link || kind == FileKind::regular))) {
    // The kind, or with -L the identity, needs the file itself.
    const PathInfo info = target_info(target, walk.state.follow);
    kind = info.error != 0 ? FileKind::other : info.kind;
    if (kind == FileKind::regular && !first_visit(walk.state, info.identity)) {
      kind = FileKind::other;
    }
  }
  switch (kind) {
    case FileKind::directory:
      return enter_directory(walk, target, entry.name);
    case FileKind::regular:
      return walk.emit({.task = {.folder = frame.node,
                                 .directory = frame.directory,
                                 .name = entry.name,
                                 .named = false,
                                 .follow = walk.state.follow}});
    case FileKind::link:  // links are not followed in walks without -L
    case FileKind::other:
    case FileKind::unknown:
      break;
  }
  ++walk.state.skipped;
  return true;
}

// Visits the frames' entries, depth first, until the walk is done or stops.
bool walk_frames(Walk& walk) {
  for (std::uint64_t visited = 1; !walk.frames.empty(); ++visited) {
    // A long stretch without files (empty folders, FIFOs) still sees the
    // stop, and what was found before it goes to the workers.
    if (visited % ENTRIES_BETWEEN_LOOKS == 0 && !between_entries(walk.state, walk.access)) {
      return false;
    }
    Frame& frame = walk.frames.back();
    if (frame.next == frame.entries.size()) {
      if (!leave_directory(walk)) {
        return false;
      }
      continue;
    }
    const DirectoryEntry entry = std::move(frame.entries[frame.next++]);
    walk.path.resize(frame.path_length);
    append_child(walk.path, entry.name);
    if (!visit_entry(walk, entry)) {
      return false;
    }
  }
  return true;
}

bool walk_named_directory(const std::string& path, WalkState& state, const FileAccess& access,
                          const EmitTask& emit) {
  Walk walk{.state = state, .access = access, .emit = emit, .path = path};
  DirectoryListing listing;
  const int error = list_directory(walk, {.name = path, .path = path}, true, listing);
  if (error == ECANCELED && stopping(access)) {
    return false;
  }
  if (error != 0) {
    return emit({.task = {.path = path, .named = true}, .error = error});
  }
  if (left_out(state, listing.identity)) {
    // Named, so reported: the scan's own output is not read.
    close_directory(listing.fd);
    return emit({.task = {.path = path, .named = true}, .refusal = OWN_OUTPUT_FOLDER});
  }
  if (state.follow) {
    insert_identity(state.visited, listing.identity);
  }
  walk.device = listing.identity.first;
  return push_frame(walk, listing, path) && walk_frames(walk);
}

}  // namespace

bool between_entries(const WalkState& state, const FileAccess& access) {
  if (stopping(access)) {
    return false;
  }
  return !state.progress || state.progress({}, 0);
}

bool holds_identity(const IdentitySet& set, const FileIdentity& identity) {
  if (identity == EMPTY_SLOT) {
    return set.holds_empty_marker;
  }
  if (set.slots.empty()) {
    return false;
  }
  const std::size_t mask = set.slots.size() - 1;
  for (std::size_t at = hash_of(identity) & mask; set.slots[at] != EMPTY_SLOT;
       at = (at + 1) & mask) {
    if (set.slots[at] == identity) {
      return true;
    }
  }
  return false;
}

bool insert_identity(IdentitySet& set, const FileIdentity& identity) {
  if (identity == EMPTY_SLOT) {
    const bool added = !set.holds_empty_marker;
    set.holds_empty_marker = true;
    return added;
  }
  if ((set.count + 1) * 10 > set.slots.size() * 7) {
    std::vector<FileIdentity> larger(std::max<std::size_t>(64, set.slots.size() * 2), EMPTY_SLOT);
    for (const FileIdentity& held : set.slots) {
      if (held != EMPTY_SLOT) {
        place(larger, held);
      }
    }
    set.slots = std::move(larger);
  }
  if (!place(set.slots, identity)) {
    return false;
  }
  ++set.count;
  return true;
}

bool walk_swapped_folder(const ScanTask& task, WalkState& state, const FileAccess& access,
                         const EmitTask& emit) {
  Walk walk{.state = state,
            .access = access,
            .emit = emit,
            .path = task_path(task),
            .base_node = task.folder,
            .base = task.directory};
  // The folders the walk was inside when it listed the file: one of them
  // met again (a bind mount, or a link with -L) is not entered. Their
  // file system is the named folder's (with -x the walk never left it).
  for (const PathNode* node = task.folder.get(); node != nullptr; node = node->parent.get()) {
    walk.ancestors.insert(node->identity);
    walk.device = node->identity.first;
  }
  const FileTarget target =
      holds_descriptor(task.directory)
          ? FileTarget{.directory = *task.directory, .name = task.name}
          : FileTarget{.name = walk.path, .path = walk.path};  // walks by paths (Windows)
  return enter_directory(walk, target, task.name) && walk_frames(walk);
}

bool expand_named_path(const std::string& path, WalkState& state, const FileAccess& access,
                       const EmitTask& emit) {
  const PathInfo info = path_info(path, true);
  if (info.error != 0) {
    return emit({.task = {.path = path, .named = true}, .error = info.error});
  }
  if (info.kind == FileKind::directory) {
    return walk_named_directory(path, state, access, emit);
  }
  return emit({.task = {.path = path, .named = true, .follow = true}});
}

}  // namespace vauldry::scan
