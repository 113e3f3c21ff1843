// What a file's first bytes say it is, when it is not a picture: a disk
// image or a container the image source reads (so a path named without
// --image can say so), or a compressed file the image source cannot read
// (so --image on it can say how to undo the compression).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vauldry::scan {

// The bytes the checks look at, from the file's start: an ext2/3/4
// superblock's magic lies at 1080.
inline constexpr std::size_t IMAGE_HEAD_BYTES = 1536;

// The kind of disk image, container or file system whose start `head`
// holds ("an EWF (E01) image", "an MBR disk", "a FAT file system", ...), or
// null.
const char* disk_image_kind(std::span<const std::uint8_t> head);

// Whether `head` starts with a container's header that holds, past its
// signature: the fields that must (version, sizes), and the checksum where
// the format has one. Four bytes alone (which an ext2 volume's unused first
// KiB or a disk's boot code can hold) never make a container.
bool valid_ewf_header(std::span<const std::uint8_t> head);
bool valid_vmdk_header(std::span<const std::uint8_t> head);
bool valid_qcow_header(std::span<const std::uint8_t> head);
// A VHD footer (a dynamic disk's copy at its start, or any VHD's last 512
// bytes), its checksum included.
bool valid_vhd_footer(std::span<const std::uint8_t> footer);

// The CRC-32C (Castagnoli) of `bytes`, as VHDX headers hold it.
std::uint32_t crc32c(std::span<const std::uint8_t> bytes);

// Which container's signature `head` starts with, header valid or not
// ("an EWF image's", ...), or null: for saying why a file that only starts
// like one is read raw.
const char* container_signature(std::span<const std::uint8_t> head);

// Why --image refuses a compressed file, and how to undo the compression
// ("an xz-compressed file, ..."), or null when `head` starts no compressed
// format the checks know.
const char* compression_refusal(std::span<const std::uint8_t> head);

}  // namespace vauldry::scan
