// What the image source and the carver share: open images and file
// systems, held by the tasks of their files, and reading a file of an image
// at an offset from any thread.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/records/image_facts.h"
#include "scan/sources/file_reader.h"

namespace vauldry::scan {

struct EwfReader;

// An open image, with its volume system when it has one: shared by the
// file systems in it, closed when the last task of the image is done.
struct ImageHandle {
  // What the library reads: `opened` behind a reader that fails once the
  // scan is being stopped (see `read_until_stopped`). Closing it closes
  // `opened`.
  TSK_IMG_INFO* image = nullptr;
  // The image as the library (or the EWF reader) opened it: its kind and
  // its files' names.
  TSK_IMG_INFO* opened = nullptr;
  TSK_VS_INFO* volumes = nullptr;
  std::string path;
  // A raw or split raw image's segment files, opened again for reading
  // them directly: positioned reads need neither the library's lock nor
  // its seek. Empty for containers the library must decode.
  std::vector<int> segments;
  std::vector<std::int64_t> segment_starts;  // each segment's offset in the image
  // An EWF set's reader (ewf_reading.h), which knows the chunks that failed;
  // owned by `image`.
  const EwfReader* ewf = nullptr;
  // The layers every file read from this image lies in: the image file,
  // and for a volume a library decodes inside it (a shadow copy store, a
  // logical volume), the layers down to that volume.
  LayerChain layers{};
  // What the image reads through and must outlive it (an APFS container
  // its volumes are read from): released after the image is closed.
  std::shared_ptr<const void> underneath{};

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
    } else if (opened != nullptr) {
      tsk_img_close(opened);
    }
  }
};

// An open file system of an image, shared by the tasks of its files.
struct FileSystemHandle {
  std::shared_ptr<const ImageHandle> image;
  TSK_FS_INFO* fs = nullptr;
  LayerChain layers{};  // the image's and this file system's: its files lie inside them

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

// Where a file of a disk image lies in it, as the image walk and the
// carver found it; image_files.cpp and carved_pictures.cpp say it as layers.
struct ImageOrigin {
  std::string image{};                       // the image's path as given
  std::optional<std::uint64_t> fs_offset{};  // byte offset of the file system in the image
  std::optional<std::uint64_t> inode{};      // the file's metadata address
  bool deleted = false;                      // its name or its metadata is unallocated
  std::optional<std::string> stream{};       // the alternate data stream's name, if it is one
  std::optional<std::uint64_t> offset{};     // a carved picture's header, in the image
  bool carved = false;                       // found by its bytes, not by a file system
  bool volume_label = false;                 // a FAT entry with the volume-label bit
  // The file system's (its files' and its carved pictures'): the path its
  // files are shown under ("disk.img/vol2"), and the partition that holds
  // it; empty and none elsewhere.
  std::string fs_path{};
  std::shared_ptr<const Partition> partition{};
};

struct ImageFile {
  std::shared_ptr<const FileSystemHandle> fs;  // its file system; none for a carved picture
  std::shared_ptr<const ImageHandle> image;    // what its runs are read from
  ImageOrigin origin;
  FileTimes times;
  DataPlace place = DataPlace::none;
  std::int64_t size = 0;
  std::int64_t initialized = 0;  // bytes beyond this read as zeros
  std::vector<DataRun> runs;
  std::vector<std::uint8_t> resident;
  TSK_FS_ATTR_TYPE_ENUM attribute_type = TSK_FS_ATTR_TYPE_DEFAULT;
  std::uint16_t attribute_id = 0;
  std::string problem;
};

// The library's message for its last error on this thread, on one line.
std::string library_error(const char* fallback);

// Puts `handle.opened` behind the reader the library is given: a read
// fails once `stop` says the scan is being stopped, so the library's long
// walks (a FAT orphan search reads every cluster, a block walk every
// allocation entry) end within one read of a stop. Without memory for the
// reader, the library reads `opened` itself.
void read_until_stopped(ImageHandle& handle, std::function<int()> stop);

// Opens a raw image's segments for direct reads; leaves none open when any
// fails (the library's reads serve then).
void open_segments(ImageHandle& handle);

// Reads image bytes as they are stored, past the library's read-ahead cache
// (see image_reading.cpp). Gives the bytes delivered, short only at the
// image's end, or -1 (errno EIO; EBADMSG when the bytes lie in an EWF chunk
// that failed, which `image_damage` describes).
std::int64_t read_image(const ImageHandle& handle, std::int64_t offset,
                        std::span<std::uint8_t> into);

// Why image bytes cannot be read, in the image's words, or empty.
std::string image_damage(const ImageHandle& handle, std::int64_t offset, std::size_t length);

}  // namespace vauldry::scan
