// What the case record says of each disk image given with --image: its
// kind and size, what its container stores of the acquisition (EWF), and,
// with --verify, the digests of its whole media against those stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vauldry::scan {

// A layer met below the image file (a partition's content a library
// decodes, a shadow copy store, a logical volume, an encrypted volume,
// unpartitioned space), opened or not.
struct LayerMet {
  std::string path{};    // as its files are shown: "disk.vhdx/vol2/vss1"
  std::string kind{};    // "shadow copy store", "LVM logical volume", "BitLocker volume", ...
  std::string facts{};   // what it says of itself: "created 2013-12-03T06:35:09Z", ...
  bool opened = false;   // its files were walked
  std::string reason{};  // why it was not opened, or empty
};

// A partition of an image's volume system, as The Sleuth Kit's mmls lists
// it: its entry's number (mmls's first column, the N of a path's "volN"),
// its description ("Win95 FAT32 (0x0c)"), its first sector and the table's
// sector size.
struct Partition {
  std::uint64_t number = 0;
  std::string type{};
  std::uint64_t start = 0;
  std::uint64_t sector_size = 0;
};

// A file system walked: where it starts in the volume that holds it (the
// image, or a layer's volume at `layer`), and its kind ("ntfs"); the path
// its files are shown under, its geometry as the library gives it, and the
// partition that holds it, when the image it is read from has a volume
// system.
struct FileSystemMet {
  std::uint64_t offset = 0;
  std::string kind{};
  std::string layer{};     // the layer's path, or empty for the image itself
  std::string path{};      // "disk.img/vol2"
  std::uint64_t type = 0;  // the library's number for `kind`
  std::uint64_t sector_size = 0;
  std::uint64_t block_size = 0;
  std::uint64_t block_count = 0;
  std::uint64_t first_block = 0;
  std::uint64_t last_block = 0;
  std::optional<Partition> partition{};
};

// The zone FAT's local times (and exFAT's without a UTC offset) are read
// in, and where that came from: "option --fat-timezone", "TZ on this computer" or
// "/etc/localtime on this computer".
struct FatZone {
  std::string name = "UTC";  // an IANA name, or "UTC"
  std::string from{};
};

// "Europe/Berlin (from --fat-timezone)": the words every output gives it.
std::string fat_zone_text(const FatZone& zone);

struct ImageFacts {
  std::string path{};                         // as given
  std::string kind{};                         // "raw", "split raw", "EWF (E01)", "VMDK", "VHD"
  int files = 1;                              // segment files of the set
  std::uint64_t size = 0;                     // bytes of the media
  std::string volumes{};                      // the partition table's kind, or empty
  std::vector<FileSystemMet> file_systems{};  // in walk order
  std::vector<LayerMet> layers{};             // in walk order
  std::uint64_t layers_left_out = 0;          // layers past the most an image's walk opens
  // Bytes outside every partition in which no file system was found: not
  // walked (carved with --carve).
  std::uint64_t unpartitioned_unread = 0;
  // Files of shadow copy stores whose bytes are those of the same file in
  // the live volume or an earlier store: counted, not scanned again.
  std::uint64_t same_in_snapshot = 0;
  // Header values an EWF set stores, in libewf's names and order, with
  // their values: "case_number", "evidence_number", "examiner_name", ...
  std::vector<std::pair<std::string, std::string>> acquisition{};
  std::string stored_md5{};  // lowercase hex, or empty
  std::string stored_sha1{};
  // --verify: the whole media read once.
  bool verify_asked = false;        // --verify was given and its read begun
  bool verify_interrupted = false;  // the scan was stopped before the read ended
  bool verified = false;            // it was read whole and its digests taken
  std::string md5{};                // of the media as read
  std::string sha1{};
  std::string sha256{};
  std::string problem{};  // a digest that differs from the stored one, or what could not be read
};

// One line of the summary for an image: "usb.E01: EWF (E01), 1.0 GiB, ...".
std::string image_facts_line(const ImageFacts& facts);

// One line of the summary for a layer met: "disk.raw/vol2/vss1: shadow copy
// store, created ...: walked" or "...: not opened: REASON".
std::string layer_met_line(const LayerMet& layer);

// What --verify found, as every output says it: "the stored digests
// match", "read whole; the image stores no digests to compare", "FAILED: "
// and why, "interrupted: ..." when the scan was stopped during the read,
// or "not asked for (--verify)".
std::string verification_text(const ImageFacts& facts);

}  // namespace vauldry::scan
