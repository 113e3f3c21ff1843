// Disk images in a build without The Sleuth Kit (the Windows build: Debian
// has no build of the library for it). The command line refuses --image
// before the scan; nothing else here is ever reached.
#include <cerrno>

#include "scan/sources/image_source.h"

namespace vauldry::scan {

std::vector<std::pair<std::string, std::string>> image_library_versions() {
  return {};
}

std::string use_fat_timezone(const std::string&, FatZone&) {
  return {};  // --fat-timezone needs --image, which is refused first
}

bool images_supported() {
  return false;
}

bool expand_image(const std::string& image, const CarveOptions&, WalkState&, const FileAccess&,
                  const EmitTask& emit) {
  return emit({.task = {.path = image, .named = true}, .error = ENOTSUP});
}

std::vector<std::string> image_set_files(const std::string& image) {
  return {image};
}

bool takes_segment_name(const std::string&, const std::string&) {
  return false;
}

std::size_t image_set_size(const std::string&) {
  return 1;
}

}  // namespace vauldry::scan
