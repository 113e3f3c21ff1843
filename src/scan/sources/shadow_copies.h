// What the walk of an NTFS volume's views (the live volume, then each of
// its shadow copy stores in turn) keeps so that a file's bytes get one
// record: a 64-bit digest of what decides each file's bytes, never the
// file itself.
#pragma once

#include <cstdint>
#include <vector>

#include "scan/sources/image_reading.h"

namespace vauldry::scan {

// A store keeps the volume's old bytes in blocks of this many: its view
// reads the blocks it (or a later store) copied before they were
// overwritten from the copies, the rest from the live volume.
inline constexpr std::uint64_t STORE_BLOCK_BYTES = 0x4000;

struct SnapshotDigests {
  // The digests of the files the views walked before this one read from
  // the live volume's bytes (or hold in their metadata), sorted.
  std::vector<std::uint64_t> seen{};
  // The same for the view being walked, added to `seen` when it is done.
  std::vector<std::uint64_t> added{};
  // The view being walked is a store's: a file whose digest was seen is
  // left out, and counted.
  bool store = false;
  // For a store's view: the offsets in the volume of the blocks it does not
  // read from the live volume (copies, and blocks whose copies a later store
  // holds), sorted. A file with bytes in one is never the same as another
  // view's, whatever its metadata says.
  std::vector<std::uint64_t> copied{};
};

// Whether the file `file` of the view being walked, of the MFT entry whose
// sequence number is `sequence`, is one whose bytes an earlier view gave:
// the same entry and sequence number, size, stream, data runs (as clusters
// of the file system) and resident bytes, and in a store's view none of its
// clusters in a copied block. A file whose bytes the library decodes, or
// that cannot be read, is never the same. Remembers the file for the views
// after.
bool same_in_earlier_view(SnapshotDigests& digests, const ImageFile& file, std::uint64_t sequence);

// Adds the digests of the view just walked to those seen.
void end_view(SnapshotDigests& digests);

}  // namespace vauldry::scan
