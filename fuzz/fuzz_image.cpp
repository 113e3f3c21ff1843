// Fuzz target: the disk-image source on any bytes. The input is an image
// (seeded with small FAT and ext4 images); it is walked, then walked and its
// free space carved, and every file it
// yields is scanned through its reader as the pipeline would. Whatever the
// bytes, the walk ends, every task gives a record, and a record of a file in
// an image says where in it the file lies.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scan/file_scan.h"
#include "scan/sources/image_source.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "image source: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vauldry::scan;
  // The image as a file in memory, named by its descriptor.
  const int fd = memfd_create("image", MFD_CLOEXEC);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) {
    fail("no memory file", "");
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const FileAccess access = system_file_access();
  for (const bool carve : {false, true}) {
    WalkState state;
    std::size_t tasks = 0;
    expand_image(path, {.enabled = carve}, state, access, [&](WalkTask task) {
      ++tasks;
      const FileScan scan = scan_task(task.task, true, access, {.top_row = true});
      const LayerFact* image = find_fact(scan.record.layers, "image");
      if (image == nullptr || image->text != path) {
        fail("a record without its image", scan.record.path);
      }
      if (scan.record.path.rfind(path, 0) != 0) {
        fail("a path outside its image", scan.record.path);
      }
      const LayerFact* carved = find_fact(scan.record.layers, "carved");
      if (carved != nullptr && carved->flag && !carve) {
        fail("a carved record without --carve", scan.record.path);
      }
      return tasks < 10000;
    });
  }
  ::close(fd);
  return 0;
}
