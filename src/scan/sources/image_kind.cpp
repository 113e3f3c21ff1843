/*
 * Tells from fixed offsets in a file's first bytes whether it is a disk image, a file system or a
 * compressed file. The valid_ functions go past a signature to header fields or a checksum, and
 * disk_image_kind tries them before the partition and file system marks, taking the first match.
 * container_signature looks at signatures alone, and compression_refusal at its own table of
 * magics. Nothing here keeps state, and the texts returned are string literals, so they outlive
 * the bytes examined.
 */
#include "scan/sources/image_kind.h"

#include <string_view>

#include "scan/sources/byte_fields.h"

namespace vauldry::scan {
namespace {

// The containers' signatures, which alone make no container.
constexpr std::string_view EWF_SIGNATURE("EVF\x09\x0d\x0a\xff\x00", 8);
constexpr std::string_view QCOW_SIGNATURE = "QFI\xfb";
constexpr std::string_view VHD_COOKIE = "conectix";
constexpr std::string_view VMDK_SPARSE = "KDMV";
constexpr std::string_view VMDK_COWD = "COWD";
constexpr std::string_view VMDK_DESCRIPTOR = "# Disk DescriptorFile";

bool boot_signature(std::span<const std::uint8_t> head) {
  // A match means `head` has at least 512 bytes, which mbr_table relies on to index the entries
  // without a size check.
  return holds_at(head, 510, "\x55\xaa");
}

// A classic partition table: a boot signature, every entry's status 0 or
// 0x80, and at least one entry with a type and a length.
bool mbr_table(std::span<const std::uint8_t> head) {
  if (!boot_signature(head)) {
    return false;
  }
  bool any = false;
  // Four entries of 16 bytes, at 446, 462, 478 and 494. A used entry does not end the loop,
  // because a bad status in a later one still rejects the table.
  for (std::size_t entry = 446; entry < 510; entry += 16) {
    const std::uint8_t status = head[entry];
    if (status != 0 && status != 0x80) {
      return false;
    }
    any = any || (head[entry + 4] != 0 && le32(head, entry + 12) != 0);
  }
  return any;
}

}  // namespace

bool valid_ewf_header(std::span<const std::uint8_t> head) {
  // Signature, fields start 1, a segment number from 1, fields end 0, then
  // the first section's type: lowercase letters and digits, padded with
  // zeros.
  if (head.size() < 29 || !holds_at(head, 0, EWF_SIGNATURE) || head[8] != 1 ||
      (head[9] | head[10]) == 0 || head[11] != 0 || head[12] != 0) {
    return false;
  }
  // For "header2" the count ends at 7, and bytes 20 to 28 must then be zero.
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
  // Sixteen zero bytes pass the padding loop, so an empty type has to be refused here.
  return letters > 0;
}

bool valid_vmdk_header(std::span<const std::uint8_t> head) {
  if (holds_at(head, 0, VMDK_DESCRIPTOR)) {
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return text.find("createType=") != std::string_view::npos;
  }
  if (head.size() < 28) {
    return false;
  }
  const std::uint32_t version = le32(head, 4);
  if (holds_at(head, 0, VMDK_COWD)) {
    return version == 1;
  }
  // Hosted sparse extent: version 1 to 3, a capacity, and a grain of a
  // power of two sectors, at least 8.
  const std::uint64_t capacity = le32(head, 12) | std::uint64_t{le32(head, 16)} << 32;
  const std::uint64_t grain = le32(head, 20) | std::uint64_t{le32(head, 24)} << 32;
  // Clearing the lowest set bit of a grain leaves zero only for a power of two: 128 & 127 is 0,
  // while 96 & 95 is 64 and fails.
  return holds_at(head, 0, VMDK_SPARSE) && version >= 1 && version <= 3 && capacity > 0 &&
         grain >= 8 && (grain & (grain - 1)) == 0;
}

bool valid_qcow_header(std::span<const std::uint8_t> head) {
  if (head.size() < 24 || !holds_at(head, 0, QCOW_SIGNATURE)) {
    return false;
  }
  const std::uint32_t version = be32(head, 4);
  const std::uint32_t cluster_bits = be32(head, 20);
  return version >= 1 && version <= 3 && cluster_bits >= 9 && cluster_bits <= 21;
}

bool valid_vhd_footer(std::span<const std::uint8_t> footer) {
  // Cookie, format version 1.0, and the one's complement of the sum of its
  // bytes but the checksum's own.
  if (footer.size() < 512 || !holds_at(footer, 0, VHD_COOKIE) || be32(footer, 12) != 0x00010000) {
    return false;
  }
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 512; ++i) {
    sum += i >= 64 && i < 68 ? 0u : footer[i];
  }
  // A sum of 0x1000 needs a stored 0xFFFFEFFF. The sum cannot wrap: 508 bytes of at most 255 give
  // 129540.
  return be32(footer, 64) == ~sum;
}

std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // The negated low bit is a mask of all ones or zero, so the polynomial is applied only when
      // the bit shifted out was 1: 1 becomes 0x82F63B78, 2 becomes 1.
      crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

const char* container_signature(std::span<const std::uint8_t> head) {
  if (holds_at(head, 0, QCOW_SIGNATURE)) {
    return "a QEMU qcow2 image's";
  }
  if (holds_at(head, 0, EWF_SIGNATURE)) {
    return "an EWF image's";
  }
  if (holds_at(head, 0, VMDK_SPARSE) || holds_at(head, 0, VMDK_COWD) ||
      holds_at(head, 0, VMDK_DESCRIPTOR)) {
    return "a VMDK image's";
  }
  if (holds_at(head, 0, VHD_COOKIE)) {
    return "a VHD image's";
  }
  if (holds_at(head, 0, "vhdxfile")) {
    return "a VHDX image's";
  }
  return nullptr;
}

const char* disk_image_kind(std::span<const std::uint8_t> head) {
  if (valid_ewf_header(head)) {
    return "an EWF (E01) image";
  }
  if (valid_vmdk_header(head)) {
    return "a VMDK image";
  }
  // Only a footer at the start counts here, so a VHD whose sole footer is at its end is named by
  // what its first sectors hold.
  if (valid_vhd_footer(head)) {
    return "a VHD image";
  }
  if (valid_qcow_header(head)) {
    return "a QEMU qcow2 image";
  }
  if (holds_at(head, 0, "vhdxfile")) {
    return "a VHDX image";
  }
  // Comes before mbr_table, since a GPT disk usually carries a protective MBR that would pass it
  // as well.
  if (holds_at(head, 512, "EFI PART")) {
    return "a GPT disk";
  }
  // File system boot sectors carry the same 55 AA mark, so they are named before mbr_table can
  // take their boot code for partition entries.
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
  // The superblock starts at 1024, and its magic, 0xEF53 stored low byte first, is 56 bytes in.
  if (holds_at(head, 1080, "\x53\xef")) {
    return "an ext2/3/4 file system";
  }
  return nullptr;
}

const char* compression_refusal(std::span<const std::uint8_t> head) {
  struct Compressed {
    std::string_view magic;
    const char* refusal;
  };
  // The xz magic is split after \xfd because the escape would take the 7 as another hex digit, and
  // its length is given because it ends in a zero byte.
  static constexpr Compressed KNOWN[] = {
      {std::string_view("\xfd"
                        "7zXZ\x00",
                        6),
       "an xz-compressed file, which this scanner does not read as an image (decompress it "
       "first: xz -dc IMAGE > IMAGE.raw)"},
      {"\x1f\x8b",
       "a gzip-compressed file, which this scanner does not read as an image (decompress it "
       "first: gzip -dc IMAGE > IMAGE.raw)"},
      {"BZh",
       "a bzip2-compressed file, which this scanner does not read as an image (decompress it "
       "first: bzip2 -dc IMAGE > IMAGE.raw)"},
      {"\x28\xb5\x2f\xfd",
       "a zstd-compressed file, which this scanner does not read as an image (decompress it "
       "first: zstd -dc IMAGE > IMAGE.raw)"},
      {"7z\xbc\xaf\x27\x1c",
       "a 7z archive, which this scanner does not read as an image (extract it first: 7z x "
       "IMAGE)"},
      {"PK\x03\x04",
       "a zip archive, which this scanner does not read as an image (extract it first: unzip "
       "IMAGE)"},
  };
  for (const Compressed& format : KNOWN) {
    if (holds_at(head, 0, format.magic)) {
      return format.refusal;
    }
  }
  return nullptr;
}

}  // namespace vauldry::scan
