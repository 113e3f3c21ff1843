// Files of an image's file system made for the scan's tasks: each data
// attribute mapped to the image bytes it reads, with the file's times.
#include "scan/sources/image_file_data.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/sources/carving.h"
#include "scan/sources/file_times.h"
#include "scan/sources/image_carving.h"
#include "scan/sources/shown_name.h"

namespace vauldry::scan {
namespace {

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

// The slack of a file read through its runs: the image bytes of its last
// cluster past its size, up to the cluster's end, where the file system
// maps that cluster. The library counts FAT and exFAT volumes in sectors,
// and rounds a file's allocated size up to its cluster; elsewhere its block
// is the file system's own unit, past which a file's allocated size may go
// (an NTFS or HFS+ file can hold clusters beyond its last).
std::optional<SlackRange> slack_of(const ImageFile& file, const TSK_FS_ATTR* attribute,
                                   const TSK_FS_INFO* fs) {
  if (file.size <= 0) {
    return std::nullopt;
  }
  const auto block = static_cast<std::int64_t>(std::max<unsigned>(fs->block_size, 1));
  const std::int64_t allocated = attribute->nrd.allocsize;
  std::int64_t end = allocated;
  if (!TSK_FS_TYPE_ISFAT(fs->ftype) &&
      file.size <= std::numeric_limits<std::int64_t>::max() - block) {
    end = std::min(end, (file.size + block - 1) / block * block);
  }
  // The run that holds the file's last byte: the slack follows it there.
  const std::int64_t last = file.size - 1;
  const auto run = std::find_if(file.runs.begin(), file.runs.end(), [last](const DataRun& r) {
    return r.file_offset <= last && last - r.file_offset < r.length;
  });
  if (run == file.runs.end() || run->zeros) {
    return std::nullopt;
  }
  end = std::min(end, run->file_offset + run->length);
  if (end <= file.size) {
    return std::nullopt;
  }
  const auto start = static_cast<std::uint64_t>(run->image_offset + (file.size - run->file_offset));
  return SlackRange{.start = start, .end = start + static_cast<std::uint64_t>(end - file.size)};
}

// A named data stream of a file: the attribute, and the name its record
// gives it (its `stream` fact, and what follows ':' in its path).
struct NamedStream {
  const TSK_FS_ATTR* attribute = nullptr;
  std::string name{};
};

// A file's data attributes: the unnamed one (the file's own bytes) and, on
// NTFS, its named $DATA streams in byte order of their names; on HFS+, its
// resource fork. An NTFS file with only an index (`$Secure`,
// `$Extend/$ObjId`) has no unnamed data.
struct DataAttributes {
  const TSK_FS_ATTR* unnamed = nullptr;
  std::vector<NamedStream> streams{};
  bool has_index = false;
};

// The name an HFS+ file's resource fork has as a stream.
constexpr const char* RESOURCE_FORK = "rsrc";

// Whether the resource fork `fork` of a file holds the compressed bytes of
// its data fork, which the library decodes as the file's own bytes: that
// fork is the file's data, not a stream of its own.
bool holds_compressed_data(const TSK_FS_ATTR* unnamed, const TSK_FS_ATTR* fork) {
  return unnamed != nullptr && (unnamed->flags & TSK_FS_ATTR_COMP) != 0 &&
         (unnamed->flags & TSK_FS_ATTR_NONRES) != 0 && (fork->flags & TSK_FS_ATTR_NONRES) != 0 &&
         unnamed->nrd.run != nullptr && fork->nrd.run != nullptr &&
         unnamed->nrd.run->addr == fork->nrd.run->addr;
}

DataAttributes data_attributes(const TSK_FS_INFO* fs, TSK_FS_FILE* handle) {
  DataAttributes found;
  if (!TSK_FS_TYPE_ISNTFS(fs->ftype)) {
    found.unnamed = tsk_fs_file_attr_get(handle);
    tsk_error_reset();
    if (TSK_FS_TYPE_ISHFS(fs->ftype)) {
      // The library gives a resource fork only when it holds bytes.
      const TSK_FS_ATTR* fork = tsk_fs_file_attr_get_type(handle, TSK_FS_ATTR_TYPE_HFS_RSRC, 0, 0);
      tsk_error_reset();
      if (fork != nullptr && !holds_compressed_data(found.unnamed, fork)) {
        found.streams.push_back({.attribute = fork, .name = RESOURCE_FORK});
      }
    }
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
      found.streams.push_back({.attribute = attribute, .name = attribute->name});
    }
  }
  tsk_error_reset();
  std::sort(found.streams.begin(), found.streams.end(),
            [](const NamedStream& a, const NamedStream& b) { return a.name < b.name; });
  return found;
}

// The task's file of one data attribute of a file (`attribute` null: the
// file has no data attribute at all).
std::shared_ptr<ImageFile> make_image_file(ImageWalk& walk,
                                           const std::shared_ptr<const FileSystemHandle>& fs,
                                           const TSK_FS_FILE* handle, const TSK_FS_ATTR* attribute,
                                           std::optional<std::string> stream, bool deleted,
                                           bool volume_label = false) {
  auto file = std::make_shared<ImageFile>();
  file->fs = fs;
  file->image = walk.image;
  file->origin = {.image = walk.image->path,
                  .fs_offset = static_cast<std::uint64_t>(fs->fs->offset),
                  .inode = static_cast<std::uint64_t>(handle->meta->addr),
                  .deleted = deleted,
                  .stream = std::move(stream)};
  file->origin.volume_label = volume_label;
  file->times = times_of(fs->fs, handle);
  if (attribute == nullptr && handle->meta->size == 0) {
    file->place = DataPlace::resident;  // an empty file: some file systems give it no attribute
  } else if (attribute == nullptr) {
    file->problem = library_error("its data cannot be found");
  } else {
    place_data(*file, attribute, fs->fs);
  }
  if (!deleted && walk.carver.options.enabled && file->place == DataPlace::runs) {
    if (const std::optional<SlackRange> slack = slack_of(*file, attribute, fs->fs)) {
      gather_slack(walk.carver, *slack);
    }
  }
  if (walk.carver.options.enabled && file->place == DataPlace::runs) {
    // The file's start, where it lies in free space (a deleted file's; a
    // live file's whose blocks the file system says are free), where the
    // carver would find the file's bytes again: covered for what the file
    // reads from there through its runs up to a gap or a run of zeros (past
    // which it holds less than a picture there may). A picture that starts
    // a later run is not the file's record's, and is carved. (A file cut to
    // nothing when it was deleted keeps its old block addresses but reads
    // nothing: the carver must still look there.)
    std::int64_t reach = 0;  // read without a gap from the run on
    std::int64_t next = -1;  // where the run after it starts in the file
    for (auto run = file->runs.rbegin(); run != file->runs.rend(); ++run) {
      const std::int64_t end = run->file_offset + run->length;
      reach = run->zeros ? 0 : next >= 0 && end >= next ? std::max(end, reach) : end;
      next = run->file_offset;
      if (!run->zeros && run->file_offset == 0 && file->size > 0 &&
          (deleted || in_free_space(fs->fs, static_cast<std::uint64_t>(run->image_offset)))) {
        cover_run(walk.carver, static_cast<std::uint64_t>(run->image_offset),
                  static_cast<std::uint64_t>(std::min(reach, file->size) - run->file_offset));
      }
    }
  }
  return file;
}

// The tasks' files of a file's named data streams (NTFS), in byte order of
// their names, a folder's too; and of an HFS+ file's resource fork.
void add_streams(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                 const TSK_FS_FILE* handle, const DataAttributes& data, bool deleted,
                 MadeFiles& made) {
  for (const NamedStream& stream : data.streams) {
    std::string suffix = ":";
    suffix += shown_name(stream.name, true);
    made.emplace_back(std::move(suffix),
                      make_image_file(walk, fs, handle, stream.attribute, stream.name, deleted));
  }
}

}  // namespace

MadeFiles file_tasks(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                     TSK_FS_FILE* handle, bool deleted, bool volume_label) {
  const DataAttributes data = data_attributes(fs->fs, handle);
  MadeFiles made;
  if (data.unnamed != nullptr || (data.streams.empty() && !data.has_index)) {
    made.emplace_back(
        "", make_image_file(walk, fs, handle, data.unnamed, std::nullopt, deleted, volume_label));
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

}  // namespace vauldry::scan
