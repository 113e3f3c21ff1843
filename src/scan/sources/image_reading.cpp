#include "scan/sources/image_reading.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "scan/sources/ewf_reading.h"
#include "scan/sources/image_source.h"
#include "scan/sources/layer_image.h"

namespace vauldry::scan {
namespace {

// The reader the library is given for an image: the image as opened, and
// the scan's stop. Both members are pointers, so the library's record is
// where this record starts.
struct StoppableImage {
  TSK_IMG_INFO info;
  TSK_IMG_INFO* opened;
  std::function<int()>* stop;
};

ssize_t read_stoppable(TSK_IMG_INFO* image, TSK_OFF_T offset, char* buffer, size_t length) {
  const auto& stoppable = *reinterpret_cast<StoppableImage*>(image);
  if (*stoppable.stop && (*stoppable.stop)() != 0) {
    tsk_error_reset();
    tsk_error_set_errno(TSK_ERR_IMG_READ);
    tsk_error_set_errstr("the scan is being stopped");
    return -1;
  }
  return stoppable.opened->read(stoppable.opened, offset, buffer, length);
}

void close_stoppable(TSK_IMG_INFO* image) {
  auto* stoppable = reinterpret_cast<StoppableImage*>(image);
  tsk_img_close(stoppable->opened);
  delete stoppable->stop;
  pthread_mutex_destroy(&image->cache_lock.mutex);
  delete stoppable;
}

void print_stoppable(TSK_IMG_INFO* image, FILE* out) {
  TSK_IMG_INFO* opened = reinterpret_cast<StoppableImage*>(image)->opened;
  opened->imgstat(opened, out);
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

// A file's bytes through its data runs: runs in file order, zeros where no
// run or a sparse one lies, and beyond the initialised size.
std::int64_t read_runs(const ImageFile& file, std::int64_t offset, std::span<std::uint8_t> into,
                       std::string& damage) {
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
          *file.image, inside->image_offset + (at - inside->file_offset), rest.first(count));
      if (got < 0) {
        const int error = errno;
        damage =
            image_damage(*file.image, inside->image_offset + (at - inside->file_offset), count);
        errno = error;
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

}  // namespace

// The library's message for its last error on this thread.
std::string library_error(const char* fallback) {
  const char* text = tsk_error_get();
  std::string message = text != nullptr && *text != '\0' ? text : fallback;
  tsk_error_reset();
  // One line: the container libraries give a line per call level. Other
  // control characters (a message can quote bytes of the image) become
  // spaces, so a record's error text never acts on a terminal.
  std::string line;
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n' || c == '\r') {
      line += "; ";
    } else if (byte < 0x20 || byte == 0x7F) {
      line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == ';')) {
    line.pop_back();
  }
  return line;
}

void read_until_stopped(ImageHandle& handle, std::function<int()> stop) {
  auto* stoppable = new (std::nothrow) StoppableImage{};
  auto* held = new (std::nothrow) std::function<int()>(std::move(stop));
  TSK_IMG_INFO* image =
      stoppable == nullptr || held == nullptr
          ? nullptr
          : tsk_img_open_external(stoppable, handle.opened->size, handle.opened->sector_size,
                                  read_stoppable, close_stoppable, print_stoppable);
  if (image == nullptr) {
    tsk_error_reset();
    delete held;
    delete stoppable;
    handle.image = handle.opened;
    return;
  }
  stoppable->opened = handle.opened;
  stoppable->stop = held;
  handle.image = image;
}

// Opens a raw image's segments for direct reads; leaves none open when any
// fails (the library's reads serve then).
void open_segments(ImageHandle& handle) {
  // A split set of many segments would hold as many descriptors for the
  // whole scan, beyond the few the scan keeps for the libraries: such a set
  // is read through the library, which keeps a bounded number open.
  constexpr int MOST_DIRECT_SEGMENTS = 4;
  const TSK_IMG_INFO* opened = handle.opened;
  if (opened->itype != TSK_IMG_TYPE_RAW || opened->num_img > MOST_DIRECT_SEGMENTS) {
    return;
  }
  std::int64_t start = 0;
  for (int i = 0; i < opened->num_img; ++i) {
    const int fd = ::open(opened->images[i], O_RDONLY | O_CLOEXEC);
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
  if (static_cast<int>(handle.segments.size()) != opened->num_img || start != opened->size) {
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
  // A layer's image serialises its library's reads itself, read by read:
  // the library's lock, which its cache fills hold, is not needed here.
  const bool serialised = serialises_reads(handle.opened);
  if (!serialised) {
    pthread_mutex_lock(&image->cache_lock.mutex);
  }
  while (done < aligned.size()) {
    const ssize_t got = image->read(image, start + static_cast<std::int64_t>(done),
                                    aligned.data() + done, aligned.size() - done);
    if (got <= 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (!serialised) {
    pthread_mutex_unlock(&image->cache_lock.mutex);
  }
  const std::int64_t skip = offset - start;
  if (static_cast<std::int64_t>(done) <= skip) {
    tsk_error_reset();
    errno = image_damage(handle, offset, into.size()).empty() ? EIO : EBADMSG;
    return -1;
  }
  const std::size_t delivered = std::min(into.size(), done - static_cast<std::size_t>(skip));
  std::memcpy(into.data(), aligned.data() + skip, delivered);
  return static_cast<std::int64_t>(delivered);
}

std::string image_damage(const ImageHandle& handle, std::int64_t offset, std::size_t length) {
  if (handle.ewf == nullptr || offset < 0) {
    return {};
  }
  return ewf_damage(*handle.ewf, static_cast<std::uint64_t>(offset), length);
}

void with_image_file(const ImageFile& file, const TaskFileUse& use) {
  TaskFile task{.kind = FileKind::regular, .size = file.size, .times = file.times};
  if (!file.problem.empty()) {
    use({.error = EIO, .refusal = file.problem});
    return;
  }
  std::string damage;  // why the last read failed, when the image can say
  task.read_error_text = [&](int error) { return error == EBADMSG ? damage : std::string{}; };
  if (file.place == DataPlace::runs) {
    // The file's own bytes: a run's last cluster beyond its size is slack.
    task.byte_runs = [&file] {
      std::vector<ByteRun> runs;
      for (const DataRun& run : file.runs) {
        const std::int64_t length = std::min(run.length, file.size - run.file_offset);
        if (length > 0) {
          runs.push_back({.file_offset = static_cast<std::uint64_t>(run.file_offset),
                          .image_offset = static_cast<std::uint64_t>(run.image_offset),
                          .length = static_cast<std::uint64_t>(length),
                          .zeros = run.zeros});
        }
      }
      return runs;
    };
  } else if (file.place == DataPlace::resident && file.size > 0) {
    task.byte_runs = [&file] {
      return std::vector<ByteRun>{
          {.file_offset = 0, .length = static_cast<std::uint64_t>(file.size), .resident = true}};
    };
  }
  TSK_FS_FILE* handle = nullptr;
  if (file.place == DataPlace::library) {
    handle = tsk_fs_file_open_meta(file.fs->fs, nullptr, *file.origin.inode);
    if (handle == nullptr) {
      use({.error = EIO, .refusal = library_error("cannot be opened")});
      return;
    }
  }
  // What the reader needs, in one place, so it holds a single reference
  // (no allocation for it).
  struct OpenImageFile {
    const ImageFile& file;
    TSK_FS_FILE* handle;
    std::string& damage;
  } open{.file = file, .handle = handle, .damage = damage};
  task.read_at = [&open](std::int64_t offset, std::span<std::uint8_t> destination) -> std::int64_t {
    const ImageFile& file = open.file;
    std::string& damage = open.damage;
    TSK_FS_FILE* handle = open.handle;
    if (offset >= file.size) {
      return 0;  // the library reports an error here; a file just ends
    }
    const std::span<std::uint8_t> wanted = destination.first(static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(destination.size()), file.size - offset)));
    switch (file.place) {
      case DataPlace::runs:
        return read_runs(file, offset, wanted, damage);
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
