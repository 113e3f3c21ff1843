#include "scan/sources/image_kind.h"

#include <string_view>

namespace vauldry::scan {
namespace {

bool holds_at(std::span<const std::uint8_t> head, std::size_t offset, std::string_view magic) {
  return head.size() >= offset + magic.size() &&
         std::string_view(reinterpret_cast<const char*>(head.data()) + offset, magic.size()) ==
             magic;
}

bool boot_signature(std::span<const std::uint8_t> head) {
  return holds_at(head, 510, "\x55\xaa");
}

// A classic partition table: a boot signature, every entry's status 0 or
// 0x80, and at least one entry with a type and a length.
bool mbr_table(std::span<const std::uint8_t> head) {
  if (!boot_signature(head)) {
    return false;
  }
  bool any = false;
  for (std::size_t entry = 446; entry < 510; entry += 16) {
    const std::uint8_t status = head[entry];
    if (status != 0 && status != 0x80) {
      return false;
    }
    const std::uint32_t sectors = static_cast<std::uint32_t>(head[entry + 12]) |
                                  static_cast<std::uint32_t>(head[entry + 13]) << 8 |
                                  static_cast<std::uint32_t>(head[entry + 14]) << 16 |
                                  static_cast<std::uint32_t>(head[entry + 15]) << 24;
    any = any || (head[entry + 4] != 0 && sectors != 0);
  }
  return any;
}

}  // namespace

const char* disk_image_kind(std::span<const std::uint8_t> head) {
  if (holds_at(head, 0, std::string_view("EVF\x09\x0d\x0a\xff\x00", 8))) {
    return "an EWF (E01) image";
  }
  if (holds_at(head, 0, "KDMV") || holds_at(head, 0, "COWD") ||
      holds_at(head, 0, "# Disk DescriptorFile")) {
    return "a VMDK image";
  }
  if (holds_at(head, 0, "conectix")) {
    return "a VHD image";
  }
  if (holds_at(head, 0, "QFI\xfb")) {
    return "a QEMU qcow2 image";
  }
  if (holds_at(head, 512, "EFI PART")) {
    return "a GPT disk";
  }
  if (boot_signature(head) && holds_at(head, 3, "NTFS    ")) {
    return "an NTFS file system";
  }
  if (boot_signature(head) && holds_at(head, 3, "EXFAT   ")) {
    return "an exFAT file system";
  }
  if (boot_signature(head) && (holds_at(head, 54, "FAT12   ") || holds_at(head, 54, "FAT16   ") ||
                               holds_at(head, 82, "FAT32   "))) {
    return "a FAT file system";
  }
  if (mbr_table(head)) {
    return "an MBR disk";
  }
  if (holds_at(head, 1080, "\x53\xef")) {
    return "an ext2/3/4 file system";
  }
  return nullptr;
}

const char* compression_refusal(std::span<const std::uint8_t> head) {
  if (holds_at(head, 0,
               std::string_view("\xfd"
                                "7zXZ\x00",
                                6))) {
    return "an xz-compressed file, which this scanner does not read as an image (decompress it "
           "first: xz -dc IMAGE > IMAGE.raw)";
  }
  if (holds_at(head, 0, "\x1f\x8b")) {
    return "a gzip-compressed file, which this scanner does not read as an image (decompress it "
           "first: gzip -dc IMAGE > IMAGE.raw)";
  }
  if (holds_at(head, 0, "BZh")) {
    return "a bzip2-compressed file, which this scanner does not read as an image (decompress "
           "it first: bzip2 -dc IMAGE > IMAGE.raw)";
  }
  if (holds_at(head, 0, "\x28\xb5\x2f\xfd")) {
    return "a zstd-compressed file, which this scanner does not read as an image (decompress it "
           "first: zstd -dc IMAGE > IMAGE.raw)";
  }
  if (holds_at(head, 0, "7z\xbc\xaf\x27\x1c")) {
    return "a 7z archive, which this scanner does not read as an image (extract it first: 7z x "
           "IMAGE)";
  }
  if (holds_at(head, 0, "PK\x03\x04")) {
    return "a zip archive, which this scanner does not read as an image (extract it first: "
           "unzip IMAGE)";
  }
  return nullptr;
}

}  // namespace vauldry::scan
