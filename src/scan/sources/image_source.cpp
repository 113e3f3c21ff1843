#include "scan/sources/image_source.h"

#include "scan/sources/image_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "scan/evidence/file_hashes.h"
#include "scan/sources/byte_fields.h"
#include "scan/sources/ewf_reading.h"
#include "scan/sources/image_kind.h"
#include "scan/sources/image_files.h"
#include "scan/sources/image_reading.h"
#include "scan/text/text.h"

// The ext file systems' own record, for their inode size (after libtsk.h,
// which it needs).
#include <tsk/fs/tsk_ext2fs.h>

namespace vauldry::scan {
namespace {

// What an image file's header says it is.
enum class Container { raw, ewf, vmdk, vhd, other, qcow };

// How an image file's start reads: its container, what a signature whose
// header does not hold looked like, and why it would be refused as a
// compressed file should nothing be found in it read raw (a disk's boot
// code, or the first KiB an ext2 volume leaves unused, may start with the
// same bytes as any of these).
struct ImageStart {
  Container container = Container::raw;
  const char* looks_like = nullptr;
  const char* compressed = nullptr;
};

// The library's own detection opens the image as each container type in
// turn, and leaks what it allocated for every type that failed (libvmdk's
// and libvhdi's handles); the known containers are told apart here by
// their validated headers, so the library is named the right type and
// tries no other. A signature of another type the library knows (AFF) is
// left to its detection.
ImageStart image_start(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> head(IMAGE_HEAD_BYTES);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::span<const std::uint8_t> bytes(head);
  ImageStart start{.compressed = compression_refusal(bytes)};
  // A VHD ends with its footer; a dynamic one also starts with a copy.
  std::vector<std::uint8_t> tail(512);
  in.clear();
  in.seekg(-512, std::ios::end);
  const bool has_tail = in && in.read(reinterpret_cast<char*>(tail.data()), 512);
  if (valid_qcow_header(bytes)) {
    start.container = Container::qcow;
  } else if (valid_ewf_header(bytes)) {
    start.container = Container::ewf;
  } else if (valid_vmdk_header(bytes)) {
    start.container = Container::vmdk;
  } else if (valid_vhd_footer(bytes) || (has_tail && valid_vhd_footer(tail))) {
    start.container = Container::vhd;
  } else if (holds_at(bytes, 0, "AFF")) {
    start.container = Container::other;
  } else if (const char* signature = container_signature(bytes)) {
    start.looks_like = signature;
  } else if (has_tail && holds_at(tail, 0, "conectix")) {
    start.looks_like = container_signature(tail);  // a VHD footer's cookie
  }
  return start;
}

TSK_IMG_TYPE_ENUM library_type(Container container) {
  switch (container) {
    case Container::ewf:
      return TSK_IMG_TYPE_EWF_EWF;
    case Container::vmdk:
      return TSK_IMG_TYPE_VMDK_VMDK;
    case Container::vhd:
      return TSK_IMG_TYPE_VHD_VHD;
    case Container::raw:
      return TSK_IMG_TYPE_RAW;
    case Container::other:
    case Container::qcow:
      break;
  }
  return TSK_IMG_TYPE_DETECT;
}

// The name of the segment after `name` in a split raw set (".000" to
// ".001", ".aa" to ".ab"), or empty when its suffix is not a counter.
std::string next_raw_segment(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot == std::string::npos || dot + 1 == name.size() ||
      (slash != std::string::npos && slash > dot)) {
    return {};
  }
  std::string next = name;
  const bool digits = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
  const bool letters = std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(),
                                   [](char c) { return c >= 'a' && c <= 'z'; });
  if (!digits && !letters) {
    return {};
  }
  const char last = digits ? '9' : 'z';
  const char first = digits ? '0' : 'a';
  for (std::size_t i = next.size(); i-- > dot + 1;) {
    if (next[i] != last) {
      ++next[i];
      return next;
    }
    next[i] = first;
  }
  return {};  // the counter is spent
}

// A segment missing from a split raw set the library opened: the library
// stops at the first name missing, so the set looks shorter and the
// segments after the gap are never read. Gives the first missing name when
// a later one exists.
std::string raw_segment_gap(const TSK_IMG_INFO* image) {
  if (image->itype != TSK_IMG_TYPE_RAW || image->num_img < 1) {
    return {};
  }
  // Only a set's first segment counts: ".000", ".001", ".aa" and the like.
  const std::string first = image->images[0];
  const std::string suffix = first.substr(first.rfind('.') + 1);
  const bool first_counter = !suffix.empty() &&
                             suffix.find_first_not_of(suffix[0] == 'a' ? "a" : "0", 0) >=
                                 (suffix[0] == 'a' ? suffix.size() : suffix.size() - 1) &&
                             (suffix[0] == 'a' || suffix.back() == '0' || suffix.back() == '1');
  if (first.find('.') == std::string::npos || suffix.size() < 2 || !first_counter) {
    return {};
  }
  const std::string missing = next_raw_segment(image->images[image->num_img - 1]);
  struct stat status {};
  if (missing.empty() || ::stat(missing.c_str(), &status) == 0) {
    return {};  // the library did not take it for a set: no gap
  }
  constexpr int LOOK_AHEAD = 16;
  std::string later = missing;
  for (int i = 0; i < LOOK_AHEAD && !later.empty(); ++i, later = next_raw_segment(later)) {
    struct stat info {};
    if (::stat(later.c_str(), &info) == 0) {
      return missing;
    }
  }
  return {};
}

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

// Whether the library finds a volume system or a file system at the start
// of an image.
bool holds_something(TSK_IMG_INFO* image) {
  if (TSK_VS_INFO* volumes = tsk_vs_open(image, 0, TSK_VS_TYPE_DETECT)) {
    tsk_vs_close(volumes);
    return true;
  }
  TSK_FS_INFO* fs = tsk_fs_open_img(image, 0, TSK_FS_TYPE_DETECT);
  tsk_error_reset();
  if (fs != nullptr) {
    tsk_fs_close(fs);
    return true;
  }
  return false;
}

// The walk of one image.
// A file's tasks' files, each with what follows its name ("" for the file,
// ":STREAM" for a stream).
using MadeFiles = std::vector<std::pair<std::string, std::shared_ptr<const ImageFile>>>;

struct ImageWalk {
  WalkState& state;
  const FileAccess& access;
  const EmitTask& emit;
  Carver& carver;
  std::shared_ptr<const ImageHandle> image;
  // Live files with more than one name in the file system being walked, by
  // inode: a second name reuses what the first made instead of loading the
  // metadata again (a corrupt size can cost the library seconds a load).
  std::unordered_map<TSK_INUM_T, MadeFiles> linked{};
};

// A task for what in the image cannot be read, with the library's reason.
bool emit_problem(ImageWalk& walk, std::string path, std::string problem,
                  std::shared_ptr<const FileSystemHandle> fs = nullptr,
                  std::optional<std::uint64_t> inode = std::nullopt,
                  std::optional<std::uint64_t> fs_offset = std::nullopt) {
  if (stopping(walk.access)) {
    return false;  // the image's reads fail once a stop comes: not the image's fault
  }
  auto file = std::make_shared<ImageFile>();
  file->origin.image = walk.image ? walk.image->path : path;
  file->origin.fs_offset = fs ? static_cast<std::uint64_t>(fs->fs->offset) : fs_offset;
  file->origin.inode = inode;
  file->problem = std::move(problem);
  file->fs = std::move(fs);
  return walk.emit(
      {.task = {.path = std::move(path), .source = &IMAGE_FILES, .item = std::move(file), .named = true}});
}

// Where an attribute's bytes are, for reading them later on any thread.
void place_data(ImageFile& file, const TSK_FS_ATTR* attribute, const TSK_FS_INFO* fs) {
  file.attribute_type = attribute->type;
  file.attribute_id = attribute->id;
  file.size = std::max<std::int64_t>(attribute->size, 0);  // a corrupt record can say less
  const bool decoded = (attribute->flags & (TSK_FS_ATTR_COMP | TSK_FS_ATTR_ENC)) != 0;
  if (decoded) {
    file.place = DataPlace::library;
    return;
  }
  if ((attribute->flags & TSK_FS_ATTR_RES) != 0) {
    file.place = DataPlace::resident;
    const std::size_t held = std::min(attribute->rd.buf_size, static_cast<std::size_t>(file.size));
    file.resident.assign(attribute->rd.buf, attribute->rd.buf + held);
    return;
  }
  file.place = DataPlace::runs;
  file.initialized = std::min(attribute->nrd.initsize, file.size);
  const auto block = static_cast<std::int64_t>(std::max<unsigned>(fs->block_size, 1));
  const std::int64_t skip = attribute->nrd.skiplen;
  // Block numbers a corrupt volume gives can be anything: beyond this, a
  // run lies past any image and its byte offsets would overflow.
  const std::uint64_t most_blocks = (std::uint64_t{1} << 62) / static_cast<std::uint64_t>(block);
  for (const TSK_FS_ATTR_RUN* run = attribute->nrd.run; run != nullptr; run = run->next) {
    if (run->len == 0 || run->offset > most_blocks || run->len > most_blocks ||
        run->addr > most_blocks) {
      continue;  // read as zeros, as a run the file system lost
    }
    if ((run->flags & TSK_FS_ATTR_RUN_FLAG_ENCRYPTED) != 0) {
      file.place = DataPlace::library;
      file.runs.clear();
      return;
    }
    DataRun data{
        .file_offset = static_cast<std::int64_t>(run->offset) * block - skip,
        .length = static_cast<std::int64_t>(run->len) * block,
        .image_offset = fs->offset + static_cast<std::int64_t>(run->addr) * block,
        .zeros = (run->flags & (TSK_FS_ATTR_RUN_FLAG_SPARSE | TSK_FS_ATTR_RUN_FLAG_FILLER)) != 0};
    if (data.file_offset < 0) {  // the skipped bytes at the start of the first run
      data.image_offset -= data.file_offset;
      data.length += data.file_offset;
      data.file_offset = 0;
    }
    if (data.length > 0) {
      file.runs.push_back(data);
    }
  }
  std::sort(file.runs.begin(), file.runs.end(),
            [](const DataRun& a, const DataRun& b) { return a.file_offset < b.file_offset; });
}

// A file's data attributes: the unnamed one (the file's own bytes) and, on
// NTFS, its named $DATA streams in byte order of their names. An NTFS file
// with only an index (`$Secure`, `$Extend/$ObjId`) has no unnamed data.
struct DataAttributes {
  const TSK_FS_ATTR* unnamed = nullptr;
  std::vector<const TSK_FS_ATTR*> streams{};
  bool has_index = false;
};

DataAttributes data_attributes(const TSK_FS_INFO* fs, TSK_FS_FILE* handle) {
  DataAttributes found;
  if (!TSK_FS_TYPE_ISNTFS(fs->ftype)) {
    found.unnamed = tsk_fs_file_attr_get(handle);
    tsk_error_reset();
    return found;
  }
  const int count = tsk_fs_file_attr_getsize(handle);
  for (int i = 0; i < count; ++i) {
    const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get_idx(handle, i);
    if (attribute == nullptr) {
      continue;
    }
    if (attribute->type == TSK_FS_ATTR_TYPE_NTFS_IDXROOT) {
      found.has_index = true;
    } else if (attribute->type != TSK_FS_ATTR_TYPE_NTFS_DATA) {
      continue;
    } else if (attribute->name == nullptr || attribute->name[0] == '\0') {
      found.unnamed = found.unnamed != nullptr ? found.unnamed : attribute;
    } else {
      found.streams.push_back(attribute);
    }
  }
  tsk_error_reset();
  std::sort(
      found.streams.begin(), found.streams.end(),
      [](const TSK_FS_ATTR* a, const TSK_FS_ATTR* b) { return std::strcmp(a->name, b->name) < 0; });
  return found;
}

// The task of one data attribute of a file (none: the file has no data
// attribute at all).
// An NTFS time (100 ns since 1601, UTC, as a signed count); none for 0,
// which NTFS keeps where it holds no such time.
std::optional<FileTime> ntfs_time(std::span<const std::uint8_t> field) {
  const auto ticks =
      static_cast<std::int64_t>(le32(field, 0) | (std::uint64_t{le32(field, 4)} << 32));
  if (ticks == 0) {
    return std::nullopt;
  }
  constexpr std::int64_t TICKS = 10000000;
  constexpr std::int64_t FROM_1601 = 11644473600;  // seconds from 1601 to 1970
  const std::int64_t whole = ticks / TICKS - (ticks % TICKS < 0 ? 1 : 0);
  const std::int64_t rest = ticks - whole * TICKS;
  return FileTime{.seconds = whole - FROM_1601,
                  .nanoseconds = static_cast<std::uint32_t>(rest * 100),
                  .digits = 7};
}

// A file's times as its file system keeps them. NTFS's come from its
// standard information as stored (the library's conversion keeps 32 bits
// of seconds, so a time before 1970 or after 2106 would come out wrong);
// the others as the library gives them (FAT's local times converted in
// the zone TZ names). A time of 0 is one the file system does not keep:
// FAT has no change time, ext2 and ext3 no creation time.
FileTimes times_of(const TSK_FS_INFO* fs, const TSK_FS_FILE* file) {
  const TSK_FS_META* meta = file->meta;
  if (TSK_FS_TYPE_ISNTFS(fs->ftype)) {
    // The library takes the file without const; it only looks.
    const TSK_FS_ATTR* information =
        tsk_fs_file_attr_get_type(const_cast<TSK_FS_FILE*>(file), TSK_FS_ATTR_TYPE_NTFS_SI, 0, 0);
    tsk_error_reset();
    if (information != nullptr && (information->flags & TSK_FS_ATTR_RES) != 0 &&
        information->rd.buf != nullptr && information->rd.buf_size >= 32) {
      const std::span<const std::uint8_t> held(information->rd.buf, 32);
      return {.modified = ntfs_time(held.subspan(8)),
              .accessed = ntfs_time(held.subspan(24)),
              .changed = ntfs_time(held.subspan(16)),
              .created = ntfs_time(held.subspan(0))};
    }
  }
  // The digits of the second each keeps: NTFS counts 100 ns, ext4 with
  // inodes larger than 128 bytes nanoseconds, FAT and exFAT 10 ms for some
  // times.
  int digits = 0;
  int created_digits = 0;
  if (TSK_FS_TYPE_ISNTFS(fs->ftype)) {
    digits = created_digits = 7;
  } else if (TSK_FS_TYPE_ISEXT(fs->ftype)) {
    const bool large = reinterpret_cast<const EXT2FS_INFO*>(fs)->inode_size > 128;
    digits = created_digits = large ? 9 : 0;
  } else if (fs->ftype == TSK_FS_TYPE_EXFAT) {
    digits = created_digits = 2;
  } else if (TSK_FS_TYPE_ISFAT(fs->ftype)) {
    created_digits = 2;
  }
  const auto time = [](time_t seconds, std::uint32_t nanoseconds,
                       int kept) -> std::optional<FileTime> {
    if (seconds == 0 && nanoseconds == 0) {
      return std::nullopt;
    }
    return FileTime{.seconds = static_cast<std::int64_t>(seconds),
                    .nanoseconds = kept > 0 ? nanoseconds : 0,
                    .digits = kept};
  };
  return {
      .modified = time(meta->mtime, meta->mtime_nano, digits),
      .accessed = time(meta->atime, meta->atime_nano, TSK_FS_TYPE_ISFAT(fs->ftype) ? 0 : digits),
      .changed = time(meta->ctime, meta->ctime_nano, digits),
      .created = time(meta->crtime, meta->crtime_nano, created_digits)};
}

std::shared_ptr<ImageFile> make_image_file(ImageWalk& walk,
                                           const std::shared_ptr<const FileSystemHandle>& fs,
                                           const TSK_FS_FILE* handle, const TSK_FS_ATTR* attribute,
                                           std::optional<std::string> stream, bool deleted) {
  auto file = std::make_shared<ImageFile>();
  file->fs = fs;
  file->image = walk.image;
  file->origin = {.image = walk.image->path,
                  .fs_offset = static_cast<std::uint64_t>(fs->fs->offset),
                  .inode = static_cast<std::uint64_t>(handle->meta->addr),
                  .deleted = deleted,
                  .stream = std::move(stream)};
  file->times = times_of(fs->fs, handle);
  if (attribute == nullptr && handle->meta->size == 0) {
    file->place = DataPlace::resident;  // an empty file: some file systems give it no attribute
  } else if (attribute == nullptr) {
    file->problem = library_error("its data cannot be found");
  } else {
    place_data(*file, attribute, fs->fs);
  }
  if (deleted && walk.carver.options.enabled && file->place == DataPlace::runs && file->size > 0 &&
      !file->runs.empty() && file->runs.front().file_offset == 0 && !file->runs.front().zeros) {
    // Its bytes lie in free space, where the carver would find them again.
    // (A file cut to nothing when it was deleted keeps its old block
    // addresses but reads nothing: the carver must still look there.)
    const DataRun& first = file->runs.front();
    std::uint64_t& held = walk.carver.covered[static_cast<std::uint64_t>(first.image_offset)];
    held = std::max(held, static_cast<std::uint64_t>(std::min(first.length, file->size)));
  }
  return file;
}

// A name as records show it, so that no two files of an image share a
// path. A name in an image may hold '/' (only the operating system forbids
// it), and on NTFS ':' (which would read as a stream): such a name, and
// one that could be taken for a shown form (holding "%2F", "%25", "%3A",
// "%24" or "%00", in either case), is shown with each '%' as "%25", each
// '/' as "%2F" and, on NTFS, each ':' as "%3A". Every other name is shown
// as it is. The walk adds two marks of its own (`open_frame`): "%24" for
// the '$' of a real root entry named like the library's "$OrphanFiles",
// and "%00INODE" after the second of two entries with one name.
std::string shown_name(std::string_view name, bool ntfs) {
  const auto looks_escaped = [name] {
    std::string folded(name);
    std::transform(folded.begin(), folded.end(), folded.begin(), [](char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return std::ranges::any_of(
        std::initializer_list<std::string_view>{"%2F", "%25", "%3A", "%24", "%00"},
        [&](std::string_view mark) { return folded.find(mark) != std::string::npos; });
  };
  // Every mark holds '%': a name without one is never taken for a shown form.
  const bool plain = name.find('/') == std::string_view::npos &&
                     (!ntfs || name.find(':') == std::string_view::npos) &&
                     (name.find('%') == std::string_view::npos || !looks_escaped());
  if (plain) {
    return std::string(name);
  }
  std::string shown;
  for (const char c : name) {
    if (c == '%') {
      shown += "%25";
    } else if (c == '/') {
      shown += "%2F";
    } else if (c == ':' && ntfs) {
      shown += "%3A";
    } else {
      shown += c;
    }
  }
  return shown;
}

// Where a file of an image lies in its file system: its folder's chain of
// names, shared by the folder's files and folders, and its own name. The
// whole path is made only for a record that needs it.
struct ImagePlace {
  const std::shared_ptr<const PathNode>& folder;
  std::string name;
};

// The tasks' files of a file's named data streams (NTFS), in byte order of
// their names: a folder's too.
void add_streams(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                 const TSK_FS_FILE* handle, const DataAttributes& data, bool deleted,
                 MadeFiles& made) {
  for (const TSK_FS_ATTR* stream : data.streams) {
    std::string suffix = ":";
    suffix += shown_name(stream->name, true);
    made.emplace_back(std::move(suffix), make_image_file(walk, fs, handle, stream,
                                                         std::string(stream->name), deleted));
  }
}

// The tasks' files of a regular file: the file, then its named data
// streams. A file whose only attributes are indexes and named streams has
// no record of its own.
MadeFiles file_tasks(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                     TSK_FS_FILE* handle, bool deleted) {
  const DataAttributes data = data_attributes(fs->fs, handle);
  MadeFiles made;
  if (data.unnamed != nullptr || (data.streams.empty() && !data.has_index)) {
    made.emplace_back("", make_image_file(walk, fs, handle, data.unnamed, std::nullopt, deleted));
  }
  add_streams(walk, fs, handle, data, deleted, made);
  return made;
}

// The tasks' files of an NTFS folder's named data streams.
MadeFiles folder_streams(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                         TSK_FS_FILE* handle, bool deleted) {
  MadeFiles made;
  add_streams(walk, fs, handle, data_attributes(fs->fs, handle), deleted, made);
  return made;
}

// Emits the tasks of one name: `NAME` for the file, `NAME:STREAM` for each
// stream.
bool emit_made(ImageWalk& walk, const ImagePlace& place, const MadeFiles& made) {
  for (const auto& [suffix, file] : made) {
    if (!walk.emit(
            {.task = {.folder = place.folder, .name = place.name + suffix, .source = &IMAGE_FILES, .item = file}})) {
      return false;
    }
  }
  return true;
}

// One entry of a directory being walked, as its listing gave it.
struct DirectoryEntry {
  std::string name;
  TSK_INUM_T address = 0;  // of its metadata
  bool deleted = false;    // the name itself is unallocated
};

// One directory being walked: its entries in byte order of their names,
// copied out of the library's listing, which is closed at once (an open
// listing costs the library kilobytes, so a deep chain of folders would cost
// that per level), and the next to visit.
struct DirectoryFrame {
  std::vector<DirectoryEntry> entries{};
  std::size_t next = 0;
  std::shared_ptr<const PathNode> node{};  // its name, and its parent's chain
};

// A folder's whole path, for a record about the folder itself.
std::string node_path(const std::shared_ptr<const PathNode>& node) {
  return node->parent ? task_path({.folder = node->parent, .name = node->name}) : node->name;
}

// Lists a directory for the walk; false (and a task with the reason) when
// the library cannot read it.
// Sorts a folder's entries by name, marking first the names a hostile
// image could make look like another file's (see `shown_name`): a real
// root entry named "$OrphanFiles", and an entry with an earlier one's name
// and state but other metadata. (A deleted name beside a live one of the
// same name keeps it: `deleted` tells them apart, as it does in the
// library's listing.)
void sort_entries(DirectoryFrame& frame, const TSK_FS_INFO* fs) {
  constexpr std::string_view ORPHANS = "$OrphanFiles";
  std::vector<DirectoryEntry>& entries = frame.entries;
  if (!frame.node->parent) {
    for (DirectoryEntry& entry : entries) {
      if (entry.name == ORPHANS && entry.address != TSK_FS_ORPHANDIR_INUM(fs)) {
        entry.name = "%24" + entry.name.substr(1);
      }
    }
  }
  const auto by_name = [](const DirectoryEntry& a, const DirectoryEntry& b) {
    return a.name < b.name;
  };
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
      const DirectoryEntry* first = nullptr;
      for (std::size_t i = start; i < end; ++i) {
        DirectoryEntry& entry = entries[i];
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
      frame.entries.push_back({.name = shown_name(name->name, TSK_FS_TYPE_ISNTFS(fs->fs->ftype)),
                               .address = name->meta_addr,
                               .deleted = (name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0});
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

// The FAT volume label: a directory entry the library lists as a file of
// no bytes, under the label and this mark.
bool is_volume_label(const TSK_FS_INFO* fs, const TSK_FS_FILE* file, std::string_view name) {
  constexpr std::string_view MARK = "(Volume Label Entry)";
  return TSK_FS_TYPE_ISFAT(fs->ftype) && file->meta->size == 0 && name.ends_with(MARK);
}

// Emits the task of one directory entry, or counts why it has none; a
// folder is listed next unless it was walked before. Every name is judged
// by the metadata at its address, whether or not its sequence number still
// matches (an NTFS entry freed on deletion had its number raised; an orphan
// has none): metadata still free is a deleted file, with the data the entry
// maps; metadata a live file took over under a deleted name is
// reallocated.
Visit visit_entry(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                  const DirectoryFrame& frame, const DirectoryEntry& entry,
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
  if (type == TSK_FS_META_TYPE_REG && is_volume_label(fs->fs, file, entry.name)) {
    count_left_out(walk.state.image_left_out, LeftOut::volume_label);
  } else if (type == TSK_FS_META_TYPE_REG) {
    MadeFiles made = file_tasks(walk, fs, file, deleted);
    visit.go_on = emit_made(walk, place, made);
    if (!deleted && file->meta->nlink > 1) {
      constexpr std::size_t MOST_LINKED = 65536;  // the memory this may take, bounded
      if (walk.linked.size() >= MOST_LINKED) {
        walk.linked.clear();
      }
      walk.linked.emplace(entry.address, std::move(made));
    }
  } else if (type == TSK_FS_META_TYPE_DIR || type == TSK_FS_META_TYPE_VIRT_DIR) {
    // Only NTFS folders have data streams; elsewhere their attributes are
    // not even loaded.
    if (TSK_FS_TYPE_ISNTFS(fs->fs->ftype)) {
      visit.go_on = emit_made(walk, place, folder_streams(walk, fs, file, deleted));
    }
    visit.inode = file->meta->addr;
    visit.descend = visit.go_on && entered.insert(visit.inode).second;
    if (!visit.descend && visit.go_on) {
      count_left_out(walk.state.image_left_out, LeftOut::folder_met_before);
    }
  } else {
    count_left_out(walk.state.image_left_out, LeftOut::not_a_file);
  }
  tsk_fs_file_close(file);
  return visit;
}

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
      go_on =
          emit_made(walk, {.folder = root, .name = "."}, folder_streams(walk, fs, folder, false));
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
    constexpr std::uint64_t ENTRIES_BETWEEN_LOOKS = 64;
    if (stopping(walk.access) ||
        (visited % ENTRIES_BETWEEN_LOOKS == 0 && !between_entries(walk.state, walk.access))) {
      return false;
    }
    DirectoryFrame& frame = frames.back();
    if (frame.next == frame.entries.size()) {
      frames.pop_back();
      continue;
    }
    const DirectoryEntry& entry = frame.entries[frame.next++];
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

// Tells the scan how far carving `path` is: bytes done of the region's
// total, the rate, the time left.
struct CarveStage {
  std::string path;
  const char* doing = "carving";
  std::uint64_t start = 0;  // the region, in image bytes
  std::uint64_t end = 0;
  std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
};

bool say_progress(ImageWalk& walk, const CarveStage& stage, std::uint64_t at,
                  std::uint64_t bytes_read) {
  if (!walk.state.progress) {
    return !stopping(walk.access);
  }
  const std::uint64_t total = stage.end - stage.start;
  const std::uint64_t done = std::clamp(at, stage.start, stage.end) - stage.start;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - stage.began).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  std::string text = stage.doing + (" " + display_path(stage.path)) + ": " + human_bytes(done) +
                     " of " + human_bytes(total);
  if (rate > 0) {
    text += ", " + human_bytes(static_cast<std::uint64_t>(rate)) + "/s, " +
            std::to_string(std::llround(static_cast<double>(total - done) / rate)) + " s left";
  }
  return walk.state.progress(text, bytes_read);
}

// Carving is over: the status line shows files again.
bool say_progress_done(ImageWalk& walk) {
  return walk.state.progress ? walk.state.progress({}, 0) : !stopping(walk.access);
}

// The carver's walk over a file system's free blocks: each run of
// consecutive free blocks is carved as one range. The stop is looked at
// inside the library's walk too, which can spend long on a large volume
// between two runs.
struct FreeSpace {
  ImageWalk& walk;
  const CarveRegion& region;
  const TSK_FS_INFO* fs;
  const CarveStage& stage;
  std::uint64_t start = 0;  // the run being gathered, in image bytes
  std::uint64_t end = 0;
  std::uint64_t blocks = 0;  // met by the walk
  bool go_on = true;
};

bool carve_gathered(FreeSpace& free) {
  if (free.end > free.start) {
    free.go_on = carve_range(free.walk.carver, free.region, free.start, free.end, free.walk.access,
                             free.walk.emit);
  }
  free.start = free.end = 0;
  return free.go_on;
}

TSK_WALK_RET_ENUM free_block(const TSK_FS_BLOCK* block, void* context) {
  auto& free = *static_cast<FreeSpace*>(context);
  const std::uint64_t start = static_cast<std::uint64_t>(free.fs->offset) +
                              static_cast<std::uint64_t>(block->addr) * free.fs->block_size;
  // A run is carved when it ends, or when it is large: carving keeps pace
  // with the walk over one long stretch of free space.
  constexpr std::uint64_t LONGEST_GATHERED = std::uint64_t{64} << 20;
  if ((start != free.end || free.end - free.start >= LONGEST_GATHERED) && !carve_gathered(free)) {
    return TSK_WALK_STOP;
  }
  constexpr std::uint64_t BLOCKS_BETWEEN_LOOKS = 4096;
  if (++free.blocks % BLOCKS_BETWEEN_LOOKS == 0 && !say_progress(free.walk, free.stage, start, 0)) {
    free.go_on = false;
    return TSK_WALK_STOP;
  }
  if (free.end == 0) {
    free.start = start;
  }
  free.end = start + free.fs->block_size;
  return TSK_WALK_CONT;
}

bool carve_free_space(ImageWalk& walk, TSK_FS_INFO* fs, const std::string& path) {
  const CarveRegion region{
      .image = walk.image, .path = path, .fs_offset = static_cast<std::uint64_t>(fs->offset)};
  const auto fs_start = static_cast<std::uint64_t>(fs->offset);
  const CarveStage stage{
      .path = path,
      .start = fs_start,
      .end = fs_start + static_cast<std::uint64_t>(fs->block_count) * fs->block_size};
  walk.carver.progress = [&](std::uint64_t at, std::uint64_t bytes) {
    return say_progress(walk, stage, at, bytes);
  };
  FreeSpace free{.walk = walk, .region = region, .fs = fs, .stage = stage};
  const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(TSK_FS_BLOCK_WALK_FLAG_UNALLOC |
                                                              TSK_FS_BLOCK_WALK_FLAG_AONLY);
  if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block, flags, free_block, &free) != 0) {
    tsk_error_reset();  // what was gathered before the error is still carved
  }
  const bool finished = free.go_on && carve_gathered(free);
  walk.carver.progress = nullptr;
  return finished && say_progress_done(walk);
}

bool walk_opened(ImageWalk& walk, TSK_FS_INFO* opened, const std::string& path) {
  if (!walk.state.images.empty()) {
    walk.state.images.back().file_systems.emplace_back(static_cast<std::uint64_t>(opened->offset),
                                                       tsk_fs_type_toname(opened->ftype));
  }
  auto fs = std::make_shared<FileSystemHandle>();
  fs->image = walk.image;
  fs->fs = opened;
  if (!walk_file_system(walk, fs, path)) {
    return false;
  }
  return !walk.carver.options.enabled || carve_free_space(walk, opened, path);
}

// A stretch without a file system, carved whole.
bool carve_whole(ImageWalk& walk, const std::string& path, std::uint64_t start, std::uint64_t end) {
  const CarveRegion region{.image = walk.image, .path = path, .fs_offset = std::nullopt};
  const CarveStage stage{.path = path, .start = start, .end = end};
  walk.carver.progress = [&](std::uint64_t at, std::uint64_t bytes) {
    return say_progress(walk, stage, at, bytes);
  };
  const bool finished = carve_range(walk.carver, region, start, end, walk.access, walk.emit);
  walk.carver.progress = nullptr;
  return finished && say_progress_done(walk);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> image_library_versions() {
  return {{"libtsk", tsk_version_get_str()}, {"libewf", ewf_version()}};
}

std::string use_fat_timezone(const std::string& zone) {
  // The library converts FAT's local times with mktime(), in the zone TZ
  // names. A name glibc does not know would silently be UTC.
  const std::string file = "/usr/share/zoneinfo/" + zone;
  if (zone != "UTC" && (zone.find("..") != std::string::npos || zone.starts_with('/') ||
                        !std::filesystem::is_regular_file(file))) {
    return "--fat-timezone " + zone +
           ": no such time zone (give an IANA name such as Europe/Berlin, or UTC)";
  }
  setenv("TZ", zone == "UTC" ? "UTC0" : (":" + zone).c_str(), 1);
  tzset();
  return {};
}

bool images_supported() {
  return true;
}

std::size_t image_set_size(const std::string& image) {
  const Container container = image_start(image).container;
  if (container == Container::vmdk) {
    return image_set_files(image).size();  // its descriptor, read as text
  }
  const auto next_of = [container](const std::string& name) {
    return container == Container::ewf ? next_ewf_segment(name) : next_raw_segment(name);
  };
  std::size_t count = 1;
  struct stat info {};
  for (std::string next = next_of(image); !next.empty() && ::stat(next.c_str(), &info) == 0;
       next = next_of(next)) {
    ++count;
  }
  return count;
}

std::vector<std::string> image_set_files(const std::string& image) {
  std::vector<std::string> files{image};
  const Container container = image_start(image).container;
  if (container == Container::vmdk) {
    // A descriptor names its extents, relative to its own folder.
    std::ifstream in(image);
    const std::string folder = image.substr(0, image.rfind('/') + 1);
    std::string line;
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
      const std::size_t open = line.find('"');
      const std::size_t close = line.rfind('"');
      if ((line.starts_with("RW ") || line.starts_with("RDONLY ")) && open < close) {
        const std::string extent = line.substr(open + 1, close - open - 1);
        files.push_back(extent.starts_with('/') ? extent : folder + extent);
      }
    }
    return files;
  }
  if (container == Container::qcow) {
    return files;
  }
  TSK_IMG_INFO* opened = tsk_img_open_utf8_sing(image.c_str(), library_type(container), 0);
  if (opened == nullptr) {
    tsk_error_reset();
    return files;
  }
  for (int i = 0; i < opened->num_img; ++i) {
    files.emplace_back(opened->images[i]);
  }
  // The name a next segment would have (after a gap, or after the last):
  // a file written there would join the set the next time it is read.
  const std::string last = opened->images[std::max(opened->num_img, 1) - 1];
  const std::string suffix = last.substr(last.rfind('.') + 1);
  const std::string next = container == Container::ewf ? next_ewf_segment(last)
                           : suffix.size() >= 2        ? next_raw_segment(last)
                                                       : std::string{};
  if (!next.empty()) {
    files.push_back(next);
  }
  tsk_img_close(opened);
  return files;
}

namespace {

// The kind a container or a raw set was opened as, for the case record.
std::string kind_name(Container container, const TSK_IMG_INFO* opened) {
  switch (container) {
    case Container::ewf:
      return "EWF (E01)";
    case Container::vmdk:
      return "VMDK";
    case Container::vhd:
      return "VHD";
    default:
      return opened->num_img > 1 ? "split raw" : "raw";
  }
}

// --verify: the whole media read once, in order, its digests taken and
// held against those the container stores. A stretch that cannot be read
// (a chunk that fails its checksum) fails the verification. False: a stop.
bool verify_media(ImageWalk& walk, ImageFacts& facts) {
  const CarveStage stage{.path = facts.path, .doing = "verifying", .start = 0, .end = facts.size};
  std::int64_t failed_at = -1;
  std::uint64_t unsaid = 0;  // bytes read since the status line last heard
  const auto read_at = [&](std::int64_t offset, std::span<std::uint8_t> into) -> std::int64_t {
    if (!say_progress(walk, stage, static_cast<std::uint64_t>(offset), unsaid)) {
      errno = ECANCELED;
      return -1;
    }
    const std::int64_t got = read_image(*walk.image, offset, into);
    failed_at = got < 0 ? offset : failed_at;
    unsaid = static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
    return got;
  };
  const HashedFile hashed = hash_file(static_cast<std::int64_t>(facts.size), read_at);
  if (hashed.error == ECANCELED || !say_progress(walk, stage, facts.size, unsaid) ||
      !say_progress_done(walk)) {
    return false;
  }
  if (!hashed.hashes) {
    const std::string damage =
        failed_at >= 0 ? image_damage(*walk.image, failed_at, std::size_t{1} << 20) : "";
    facts.problem =
        "the media cannot be read whole: " + (damage.empty() ? error_text(hashed.error) : damage);
  } else {
    facts.verified = true;
    facts.md5 = hashed.hashes->md5;
    facts.sha1 = hashed.hashes->sha1;
    facts.sha256 = hashed.hashes->sha256;
    if (!facts.stored_md5.empty() && facts.stored_md5 != facts.md5) {
      facts.problem = "its MD5 is " + facts.md5 + ", the image stores " + facts.stored_md5;
    } else if (!facts.stored_sha1.empty() && facts.stored_sha1 != facts.sha1) {
      facts.problem = "its SHA-1 is " + facts.sha1 + ", the image stores " + facts.stored_sha1;
    }
  }
  return facts.problem.empty() || emit_problem(walk, facts.path, "--verify: " + facts.problem);
}

bool walk_image(const std::string& image_path, const CarveOptions& carve, WalkState& state,
                const FileAccess& access, const EmitTask& emit) {
  Carver carver{.options = carve};
  ImageWalk walk{
      .state = state, .access = access, .emit = emit, .carver = carver, .image = nullptr};
  const ImageStart start = image_start(image_path);
  const char* refusal = start.compressed;
  Container container = start.container;
  switch (state.image_type) {
    case ImageType::detect:
      break;
    case ImageType::raw:
      container = Container::raw;
      break;
    case ImageType::ewf:
      container = Container::ewf;
      break;
    case ImageType::vmdk:
      container = Container::vmdk;
      break;
    case ImageType::vhd:
      container = Container::vhd;
      break;
  }
  if (container == Container::qcow) {
    return emit_problem(walk, image_path,
                        "a QEMU qcow2 image, which this scanner does not read (convert it to "
                        "raw first: qemu-img convert -O raw IMAGE IMAGE.raw)");
  }
  auto image = std::make_shared<ImageHandle>();
  image->path = image_path;
  std::vector<std::string> missing;
  std::string container_problem;
  std::string hint;  // why a file read raw in which nothing is found may be something else
  int opening_segments = 1;
  if (container == Container::ewf) {
    // Read directly, so that a chunk that fails is said (ewf_reading.h).
    EwfOpening opening = open_ewf(image_path);
    opening_segments = opening.segments;
    image->opened = opening.image;
    image->ewf = opening.reader;
    missing = std::move(opening.missing);
    container_problem = opening.problem;
  } else {
    image->opened = tsk_img_open_utf8_sing(image_path.c_str(), library_type(container), 0);
    container_problem = image->opened == nullptr ? library_error("the image cannot be opened") : "";
  }
  if (image->opened == nullptr && container != Container::raw &&
      state.image_type == ImageType::detect) {
    // Not the container its header says: read raw if that finds anything.
    TSK_IMG_INFO* raw = tsk_img_open_utf8_sing(image_path.c_str(), TSK_IMG_TYPE_RAW, 0);
    if (raw != nullptr && holds_something(raw)) {
      image->opened = raw;
      if (state.notice) {
        state.notice(display_path(image_path) + ": not a container its header says (" +
                     container_problem + "): read raw");
      }
    } else if (raw != nullptr) {
      tsk_img_close(raw);
    }
    tsk_error_reset();
  }
  if (image->opened == nullptr) {
    return emit_problem(walk, image_path,
                        container == Container::ewf
                            ? "the image cannot be opened: " + container_problem
                            : container_problem);
  }
  if (start.looks_like != nullptr && container == Container::raw) {
    const bool found = holds_something(image->opened);
    if (found && state.notice && state.image_type == ImageType::detect) {
      state.notice(display_path(image_path) + ": starts with " + start.looks_like +
                   " signature, but its header does not hold: read raw");
    }
    if (!found) {
      hint = std::string(" (it starts with ") + start.looks_like +
             " signature, but its header does not hold)";
    }
  }
  walk.image = image;
  for (const std::string& problem : missing) {
    if (!emit_problem(walk, image_path, problem)) {
      return false;
    }
  }
  if (const std::string gap = raw_segment_gap(image->opened); !gap.empty()) {
    if (!emit_problem(walk, image_path,
                      gap + " is missing from the set: the segments after it are not read")) {
      return false;
    }
  }
  open_segments(*image);
  read_until_stopped(*image, walk.access.stop);
  ImageFacts& facts = state.images.emplace_back(ImageFacts{
      .path = image_path,
      .kind = kind_name(container, image->opened),
      .files = container == Container::ewf ? opening_segments : std::max(image->opened->num_img, 1),
      .size = static_cast<std::uint64_t>(image->opened->size)});
  if (image->ewf != nullptr) {
    ewf_facts(*image->ewf, facts);
  }
  if (state.verify && !verify_media(walk, facts)) {
    return false;
  }
  image->volumes = tsk_vs_open(image->image, 0, TSK_VS_TYPE_DETECT);
  tsk_error_reset();
  if (image->volumes != nullptr) {
    facts.volumes = tsk_vs_type_toname(image->volumes->vstype);
  }
  walk.image = image;
  if (image->volumes == nullptr) {
    TSK_FS_INFO* fs = tsk_fs_open_img(image->image, 0, TSK_FS_TYPE_DETECT);
    if (fs == nullptr && refusal != nullptr && !carve.enabled) {
      tsk_error_reset();
      return emit_problem(walk, image_path, refusal);  // compressed, it seems
    }
    if (fs == nullptr) {
      // Never clean: the error record says so, carved or not.
      const std::string reason =
          refusal != nullptr ? refusal : library_error("not recognised") + hint;
      return emit_problem(walk, image_path,
                          std::string("no volume system or file system found") +
                              (carve.enabled ? "; carved: " : ": ") + reason) &&
             (!carve.enabled ||
              carve_whole(walk, image_path, 0, static_cast<std::uint64_t>(image->image->size)));
    }
    return walk_opened(walk, fs, image_path);
  }
  // Volumes walked so far, by where they start (a file system is found at
  // its start, whatever the entry says of its end): a table whose entries
  // repeat one (2,000 GPT entries over one file system) walks it once.
  std::map<std::uint64_t, std::string> walked;
  for (TSK_PNUM_T i = 0; i < image->volumes->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(image->volumes, i);
    if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_META) != 0) {
      continue;  // the tables themselves
    }
    const std::string path = image_path + "/vol" + std::to_string(part->addr);
    const auto offset = static_cast<std::uint64_t>(part->start) * image->volumes->block_size;
    const std::uint64_t end =
        offset + static_cast<std::uint64_t>(part->len) * image->volumes->block_size;
    bool go_on = true;
    if ((part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) {
      // Unpartitioned space: nothing to walk, something to carve.
      go_on = !carve.enabled || carve_whole(walk, path, offset, end);
      if (!go_on) {
        return false;
      }
      continue;
    }
    const auto [earlier, first_time] = walked.try_emplace(offset, path);
    if (!first_time) {
      if (!emit_problem(
              walk, path,
              "starts where " + display_path(earlier->second) + " does, which is scanned once",
              nullptr, std::nullopt, offset)) {
        return false;
      }
      continue;
    }
    TSK_FS_INFO* fs = tsk_fs_open_vol(part, TSK_FS_TYPE_DETECT);
    if (fs == nullptr) {
      const std::string reason = library_error("not recognised");
      go_on = emit_problem(walk, path,
                           std::string("no file system found") +
                               (carve.enabled ? "; carved: " : ": ") + reason,
                           nullptr, std::nullopt, offset) &&
              (!carve.enabled || carve_whole(walk, path, offset, end));
    } else {
      go_on = walk_opened(walk, fs, path);
    }
    if (!go_on) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool expand_image(const std::string& image_path, const CarveOptions& carve, WalkState& state,
                  const FileAccess& access, const EmitTask& emit) {
  try {
    return walk_image(image_path, carve, state, access, emit);
  } catch (const std::bad_alloc&) {
    // A hostile volume can ask for more than there is: that image ends
    // here, said, and the scan goes on with the next.
    auto file = std::make_shared<ImageFile>();
    file->origin.image = image_path;
    file->problem = "out of memory while reading this image: the rest of it was not read";
    return emit({.task = {.path = image_path, .source = &IMAGE_FILES, .item = std::move(file), .named = true}});
  }
}

}  // namespace vauldry::scan
