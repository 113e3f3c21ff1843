#include "scan/sources/image_source.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <tsk/libtsk.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <unordered_set>
#include <vector>

namespace vauldry::scan {

// An open image, with its volume system when it has one: shared by the
// file systems in it, closed when the last task of the image is done.
struct ImageHandle {
  TSK_IMG_INFO* image = nullptr;
  TSK_VS_INFO* volumes = nullptr;
  std::string path;
  // A raw or split raw image's segment files, opened again for reading
  // them directly: positioned reads need neither the library's lock nor
  // its seek. Empty for containers the library must decode.
  std::vector<int> segments;
  std::vector<std::int64_t> segment_starts;  // each segment's offset in the image

  ImageHandle() = default;
  ImageHandle(const ImageHandle&) = delete;
  ImageHandle& operator=(const ImageHandle&) = delete;
  ~ImageHandle() {
    for (const int fd : segments) {
      ::close(fd);
    }
    if (volumes != nullptr) {
      tsk_vs_close(volumes);
    }
    if (image != nullptr) {
      tsk_img_close(image);
    }
  }
};

// An open file system of an image, shared by the tasks of its files.
struct FileSystemHandle {
  std::shared_ptr<const ImageHandle> image;
  TSK_FS_INFO* fs = nullptr;

  FileSystemHandle() = default;
  FileSystemHandle(const FileSystemHandle&) = delete;
  FileSystemHandle& operator=(const FileSystemHandle&) = delete;
  ~FileSystemHandle() {
    if (fs != nullptr) {
      tsk_fs_close(fs);
    }
  }
};

// A stretch of a file's data: `length` bytes from `file_offset` lie at
// `image_offset` in the image, or are zeros (`zeros`: a sparse run, a run
// the file system lost).
struct DataRun {
  std::int64_t file_offset = 0;
  std::int64_t length = 0;
  std::int64_t image_offset = 0;
  bool zeros = false;
};

// How a file's bytes are read.
enum class DataPlace {
  runs,      // mapped through its data runs to image bytes
  resident,  // held in its metadata record, copied at the walk
  library,   // decoded by the library (compressed, encrypted)
  none,      // it cannot be read: `problem` says why
};

struct ImageFile {
  std::shared_ptr<const FileSystemHandle> fs;
  std::shared_ptr<const ImageHandle> image;  // for what has no file system
  ImageOrigin origin;
  DataPlace place = DataPlace::none;
  std::int64_t size = 0;
  std::int64_t initialized = 0;  // bytes beyond this read as zeros
  std::vector<DataRun> runs;
  std::vector<std::uint8_t> resident;
  TSK_FS_ATTR_TYPE_ENUM attribute_type = TSK_FS_ATTR_TYPE_DEFAULT;
  std::uint16_t attribute_id = 0;
  std::string problem;
};

namespace {

constexpr std::string_view QCOW_MAGIC = "QFI\xfb";

// The library's message for its last error on this thread.
std::string library_error(const char* fallback) {
  const char* text = tsk_error_get();
  std::string message = text != nullptr && *text != '\0' ? text : fallback;
  tsk_error_reset();
  // One line: the container libraries give a line per call level.
  std::string line;
  for (const char c : message) {
    if (c == '\n' || c == '\r') {
      line += "; ";
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) {
    line.pop_back();
  }
  return line;
}

// Reads a raw image's bytes from its segment files.
std::int64_t read_segments(const ImageHandle& handle, std::int64_t offset,
                           std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::int64_t at = offset + static_cast<std::int64_t>(done);
    const auto next =
        std::upper_bound(handle.segment_starts.begin(), handle.segment_starts.end(), at);
    const auto index = static_cast<std::size_t>(next - handle.segment_starts.begin()) - 1;
    const std::int64_t end = next == handle.segment_starts.end() ? handle.image->size : *next;
    const auto count = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(into.size() - done), end - at));
    if (count == 0) {
      break;
    }
    const ssize_t got = ::pread(handle.segments[index], into.data() + done, count,
                                at - handle.segment_starts[index]);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (done == 0 && !into.empty()) {
    errno = EIO;
    return -1;
  }
  return static_cast<std::int64_t>(done);
}

// Opens a raw image's segments for direct reads; leaves none open when any
// fails (the library's reads serve then).
void open_segments(ImageHandle& handle) {
  if (handle.image->itype != TSK_IMG_TYPE_RAW) {
    return;
  }
  std::int64_t start = 0;
  for (int i = 0; i < handle.image->num_img; ++i) {
    const int fd = ::open(handle.image->images[i], O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      if (fd >= 0) {
        ::close(fd);
      }
      break;
    }
    handle.segments.push_back(fd);
    handle.segment_starts.push_back(start);
    start += info.st_size;
  }
  if (static_cast<int>(handle.segments.size()) != handle.image->num_img ||
      start != handle.image->size) {
    for (const int fd : handle.segments) {
      ::close(fd);
    }
    handle.segments.clear();
    handle.segment_starts.clear();
  }
}

// Reads image bytes as they are stored, past the library's read-ahead
// cache: a raw image's straight from its files, a container's through the
// library under its lock, which guards the image handle's own state (the
// container library is not thread-safe); sector-aligned, as the container
// formats expect. Gives the bytes delivered or -1 (errno EIO).
std::int64_t read_image(const ImageHandle& handle, std::int64_t offset,
                        std::span<std::uint8_t> into) {
  TSK_IMG_INFO* image = handle.image;
  if (!handle.segments.empty() && offset >= 0 && offset < image->size) {
    return read_segments(handle, offset, into);
  }
  if (offset < 0 || offset >= image->size) {
    errno = EIO;
    return -1;
  }
  const std::int64_t sector = image->sector_size > 0 ? image->sector_size : 512;
  const std::int64_t start = offset / sector * sector;
  const std::int64_t end = std::min<std::int64_t>(
      image->size,
      (offset + static_cast<std::int64_t>(into.size()) + sector - 1) / sector * sector);
  std::vector<char> aligned(static_cast<std::size_t>(end - start));
  std::size_t done = 0;
  pthread_mutex_lock(&image->cache_lock.mutex);
  while (done < aligned.size()) {
    const ssize_t got = image->read(image, start + static_cast<std::int64_t>(done),
                                    aligned.data() + done, aligned.size() - done);
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  pthread_mutex_unlock(&image->cache_lock.mutex);
  const std::int64_t skip = offset - start;
  if (static_cast<std::int64_t>(done) <= skip) {
    tsk_error_reset();
    errno = EIO;
    return -1;
  }
  const std::size_t delivered = std::min(into.size(), done - static_cast<std::size_t>(skip));
  std::memcpy(into.data(), aligned.data() + skip, delivered);
  return static_cast<std::int64_t>(delivered);
}

// A file's bytes through its data runs: runs in file order, zeros where no
// run or a sparse one lies, and beyond the initialised size.
std::int64_t read_runs(const ImageFile& file, std::int64_t offset, std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const std::int64_t at = offset + static_cast<std::int64_t>(done);
    const std::span<std::uint8_t> rest = into.subspan(done);
    const auto run = std::upper_bound(
        file.runs.begin(), file.runs.end(), at,
        [](std::int64_t value, const DataRun& candidate) { return value < candidate.file_offset; });
    std::int64_t take = static_cast<std::int64_t>(rest.size());
    if (run != file.runs.end()) {
      take = std::min(take, run->file_offset - at);  // up to the next run
    }
    const DataRun* inside = run == file.runs.begin() ? nullptr : &*std::prev(run);
    if (inside != nullptr && at < inside->file_offset + inside->length) {
      take = std::min(take, inside->file_offset + inside->length - at);
    } else {
      inside = nullptr;
    }
    if (at < file.initialized) {
      take = std::min(take, file.initialized - at);
    }
    const auto count = static_cast<std::size_t>(take);
    if (inside == nullptr || inside->zeros || at >= file.initialized) {
      std::fill_n(rest.begin(), count, std::uint8_t{0});
    } else {
      const std::int64_t got = read_image(
          *file.fs->image, inside->image_offset + (at - inside->file_offset), rest.first(count));
      if (got < 0) {
        return -1;
      }
      if (static_cast<std::size_t>(got) < count) {
        errno = EIO;  // the image ends inside the file
        return -1;
      }
    }
    done += count;
  }
  return static_cast<std::int64_t>(done);
}

// A file's bytes decoded by the library, through a file handle of this
// thread's own (a handle must never be shared between threads).
std::int64_t read_through_library(const ImageFile& file, TSK_FS_FILE* handle, std::int64_t offset,
                                  std::span<std::uint8_t> into) {
  const TSK_FS_ATTR* attribute =
      tsk_fs_file_attr_get_type(handle, file.attribute_type, file.attribute_id, 1);
  if (attribute == nullptr) {
    tsk_error_reset();
    errno = EIO;
    return -1;
  }
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = tsk_fs_attr_read(attribute, offset + static_cast<std::int64_t>(done),
                                         reinterpret_cast<char*>(into.data() + done),
                                         into.size() - done, TSK_FS_FILE_READ_FLAG_NONE);
    if (got <= 0) {
      tsk_error_reset();
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(got);
  }
  return static_cast<std::int64_t>(done);
}

bool is_qcow(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, sizeof magic) && std::string_view(magic, sizeof magic) == QCOW_MAGIC;
}

// The walk of one image.
struct ImageWalk {
  WalkState& state;
  const FileAccess& access;
  const EmitTask& emit;
  std::shared_ptr<const ImageHandle> image;
};

// A task for what in the image cannot be read, with the library's reason.
bool emit_problem(ImageWalk& walk, std::string path, std::string problem,
                  std::shared_ptr<const FileSystemHandle> fs = nullptr,
                  std::optional<std::uint64_t> inode = std::nullopt,
                  std::optional<std::uint64_t> fs_offset = std::nullopt) {
  auto file = std::make_shared<ImageFile>();
  file->origin.image = walk.image ? walk.image->path : path;
  file->origin.fs_offset = fs ? static_cast<std::uint64_t>(fs->fs->offset) : fs_offset;
  file->origin.inode = inode;
  file->problem = std::move(problem);
  file->fs = std::move(fs);
  return walk.emit(
      {.task = {.path = std::move(path), .image_file = std::move(file), .named = true}});
}

// Where an attribute's bytes are, for reading them later on any thread.
void place_data(ImageFile& file, const TSK_FS_ATTR* attribute, const TSK_FS_INFO* fs) {
  file.attribute_type = attribute->type;
  file.attribute_id = attribute->id;
  file.size = attribute->size;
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
  file.initialized = std::min(attribute->nrd.initsize, attribute->size);
  const auto block = static_cast<std::int64_t>(fs->block_size);
  const std::int64_t skip = attribute->nrd.skiplen;
  for (const TSK_FS_ATTR_RUN* run = attribute->nrd.run; run != nullptr; run = run->next) {
    if (run->len == 0) {
      continue;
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

// Emits a regular file, then each of its named data streams (NTFS), in
// byte order of their names.
bool emit_file(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
               TSK_FS_FILE* handle, const std::string& path, bool deleted) {
  const auto inode = static_cast<std::uint64_t>(handle->meta->addr);
  const auto make = [&](const TSK_FS_ATTR* attribute, std::optional<std::string> stream) {
    auto file = std::make_shared<ImageFile>();
    file->fs = fs;
    file->origin = {.image = walk.image->path,
                    .fs_offset = static_cast<std::uint64_t>(fs->fs->offset),
                    .inode = inode,
                    .deleted = deleted,
                    .stream = std::move(stream)};
    if (attribute == nullptr) {
      file->problem = library_error("its data cannot be found");
    } else {
      place_data(*file, attribute, fs->fs);
    }
    return file;
  };
  const TSK_FS_ATTR* data = tsk_fs_file_attr_get(handle);
  const int default_id = data != nullptr ? data->id : -1;
  if (data == nullptr && handle->meta->size == 0) {
    tsk_error_reset();  // an empty file has no data attribute on some file systems
    auto file = make(nullptr, std::nullopt);
    file->problem.clear();
    file->place = DataPlace::resident;
    if (!walk.emit({.task = {.path = path, .image_file = std::move(file)}})) {
      return false;
    }
  } else if (!walk.emit({.task = {.path = path, .image_file = make(data, std::nullopt)}})) {
    return false;
  }
  std::vector<const TSK_FS_ATTR*> streams;
  const int count = tsk_fs_file_attr_getsize(handle);
  for (int i = 0; i < count; ++i) {
    const TSK_FS_ATTR* attribute = tsk_fs_file_attr_get_idx(handle, i);
    if (attribute != nullptr && attribute->type == TSK_FS_ATTR_TYPE_NTFS_DATA &&
        attribute->id != default_id && attribute->name != nullptr && attribute->name[0] != '\0' &&
        std::strcmp(attribute->name, "$Data") != 0) {
      streams.push_back(attribute);
    }
  }
  tsk_error_reset();
  std::sort(streams.begin(), streams.end(), [](const TSK_FS_ATTR* a, const TSK_FS_ATTR* b) {
    return std::strcmp(a->name, b->name) < 0;
  });
  for (const TSK_FS_ATTR* stream : streams) {
    if (!walk.emit({.task = {.path = path + ":" + stream->name,
                             .image_file = make(stream, std::string(stream->name))}})) {
      return false;
    }
  }
  return true;
}

// One directory being listed: its entries' indexes in byte order of their
// names, and the next to visit.
struct DirectoryFrame {
  TSK_FS_DIR* directory = nullptr;
  std::vector<std::size_t> order{};
  std::size_t next = 0;
  std::string path{};
};

void close_frames(std::vector<DirectoryFrame>& frames) {
  for (DirectoryFrame& frame : frames) {
    tsk_fs_dir_close(frame.directory);
  }
  frames.clear();
}

// Opens a directory for the walk; false (and a task with the reason) when
// the library cannot read it.
bool open_frame(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                TSK_INUM_T inode, std::string path, std::vector<DirectoryFrame>& frames,
                bool& go_on) {
  TSK_FS_DIR* directory = tsk_fs_dir_open_meta(fs->fs, inode);
  if (directory == nullptr) {
    go_on = emit_problem(walk, path, library_error("the directory cannot be read"), fs,
                         static_cast<std::uint64_t>(inode));
    return false;
  }
  DirectoryFrame frame{.directory = directory, .path = std::move(path)};
  const std::size_t count = tsk_fs_dir_getsize(directory);
  std::vector<std::pair<std::string_view, std::size_t>> names;
  for (std::size_t i = 0; i < count; ++i) {
    const TSK_FS_NAME* name = tsk_fs_dir_get_name(directory, i);
    if (name != nullptr && name->name != nullptr && !TSK_FS_ISDOT(name->name)) {
      names.emplace_back(name->name, i);
    }
  }
  std::stable_sort(names.begin(), names.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, index] : names) {
    frame.order.push_back(index);
  }
  frames.push_back(std::move(frame));
  return true;
}

// Walks a file system from its root, depth first.
bool walk_file_system(ImageWalk& walk, const std::shared_ptr<const FileSystemHandle>& fs,
                      const std::string& root_path) {
  std::vector<DirectoryFrame> frames;
  std::unordered_set<TSK_INUM_T> entered{fs->fs->root_inum};
  bool go_on = true;
  if (!open_frame(walk, fs, fs->fs->root_inum, root_path, frames, go_on)) {
    return go_on;
  }
  while (!frames.empty()) {
    if (stopping(walk.access)) {
      close_frames(frames);
      return false;
    }
    DirectoryFrame& frame = frames.back();
    if (frame.next == frame.order.size()) {
      tsk_fs_dir_close(frame.directory);
      frames.pop_back();
      continue;
    }
    const std::size_t index = frame.order[frame.next++];
    TSK_FS_FILE* handle = tsk_fs_dir_get(frame.directory, index);
    if (handle == nullptr || handle->name == nullptr || handle->meta == nullptr) {
      tsk_error_reset();
      if (handle != nullptr) {
        tsk_fs_file_close(handle);
      }
      ++walk.state.skipped;  // a name whose metadata is gone
      continue;
    }
    const std::string path = frame.path + "/" + handle->name->name;
    const bool name_deleted = (handle->name->flags & TSK_FS_NAME_FLAG_UNALLOC) != 0;
    const bool meta_deleted = (handle->meta->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
    const TSK_FS_META_TYPE_ENUM type = handle->meta->type;
    const TSK_INUM_T inode = handle->meta->addr;
    if (name_deleted && !meta_deleted) {
      // A deleted name whose metadata a live file took over: its bytes are
      // that file's, which is scanned under its own name.
      ++walk.state.skipped;
      tsk_fs_file_close(handle);
      continue;
    }
    if (type == TSK_FS_META_TYPE_REG) {
      go_on = emit_file(walk, fs, handle, path, name_deleted || meta_deleted);
      tsk_fs_file_close(handle);
      if (!go_on) {
        close_frames(frames);
        return false;
      }
      continue;
    }
    tsk_fs_file_close(handle);
    if ((type == TSK_FS_META_TYPE_DIR || type == TSK_FS_META_TYPE_VIRT_DIR) &&
        entered.insert(inode).second) {
      if (!open_frame(walk, fs, inode, path, frames, go_on) && !go_on) {
        close_frames(frames);
        return false;
      }
      continue;
    }
    ++walk.state.skipped;  // links, devices, a directory met before
  }
  return true;
}

bool walk_opened(ImageWalk& walk, TSK_FS_INFO* opened, const std::string& path) {
  auto fs = std::make_shared<FileSystemHandle>();
  fs->image = walk.image;
  fs->fs = opened;
  return walk_file_system(walk, fs, path);
}

}  // namespace

bool images_supported() {
  return true;
}

bool expand_image(const std::string& image_path, WalkState& state, const FileAccess& access,
                  const EmitTask& emit) {
  ImageWalk walk{.state = state, .access = access, .emit = emit, .image = nullptr};
  if (is_qcow(image_path)) {
    return emit_problem(walk, image_path,
                        "a QEMU qcow2 image, which this scanner does not read (convert it to "
                        "raw first: qemu-img convert -O raw IMAGE IMAGE.raw)");
  }
  auto image = std::make_shared<ImageHandle>();
  image->path = image_path;
  image->image = tsk_img_open_utf8_sing(image_path.c_str(), TSK_IMG_TYPE_DETECT, 0);
  if (image->image == nullptr) {
    return emit_problem(walk, image_path, library_error("the image cannot be opened"));
  }
  open_segments(*image);
  image->volumes = tsk_vs_open(image->image, 0, TSK_VS_TYPE_DETECT);
  tsk_error_reset();
  walk.image = image;
  if (image->volumes == nullptr) {
    TSK_FS_INFO* fs = tsk_fs_open_img(image->image, 0, TSK_FS_TYPE_DETECT);
    if (fs == nullptr) {
      return emit_problem(
          walk, image_path,
          "no volume system or file system found: " + library_error("not recognised"));
    }
    return walk_opened(walk, fs, image_path);
  }
  for (TSK_PNUM_T i = 0; i < image->volumes->part_count; ++i) {
    const TSK_VS_PART_INFO* part = tsk_vs_part_get(image->volumes, i);
    if (part == nullptr || (part->flags & TSK_VS_PART_FLAG_ALLOC) == 0) {
      continue;  // the tables themselves, unpartitioned space
    }
    const std::string path = image_path + "/vol" + std::to_string(part->addr);
    TSK_FS_INFO* fs = tsk_fs_open_vol(part, TSK_FS_TYPE_DETECT);
    bool go_on = true;
    if (fs == nullptr) {
      const auto offset = static_cast<std::uint64_t>(part->start) * image->volumes->block_size;
      go_on = emit_problem(walk, path, "no file system found: " + library_error("not recognised"),
                           nullptr, std::nullopt, offset);
    } else {
      go_on = walk_opened(walk, fs, path);
    }
    if (!go_on) {
      return false;
    }
  }
  return true;
}

void with_image_file(const ImageFile& file, const FileAccess& access,
                     const std::function<void(const TaskFile& file)>& use) {
  TaskFile task{.kind = FileKind::regular, .size = file.size, .origin = file.origin};
  if (!file.problem.empty()) {
    use({.error = EIO, .origin = file.origin, .refusal = file.problem});
    return;
  }
  TSK_FS_FILE* handle = nullptr;
  if (file.place == DataPlace::library) {
    handle = tsk_fs_file_open_meta(file.fs->fs, nullptr, *file.origin.inode);
    if (handle == nullptr) {
      use({.error = EIO, .origin = file.origin, .refusal = library_error("cannot be opened")});
      return;
    }
  }
  task.read_at = [&](std::int64_t offset, std::span<std::uint8_t> destination) -> std::int64_t {
    if (stopping(access)) {
      errno = ECANCELED;
      return -1;
    }
    if (offset >= file.size) {
      return 0;  // the library reports an error here; a file just ends
    }
    const std::span<std::uint8_t> wanted = destination.first(static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(destination.size()), file.size - offset)));
    switch (file.place) {
      case DataPlace::runs:
        return read_runs(file, offset, wanted);
      case DataPlace::resident: {
        const auto held = static_cast<std::int64_t>(file.resident.size());
        const std::int64_t from_record =
            std::clamp<std::int64_t>(held - offset, 0, static_cast<std::int64_t>(wanted.size()));
        std::copy_n(file.resident.begin() + std::min(offset, held), from_record, wanted.begin());
        std::fill(wanted.begin() + from_record, wanted.end(), std::uint8_t{0});
        return static_cast<std::int64_t>(wanted.size());
      }
      case DataPlace::library:
        return read_through_library(file, handle, offset, wanted);
      case DataPlace::none:
        break;
    }
    errno = EIO;
    return -1;
  };
  use(task);
  if (handle != nullptr) {
    tsk_fs_file_close(handle);
  }
}

}  // namespace vauldry::scan
