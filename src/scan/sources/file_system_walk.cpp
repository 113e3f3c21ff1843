// The file-system walk: each directory listed through the library, its
// entries in byte order of their names, depth first, each judged by the
// metadata at its address and handed over as tasks.
#include "scan/sources/file_system_walk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "scan/records/left_out.h"
#include "scan/sources/ewf_reading.h"
#include "scan/sources/image_file_data.h"
#include "scan/sources/image_files.h"
#include "scan/sources/shadow_copies.h"
#include "scan/sources/shown_name.h"

namespace vauldry::scan {
namespace {

// Empties the library's read-ahead cache of an image, so what was read past
// damage is read again, and fails again, when something else needs it.
void forget_cached_reads(TSK_IMG_INFO& image) {
  pthread_mutex_lock(&image.cache_lock.mutex);
  std::fill(std::begin(image.cache_len), std::end(image.cache_len), std::size_t{0});
  pthread_mutex_unlock(&image.cache_lock.mutex);
}

// Whether a library message is about a damaged chunk of an EWF set.
bool image_damage_said(const std::string& message) {
  return message.find("failed its checksum or lies in a missing segment") != std::string::npos;
}

// Where a file of an image lies in its file system: its folder's chain of
// names, shared by the folder's files and folders, and its own name. The
// whole path is made only for a record that needs it.
struct ImagePlace {
  const std::shared_ptr<const PathNode>& folder;
  std::string name;
};

// In a view of an NTFS volume with shadow copies: each file of `made`
// judged against the views walked before; one whose bytes an earlier view
// gave under the same metadata (a store's file the live volume still
// holds as it was) is left null, to be counted wherever its names are
// met.
void judge_against_earlier_views(const ImageWalk& walk, const TSK_FS_FILE* handle,
                                 MadeFiles& made) {
  if (walk.snapshot_digests == nullptr) {
    return;
  }
  for (auto& [suffix, file] : made) {
    if (same_in_earlier_view(*walk.snapshot_digests, *file, handle->meta->seq)) {
      file = nullptr;
    }
  }
}

// Emits the tasks of one name: `NAME` for the file, `NAME:STREAM` for each
// stream; a file left null as the same as an earlier view's is counted.
bool emit_made(ImageWalk& walk, const ImagePlace& place, const MadeFiles& made) {
  for (const auto& [suffix, file] : made) {
    if (file == nullptr) {
      if (!walk.state.images.empty()) {
        ++walk.state.images.back().same_in_snapshot;
      }
      continue;
    }
    if (!walk.emit({.task = {.folder = place.folder,
                             .name = place.name + suffix,
                             .source = &IMAGE_FILES,
                             .item = file}})) {
      return false;
    }
  }
  return true;
}

// One entry of an image's directory being walked, as the library's listing
// gave it.
struct ImageEntry {
  std::string name;
  TSK_INUM_T address = 0;     // of its metadata
  bool deleted = false;       // the name itself is unallocated
  bool volume_label = false;  // a FAT entry with the volume-label bit
};

// The library names a FAT entry with the volume-label bit by its eleven
// name bytes and this mark; the walk shows it as a name (BASE.EXT) and says
// the bit as a mark of the record.
constexpr std::string_view VOLUME_LABEL_MARK = " (Volume Label Entry)";

// exFAT's label is an entry of its own kind, of no bytes, named as it is.
void take_volume_label(ImageEntry& entry, bool exfat) {
  if (!entry.name.ends_with(VOLUME_LABEL_MARK)) {
    return;
  }
  entry.volume_label = true;
  if (exfat) {
    return;
  }
  entry.name.resize(entry.name.size() - VOLUME_LABEL_MARK.size());
  if (entry.name.size() != 11) {
    return;  // not the eleven bytes: kept as given
  }
  const auto trimmed = [](std::string part) {
    part.erase(part.find_last_not_of(' ') + 1);
    return part;
  };
  const std::string base = trimmed(entry.name.substr(0, 8));
  const std::string extension = trimmed(entry.name.substr(8));
  if (!base.empty()) {
    entry.name = extension.empty() ? base : base + "." + extension;
  }
}

// One directory being walked: its entries in byte order of their names,
// copied out of the library's listing, which is closed at once (an open
// listing costs the library kilobytes, so a deep chain of folders would cost
// that per level), and the next to visit.
struct DirectoryFrame {
  std::vector<ImageEntry> entries{};
  std::size_t next = 0;
  std::shared_ptr<const PathNode> node{};  // its name, and its parent's chain
};

// A folder's whole path, for a record about the folder itself.
std::string node_path(const std::shared_ptr<const PathNode>& node) {
  return node->parent ? task_path({.folder = node->parent, .name = node->name}) : node->name;
}

// Sorts a folder's entries by name, marking first the names a hostile
// image could make look like another file's (see `shown_name`): a real
// root entry named "$OrphanFiles", and an entry with an earlier one's name
// and state but other metadata. (A deleted name beside a live one of the
// same name keeps it: `deleted` tells them apart, as it does in the
// library's listing.)
void sort_entries(DirectoryFrame& frame, const TSK_FS_INFO* fs) {
  constexpr std::string_view ORPHANS = "$OrphanFiles";
  std::vector<ImageEntry>& entries = frame.entries;
  if (!frame.node->parent) {
    for (ImageEntry& entry : entries) {
      if (entry.name == ORPHANS && entry.address != TSK_FS_ORPHANDIR_INUM(fs)) {
        entry.name = "%24" + entry.name.substr(1);
      }
    }
  }
  const auto by_name = [](const ImageEntry& a, const ImageEntry& b) { return a.name < b.name; };
  // Stable: entries of one name stay in the listing's order, so the first
  // of a name and state keeps it.
  std::stable_sort(entries.begin(), entries.end(), by_name);
  bool renamed = false;
  for (std::size_t start = 0; start < entries.size();) {
    std::size_t end = start + 1;
    while (end < entries.size() && entries[end].name == entries[start].name) {
      ++end;
    }
    for (const bool deleted : {false, true}) {
      const ImageEntry* first = nullptr;
      for (std::size_t i = start; i < end; ++i) {
        ImageEntry& entry = entries[i];
        if (entry.deleted != deleted) {
          continue;
        }
        if (first == nullptr) {
          first = &entry;
        } else if (entry.address != first->address) {
          entry.name += "%00" + std::to_string(entry.address);
          renamed = true;
        }
      }
    }
    start = end;
  }
  if (renamed) {
    std::stable_sort(entries.begin(), entries.end(), by_name);
  }
}

// Lists a directory for the walk; false (and a task with the reason) when
// the library cannot read it.
bool open_frame(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                TSK_INUM_T inode, std::shared_ptr<const PathNode> node,
                std::vector<DirectoryFrame>& frames, bool& go_on) {
  TSK_FS_DIR* directory = tsk_fs_dir_open_meta(fs->fs, inode);
  std::string damage;
  if (directory == nullptr && walk.image->ewf != nullptr) {
    // A damaged chunk in what the library reads to list it (the folder, or
    // every entry, for orphans): listed again reading that chunk as zeros,
    // and said.
    const std::string first_try = library_error("the directory cannot be read");
    ewf_tolerate(*walk.image->ewf, true);
    directory = tsk_fs_dir_open_meta(fs->fs, inode);
    ewf_tolerate(*walk.image->ewf, false);
    damage = ewf_tolerated(*walk.image->ewf);
    forget_cached_reads(*walk.image->image);  // the zeros read so are not to be met again
    if (directory == nullptr) {
      tsk_error_reset();
      go_on = emit_problem(walk, node_path(node), first_try, fs, static_cast<std::uint64_t>(inode));
      return false;
    }
  }
  if (directory == nullptr) {
    go_on = emit_problem(walk, node_path(node), library_error("the directory cannot be read"), fs,
                         static_cast<std::uint64_t>(inode));
    return false;
  }
  if (!damage.empty() &&
      !emit_problem(walk, node_path(node),
                    "listed with damaged bytes read as zeros, so entries may be missing: " + damage,
                    fs, static_cast<std::uint64_t>(inode))) {
    tsk_fs_dir_close(directory);
    go_on = false;
    return false;
  }
  DirectoryFrame frame{.node = std::move(node)};
  const std::size_t count = tsk_fs_dir_getsize(directory);
  for (std::size_t i = 0; i < count; ++i) {
    const TSK_FS_NAME* name = tsk_fs_dir_get_name(directory, i);
    if (name != nullptr && name->name != nullptr && !TSK_FS_ISDOT(name->name)) {
      // ':' reads as a stream where the file system has them (NTFS's
      // named streams, HFS+'s resource forks).
      const bool streams = TSK_FS_TYPE_ISNTFS(fs->fs->ftype) || TSK_FS_TYPE_ISHFS(fs->fs->ftype);
      frame.entries.push_back({.name = shown_name(name->name, streams),
                               .address = name->meta_addr,
                               .deleted = (name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0});
      if (TSK_FS_TYPE_ISFAT(fs->fs->ftype)) {
        take_volume_label(frame.entries.back(), fs->fs->ftype == TSK_FS_TYPE_EXFAT);
      }
    }
  }
  tsk_fs_dir_close(directory);
  tsk_error_reset();
  sort_entries(frame, fs->fs);
  frames.push_back(std::move(frame));
  return true;
}

// What the walk does after one directory entry: go on or stop, and whether
// to list a folder next.
struct Visit {
  bool go_on = true;
  bool descend = false;
  TSK_INUM_T inode = 0;
  std::string name{};
};

// The FAT volume label: a directory entry with the volume-label bit and
// no bytes.
bool is_volume_label(const TSK_FS_FILE* file, const ImageEntry& entry) {
  return entry.volume_label && file->meta->size == 0;
}

// Emits the tasks of a regular file under one of its names; a live file
// with more names keeps what it made for the others.
bool visit_file(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                const ImagePlace& place, TSK_FS_FILE* file, TSK_INUM_T address, bool deleted,
                bool volume_label) {
  MadeFiles made = file_tasks(walk, fs, file, deleted, volume_label);
  judge_against_earlier_views(walk, file, made);
  const bool go_on = emit_made(walk, place, made);
  if (!deleted && file->meta->nlink > 1) {
    constexpr std::size_t MOST_LINKED = 65536;  // the memory this may take, bounded
    if (walk.linked.size() >= MOST_LINKED) {
      walk.linked.clear();
    }
    walk.linked.emplace(address, std::move(made));
  }
  return go_on;
}

// Emits the tasks of a folder's streams and has it listed next, unless it
// was walked before.
void visit_folder(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                  const ImagePlace& place, TSK_FS_FILE* file, bool deleted,
                  std::unordered_set<TSK_INUM_T>& entered, Visit& visit) {
  // Only NTFS folders have data streams; elsewhere their attributes are
  // not even loaded.
  if (TSK_FS_TYPE_ISNTFS(fs->fs->ftype)) {
    MadeFiles streams = folder_streams(walk, fs, file, deleted);
    judge_against_earlier_views(walk, file, streams);
    visit.go_on = emit_made(walk, place, streams);
  }
  visit.inode = file->meta->addr;
  visit.descend = visit.go_on && entered.insert(visit.inode).second;
  if (!visit.descend && visit.go_on) {
    count_left_out(walk.state.image_left_out, LeftOut::folder_met_before);
  }
}

// Emits the task of one directory entry, or counts why it has none; a
// folder is listed next unless it was walked before. Every name is judged
// by the metadata at its address, whether or not its sequence number still
// matches (an NTFS entry freed on deletion had its number raised; an orphan
// has none): metadata still free is a deleted file, with the data the entry
// maps; metadata a live file took over under a deleted name is
// reallocated.
Visit visit_entry(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                  const DirectoryFrame& frame, const ImageEntry& entry,
                  std::unordered_set<TSK_INUM_T>& entered) {
  if (const auto linked = walk.linked.find(entry.address);
      !entry.deleted && linked != walk.linked.end()) {
    return {.go_on = emit_made(walk, {.folder = frame.node, .name = entry.name}, linked->second)};
  }
  TSK_FS_FILE* file = tsk_fs_file_open_meta(fs->fs, nullptr, entry.address);
  if (file == nullptr || file->meta == nullptr) {
    tsk_fs_file_close(file);
    const std::string why = library_error("");
    if (stopping(walk.access)) {
      return {.go_on = false};  // the stop failed the read, not the image
    }
    if (!image_damage_said(why)) {
      count_left_out(walk.state.image_left_out, LeftOut::no_metadata);
      return {};
    }
    // Its metadata lies in a damaged chunk: said, never left out unseen.
    return {.go_on = emit_problem(walk, task_path({.folder = frame.node, .name = entry.name}), why,
                                  fs, static_cast<std::uint64_t>(entry.address))};
  }
  tsk_error_reset();
  Visit visit{.name = entry.name};
  const ImagePlace place{.folder = frame.node, .name = visit.name};
  const bool meta_deleted = (file->meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
  const TSK_FS_META_TYPE_ENUM type = file->meta->type;
  if (!meta_deleted && entry.deleted) {
    // A deleted name whose metadata a live file took over: its bytes are
    // that file's, which is scanned under its own name. (A live name whose
    // sequence number does not match its live entry is scanned: no other
    // name may lead to those bytes.)
    tsk_fs_file_close(file);
    count_left_out(walk.state.image_left_out, LeftOut::reallocated);
    return {};
  }
  const bool deleted = entry.deleted || meta_deleted;
  if (type == TSK_FS_META_TYPE_REG && is_volume_label(file, entry)) {
    count_left_out(walk.state.image_left_out, LeftOut::volume_label);
  } else if (type == TSK_FS_META_TYPE_REG) {
    visit.go_on = visit_file(walk, fs, place, file, entry.address, deleted, entry.volume_label);
  } else if (type == TSK_FS_META_TYPE_DIR || type == TSK_FS_META_TYPE_VIRT_DIR) {
    visit_folder(walk, fs, place, file, deleted, entered, visit);
  } else {
    count_left_out(walk.state.image_left_out, LeftOut::not_a_file);
  }
  tsk_fs_file_close(file);
  return visit;
}

}  // namespace

// Walks a file system from its root, depth first.
bool walk_file_system(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                      const std::string& root_path) {
  std::vector<DirectoryFrame> frames;
  std::unordered_set<TSK_INUM_T> entered{fs->fs->root_inum};
  walk.linked.clear();  // inodes name files of one file system only
  bool go_on = true;
  const auto root = std::make_shared<const PathNode>(PathNode{.name = root_path});
  // The root's own streams: it has no name but ".", as the library's
  // listing shows them.
  if (TSK_FS_TYPE_ISNTFS(fs->fs->ftype)) {
    if (TSK_FS_FILE* folder = tsk_fs_file_open_meta(fs->fs, nullptr, fs->fs->root_inum)) {
      MadeFiles streams = folder_streams(walk, fs, folder, false);
      judge_against_earlier_views(walk, folder, streams);
      go_on = emit_made(walk, {.folder = root, .name = "."}, streams);
      tsk_fs_file_close(folder);
    }
    tsk_error_reset();
  }
  if (!go_on) {
    return false;
  }
  if (!open_frame(walk, fs, fs->fs->root_inum, root, frames, go_on)) {
    return go_on;
  }
  for (std::uint64_t visited = 1; !frames.empty(); ++visited) {
    if (stopping(walk.access) ||
        (visited % ENTRIES_BETWEEN_LOOKS == 0 && !between_entries(walk.state, walk.access))) {
      return false;
    }
    DirectoryFrame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      frames.pop_back();
      continue;
    }
    const ImageEntry& entry = frame.entries[frame.next++];
    Visit visit = visit_entry(walk, fs, frame, entry, entered);
    if (visit.descend &&
        !open_frame(walk, fs, visit.inode,
                    std::make_shared<const PathNode>(
                        PathNode{.parent = frames.back().node, .name = std::move(visit.name)}),
                    frames, go_on) &&
        !go_on) {
      return false;
    }
    if (!visit.go_on) {
      return false;
    }
  }
  return true;
}

}  // namespace vauldry::scan
