// The files an image set is read from: split raw segment naming, a gap in
// a split raw set, an EWF set's segments and a VMDK descriptor's extents.
#include "scan/sources/image_segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <vector>

#include "scan/sources/ewf_reading.h"
#include "scan/sources/image_container.h"
#include "scan/sources/image_source.h"

namespace vauldry::scan {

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

}  // namespace vauldry::scan
