// EWF (E01) sets read through libewf directly, handed to The Sleuth Kit as
// an image of its own: the library's own EWF reading fills a chunk that
// fails its checksum (or lies in a missing segment) with zeros and says
// nothing, so a damaged carrier would read as a clean "zero-length" and a
// damaged folder would vanish. Here a read that meets such a chunk fails,
// with the chunk named, wherever it comes from: a file's bytes, or the file
// system's own structures.
#pragma once

#include <tsk/libtsk.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/records/image_facts.h"

namespace vauldry::scan {

struct EwfReader;

// An EWF set opened for the scan, or why it cannot be.
struct EwfOpening {
  TSK_IMG_INFO* image = nullptr;      // closed by tsk_img_close
  const EwfReader* reader = nullptr;  // lives as long as `image`
  std::string problem;                // it cannot be opened at all
  std::vector<std::string> missing;   // what is missing from the set, each said
  int segments = 0;                   // segment files found
};

// Opens the set whose first segment is `first`: its segments found by
// their names, a gap in their numbers and a media that ends before the
// segments do said in `missing`.
EwfOpening open_ewf(const std::string& first);

// While on, reads on the calling thread give a damaged chunk's bytes as
// libewf has them (zeros) instead of failing, and the damage they met is
// kept for `ewf_tolerated`: the library's own walk of a structure (a
// folder's listing, its search for orphans over every entry) then goes on
// past one damaged chunk instead of losing the whole volume.
void ewf_tolerate(const EwfReader& reader, bool on);

// What reads met while tolerated since the last call, or empty.
std::string ewf_tolerated(const EwfReader& reader);

// The name of the segment after `name` in an E01 set (".E01" to ".E02"),
// for the first 99, or empty.
std::string next_ewf_segment(const std::string& name);

// Whether `suffix` is one the segments of an EWF set take, the set's first
// segment having `first` ("E01", "s01", "Ex01"): E01 to E99, then EAA to
// EZZ, in either case; Ex01 on in the newer format's.
bool ewf_segment_suffix(std::string_view first, std::string_view suffix);

// libewf's version.
std::string ewf_version();

// The acquisition's header values and the media's digests that the set
// stores.
void ewf_facts(const EwfReader& reader, ImageFacts& facts);

// Why the image bytes [offset, offset + length) cannot be read (a chunk
// that failed its checksum, or that no segment holds), or empty.
std::string ewf_damage(const EwfReader& reader, std::uint64_t offset, std::uint64_t length);

}  // namespace vauldry::scan
