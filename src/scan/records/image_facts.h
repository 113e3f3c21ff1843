// What the case record says of each disk image given with --image: its
// kind and size, what its container stores of the acquisition (EWF), and,
// with --verify, the digests of its whole media against those stored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vauldry::scan {

struct ImageFacts {
  std::string path{};      // as given
  std::string kind{};      // "raw", "split raw", "EWF (E01)", "VMDK", "VHD"
  int files = 1;           // segment files of the set
  std::uint64_t size = 0;  // bytes of the media
  std::string volumes{};   // the partition table's kind, or empty
  // The file systems walked: byte offset in the image, and kind ("ntfs").
  std::vector<std::pair<std::uint64_t, std::string>> file_systems{};
  // Header values an EWF set stores, in libewf's names and order, with
  // their values: "case_number", "evidence_number", "examiner_name", ...
  std::vector<std::pair<std::string, std::string>> acquisition{};
  std::string stored_md5{};  // lowercase hex, or empty
  std::string stored_sha1{};
  // --verify: the whole media read once.
  bool verified = false;  // it was read whole and its digests taken
  std::string md5{};      // of the media as read
  std::string sha1{};
  std::string sha256{};
  std::string problem{};  // a digest that differs from the stored one, or what could not be read
};

// One line of the summary for an image: "usb.E01: EWF (E01), 1.0 GiB, ...".
std::string image_facts_line(const ImageFacts& facts);

// What --verify found, as every output says it: "not asked for",
// "the stored digests match", "read whole; the image stores no digests to
// compare", or "FAILED: " and why.
std::string verification_text(const ImageFacts& facts);

}  // namespace vauldry::scan
