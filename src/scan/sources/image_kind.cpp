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

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

std::uint32_t be32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | static_cast<std::uint32_t>(bytes[at + 3]);
}

}  // namespace

bool valid_ewf_header(std::span<const std::uint8_t> head) {
  // Signature, fields start 1, a segment number from 1, fields end 0, then
  // the first section's type: lowercase letters and digits, padded with
  // zeros.
  if (head.size() < 29 || !holds_at(head, 0, std::string_view("EVF\x09\x0d\x0a\xff\x00", 8)) ||
      head[8] != 1 || (head[9] | head[10]) == 0 || head[11] != 0 || head[12] != 0) {
    return false;
  }
  std::size_t letters = 0;  // "header", "header2", "volume", ...
  while (letters < 16 &&
         ((head[13 + letters] >= 'a' && head[13 + letters] <= 'z') ||
          (letters > 0 && head[13 + letters] >= '0' && head[13 + letters] <= '9'))) {
    ++letters;
  }
  for (std::size_t i = 13 + letters; i < 29; ++i) {
    if (head[i] != 0) {
      return false;
    }
  }
  return letters > 0;
}

bool valid_vmdk_header(std::span<const std::uint8_t> head) {
  if (holds_at(head, 0, "# Disk DescriptorFile")) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.find("createType=") != std::string_view::npos;
  }
  if (head.size() < 28) {
    return false;
  }
  const std::uint32_t version = le32(head, 4);
  if (holds_at(head, 0, "COWD")) {
    return version == 1;
  }
  // Hosted sparse extent: version 1 to 3, a capacity, and a grain of a
  // power of two sectors, at least 8.
  const std::uint64_t capacity = le32(head, 12) | std::uint64_t{le32(head, 16)} << 32;
  const std::uint64_t grain = le32(head, 20) | std::uint64_t{le32(head, 24)} << 32;
  return holds_at(head, 0, "KDMV") && version >= 1 && version <= 3 && capacity > 0 && grain >= 8 &&
         (grain & (grain - 1)) == 0;
}

bool valid_qcow_header(std::span<const std::uint8_t> head) {
  if (head.size() < 24 || !holds_at(head, 0, "QFI\xfb")) {
    return false;
  }
  const std::uint32_t version = be32(head, 4);
  const std::uint32_t cluster_bits = be32(head, 20);
  return version >= 1 && version <= 3 && cluster_bits >= 9 && cluster_bits <= 21;
}

bool valid_vhd_footer(std::span<const std::uint8_t> footer) {
  // Cookie, format version 1.0, and the one's complement of the sum of its
  // bytes but the checksum's own.
  if (footer.size() < 512 || !holds_at(footer, 0, "conectix") || be32(footer, 12) != 0x00010000) {
    return false;
  }
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    sum += i >= 64 && i < 68 ? 0u : footer[i];
  }
  return be32(footer, 64) == ~sum;
}

const char* disk_image_kind(std::span<const std::uint8_t> head) {
  if (valid_ewf_header(head)) {
    return "an EWF (E01) image";
  }
  if (valid_vmdk_header(head)) {
    return "a VMDK image";
  }
  if (valid_vhd_footer(head)) {
    return "a VHD image";
  }
  if (valid_qcow_header(head)) {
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
