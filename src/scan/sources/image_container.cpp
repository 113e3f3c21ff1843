// Container recognition: an image's container told apart by its validated
// header, so the library is named the right type.
#include "scan/sources/image_container.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <span>
#include <vector>

#include "scan/sources/byte_fields.h"
#include "scan/sources/image_kind.h"

namespace vauldry::scan {

namespace {

// A VHDX file's two headers, at 64 and 128 KiB: "head", then the CRC-32C
// of its 4 KiB with the checksum's own four bytes as zeros. One that holds
// makes a VHDX (the format keeps two so that one may be torn).
bool valid_vhdx_headers(std::ifstream& in) {
  constexpr std::streamoff HEADERS[] = {64 * 1024, 128 * 1024};
  constexpr std::size_t HEADER_BYTES = 4096;
  for (const std::streamoff at : HEADERS) {
    std::vector<std::uint8_t> header(HEADER_BYTES);
    in.clear();
    in.seekg(at);
    if (!in.read(reinterpret_cast<char*>(header.data()), HEADER_BYTES) ||
        !holds_at(header, 0, "head")) {
      continue;
    }
    const std::uint32_t stored = le32(header, 4);
    std::fill_n(header.begin() + 4, 4, std::uint8_t{0});
    if (crc32c(header) == stored) {
      return true;
    }
  }
  return false;
}

}  // namespace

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
  } else if (holds_at(bytes, 0, "vhdxfile") && valid_vhdx_headers(in)) {
    start.container = Container::vhdx;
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
    case Container::vhdx:
      return TSK_IMG_TYPE_VHD_VHD;
    case Container::raw:
      return TSK_IMG_TYPE_RAW;
    case Container::other:
    case Container::qcow:
      break;
  }
  return TSK_IMG_TYPE_DETECT;
}

std::string kind_name(Container container, const TSK_IMG_INFO* opened) {
  switch (container) {
    case Container::ewf:
      return "EWF (E01)";
    case Container::vmdk:
      return "VMDK";
    case Container::vhd:
      return "VHD";
    case Container::vhdx:
      return "VHDX";
    default:
      return opened->num_img > 1 ? "split raw" : "raw";
  }
}

}  // namespace vauldry::scan
