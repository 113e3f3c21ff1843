// The files an image set is read from: split raw segment naming, a gap in
// a split raw set, an EWF set's segments, a VMDK descriptor's extents and
// the parent or backing file a layer names.
#include "scan/sources/image_segments.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "scan/sources/byte_fields.h"
#include "scan/sources/ewf_reading.h"
#include "scan/sources/image_container.h"
#include "scan/sources/image_source.h"
#include "scan/sources/wtf8.h"

namespace vauldry::scan {
namespace {

// The layers a chain of parents is followed through, at most.
constexpr int MAX_LAYERS = 32;

// Where the suffix of a name's last part starts (after its last dot), or
// npos when that part has no dot or it ends with one.
std::size_t suffix_start(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot == std::string::npos || dot + 1 == name.size() ||
      (slash != std::string::npos && slash > dot)) {
    return std::string::npos;
  }
  return dot + 1;
}

// The characters a split raw set's counter runs over, first and last:
// digits or lowercase letters; none when `suffix` is not such a counter.
std::optional<std::pair<char, char>> counter_range(std::string_view suffix) {
  if (!suffix.empty() &&
      std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::pair{'0', '9'};
  }
  if (!suffix.empty() &&
      std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
    return std::pair{'a', 'z'};
  }
  return std::nullopt;
}

// Whether `name` is the first segment of a split raw set, as the library
// takes one: ".000", ".001", ".aa" and the like.
bool first_raw_segment(const std::string& name) {
  const std::size_t start = suffix_start(name);
  if (start == std::string::npos || name.size() - start < 2) {
    return false;
  }
  const std::string suffix = name.substr(start);
  if (suffix[0] == 'a') {
    return suffix.find_first_not_of('a') == std::string::npos;
  }
  return suffix.find_first_not_of('0') >= suffix.size() - 1 &&
         (suffix.back() == '0' || suffix.back() == '1');
}

// The folder part of a path, with its slash ("" for a bare name).
std::string folder_of(const std::string& path) {
  return path.substr(0, path.rfind('/') + 1);
}

// Whether two paths lie in the same folder: the same folder by device and
// inode where both exist, else by their paths made whole.
bool same_folder(const std::string& one, const std::string& other) {
  const std::string first = folder_of(one).empty() ? "." : folder_of(one);
  const std::string second = folder_of(other).empty() ? "." : folder_of(other);
  struct stat a {};
  struct stat b {};
  if (::stat(first.c_str(), &a) == 0 && ::stat(second.c_str(), &b) == 0) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }
  std::error_code unused;
  return std::filesystem::weakly_canonical(first, unused) ==
         std::filesystem::weakly_canonical(second, unused);
}

std::uint64_t be64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint64_t{be32(bytes, at)} << 32 | be32(bytes, at + 4);
}

// `length` bytes of `in` from `offset`, or none when the file is shorter.
std::optional<std::vector<std::uint8_t>> read_at(std::ifstream& in, std::uint64_t offset,
                                                 std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (!in ||
      !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length))) {
    return std::nullopt;
  }
  return bytes;
}

// The parent a differencing VHD names: the file name its dynamic header
// holds (UTF-16BE, at 64, 512 bytes), looked for in the child's folder as
// the library's tools look for it. The footer is the file's last 512 bytes
// (or, cut short, the copy a dynamic disk starts with): its disk type at 60
// is 4 for a differencing disk, the dynamic header's offset at 16. A footer
// whose checksum fails still counts: the library reads such a disk.
std::string vhd_parent(const std::string& image) {
  constexpr std::size_t FOOTER = 512;
  constexpr std::size_t DYNAMIC_HEADER = 1024;
  constexpr std::uint32_t DIFFERENCING = 4;
  constexpr std::size_t NAME_AT = 64;
  constexpr std::size_t NAME_BYTES = 512;
  std::ifstream in(image, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (!in || size < static_cast<std::streamoff>(FOOTER)) {
    return {};
  }
  std::optional<std::vector<std::uint8_t>> footer =
      read_at(in, static_cast<std::uint64_t>(size) - FOOTER, FOOTER);
  if (!footer || !holds_at(*footer, 0, "conectix")) {
    footer = read_at(in, 0, FOOTER);
  }
  if (!footer || !holds_at(*footer, 0, "conectix") || be32(*footer, 60) != DIFFERENCING) {
    return {};
  }
  const std::uint64_t header_at = be64(*footer, 16);
  const auto bytes = static_cast<std::uint64_t>(size);
  if (bytes < DYNAMIC_HEADER || header_at > bytes - DYNAMIC_HEADER) {
    return {};  // no room for the header there
  }
  const std::optional<std::vector<std::uint8_t>> header = read_at(in, header_at, DYNAMIC_HEADER);
  if (!header || !holds_at(*header, 0, "cxsparse")) {
    return {};
  }
  std::u16string name;
  for (std::size_t at = NAME_AT; at < NAME_AT + NAME_BYTES; at += 2) {
    const auto unit = static_cast<char16_t>((*header)[at] << 8 | (*header)[at + 1]);
    if (unit == 0) {
      break;
    }
    name += unit;
  }
  // A Windows path's folders are the writer's, not the reader's.
  const std::size_t separator = name.find_last_of(u"\\/");
  const std::string base =
      wtf8_of(separator == std::u16string::npos ? std::u16string_view(name)
                                                : std::u16string_view(name).substr(separator + 1));
  return base.empty() || base == "." || base == ".." ? std::string{} : folder_of(image) + base;
}

// The backing file a qcow image names (its header: the name's offset at 8,
// its length at 16), relative to the image's folder unless whole.
std::string qcow_backing(const std::string& image) {
  constexpr std::size_t HEADER = 20;
  constexpr std::uint32_t LONGEST = 1023;
  std::ifstream in(image, std::ios::binary);
  const std::optional<std::vector<std::uint8_t>> header = read_at(in, 0, HEADER);
  if (!header) {
    return {};
  }
  const std::uint64_t offset = be64(*header, 8);
  const std::uint32_t length = be32(*header, 16);
  if (offset == 0 || length == 0 || length > LONGEST) {
    return {};
  }
  const std::optional<std::vector<std::uint8_t>> name = read_at(in, offset, length);
  if (!name) {
    return {};
  }
  const std::string backing(name->begin(), name->end());
  return backing.starts_with('/') ? backing : folder_of(image) + backing;
}

// A quoted value on a descriptor line ("RW 2048 SPARSE \"a.vmdk\"",
// "parentFileNameHint=\"b.vmdk\""), as a path from the descriptor's
// folder, or empty.
std::string quoted_path(const std::string& line, const std::string& folder) {
  const std::size_t open = line.find('"');
  const std::size_t close = line.rfind('"');
  if (open == std::string::npos || open >= close) {
    return {};
  }
  const std::string value = line.substr(open + 1, close - open - 1);
  return value.empty() || value.starts_with('/') ? value : folder + value;
}

// The files one layer is read from (its segments, a VMDK descriptor's
// extents) and the parent it names, or empty.
std::pair<std::vector<std::string>, std::string> layer_files(const std::string& image) {
  std::vector<std::string> files{image};
  const Container container = image_start(image).container;
  if (container == Container::vmdk) {
    // A descriptor names its extents and its parent, relative to its own
    // folder.
    std::ifstream in(image);
    std::string parent;
    std::string line;
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
      const std::string path = quoted_path(line, folder_of(image));
      if ((line.starts_with("RW ") || line.starts_with("RDONLY ")) && !path.empty()) {
        files.push_back(path);
      } else if (line.starts_with("parentFileNameHint=")) {
        parent = path;
      }
    }
    return {files, parent};
  }
  if (container == Container::qcow) {
    return {files, qcow_backing(image)};
  }
  // A VHD that is not told apart by its header (its checksum fails) may
  // still be read as one (--image-type vhd).
  const std::string parent = vhd_parent(image);
  TSK_IMG_INFO* opened = tsk_img_open_utf8_sing(image.c_str(), library_type(container), 0);
  if (opened == nullptr) {
    tsk_error_reset();
    return {files, parent};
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
  return {files, parent};
}

}  // namespace

std::string next_raw_segment(const std::string& name) {
  const std::size_t start = suffix_start(name);
  const std::optional<std::pair<char, char>> range =
      start == std::string::npos ? std::nullopt
                                 : counter_range(std::string_view(name).substr(start));
  if (!range) {
    return {};
  }
  const auto [first, last] = *range;
  std::string next = name;
  for (std::size_t i = next.size(); i-- > start;) {
    if (next[i] != last) {
      ++next[i];
      return next;
    }
    next[i] = first;
  }
  return {};  // the counter is spent
}

std::string raw_segment_gap(const TSK_IMG_INFO* image) {
  if (image->itype != TSK_IMG_TYPE_RAW || image->num_img < 1 ||
      !first_raw_segment(image->images[0])) {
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
    return layer_files(image).first.size();  // its descriptor, read as text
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
  std::vector<std::string> files;
  std::string layer = image;
  for (int depth = 0; depth < MAX_LAYERS && !layer.empty(); ++depth) {
    if (std::find(files.begin(), files.end(), layer) != files.end()) {
      break;  // a parent named again: the chain loops
    }
    auto [own, parent] = layer_files(layer);
    files.insert(files.end(), own.begin(), own.end());
    layer = std::move(parent);
  }
  return files;
}

bool takes_segment_name(const std::string& image, const std::string& path) {
  const std::size_t image_start_at = suffix_start(image);
  const std::size_t start = suffix_start(path);
  if (image_start_at == std::string::npos || start == std::string::npos) {
    return false;
  }
  const std::size_t image_name = image.rfind('/') + 1;  // 0 for a bare name
  const std::size_t name = path.rfind('/') + 1;
  if (image.compare(image_name, image_start_at - image_name, path, name, start - name) != 0 ||
      !same_folder(image, path)) {
    return false;
  }
  const std::string_view first = std::string_view(image).substr(image_start_at);
  const std::string_view suffix = std::string_view(path).substr(start);
  switch (image_start(image).container) {
    case Container::ewf:
      return ewf_segment_suffix(first, suffix);
    case Container::raw:
      return first_raw_segment(image) && suffix.size() == first.size() &&
             counter_range(suffix) == counter_range(first);
    default:
      return false;
  }
}

}  // namespace vauldry::scan
