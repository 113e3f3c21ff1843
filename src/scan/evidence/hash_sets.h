// Hash sets: the sets of known files (--known) a record's digests are
// looked up in, and the files of the findings' own digests (--hashset)
// written for other tools.
//
// A set file holds one MD5, SHA-1 or SHA-256 per line, in hex of either
// case ("HASH  name" as md5sum, sha1sum and sha256sum write it is taken
// too; blank lines and lines that start with '#' are skipped), or it is an
// NSRL RDS file (its first line the CSV header "SHA-1","MD5",...), whose
// SHA-1 column is taken (an MD5 alone never makes a file known). The sets are read once, before the
// scan, into sorted vectors of fixed-size binary digests that every worker looks up by binary
// search.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan/records/scan_record.h"

namespace vauldry::scan {

// One digest of the sets, and the set that holds it (its place among the
// --known files, from 0; the first that holds it when several do). Its
// memory: 18 bytes an MD5, 22 a SHA-1, 34 a SHA-256, no padding (the
// digest is bytes, the set's place two); an NSRL line gives its SHA-1, 22
// bytes, and a digest given more than once is kept once.
template <std::size_t N>
struct KnownDigest {
  std::array<std::uint8_t, N> digest{};
  std::uint16_t set = 0;
};
static_assert(sizeof(KnownDigest<16>) == 18 && sizeof(KnownDigest<20>) == 22 &&
              sizeof(KnownDigest<32>) == 34);

inline constexpr std::size_t MOST_KNOWN_SETS = 65536;  // a set's place fits in 16 bits

struct KnownSets {
  std::vector<std::string> names;    // each set's name: its file's base name, in the order given
  std::vector<KnownDigest<16>> md5;  // each sorted by digest, each digest once
  std::vector<KnownDigest<20>> sha1;
  std::vector<KnownDigest<32>> sha256;
};

// Whether this build takes --known and --hashset: a build without digests
// (the Windows build) has nothing to look up nor to write.
bool hash_sets_supported();

// Reads the set files in order into `sets`. Gives the usage error, or
// empty: "--known FILE: <the system's reason>" for a file that cannot be
// read, "--known FILE:LINE: not an md5, sha1 or sha256 digest" for a line
// that is none.
std::string load_known_sets(const std::vector<std::string>& paths, KnownSets& sets);

// The name of the first set that holds one of the digests, or empty.
std::string_view known_set_of(const KnownSets& sets, const FileHashes& hashes);

// A finding's digests for the --hashset files.
struct FindingDigests {
  std::array<std::uint8_t, 16> md5{};
  std::array<std::uint8_t, 32> sha256{};
};

// The binary digests of a record's hex ones; none if they are not whole.
std::optional<FindingDigests> finding_digests(const FileHashes& hashes);

// The digests gathered for the --hashset files, in the order they came.
struct HashsetDigests {
  std::vector<std::array<std::uint8_t, 16>> md5;
  std::vector<std::array<std::uint8_t, 32>> sha256;
};

void add_digests(HashsetDigests& digests, const FindingDigests& finding);

// The two files --hashset FILE writes: FILE.md5.txt and FILE.sha256.txt.
std::array<std::string, 2> hashset_paths(const std::string& prefix);

// Refuses, before the scan, --hashset files that exist (unless `replace`:
// --force) or are not regular files, and a folder that is missing or not
// writable. Gives the usage error, or empty.
std::string refuse_hashset_paths(const std::string& prefix, bool replace);

// Writes the two files: each digest once, one a line in lowercase hex,
// sorted; each written under a temporary name in its folder and then put
// at its path, over an existing file only when `replace`. Gives what kept
// them from being written, or empty.
std::string write_hashset(const std::string& prefix, bool replace, HashsetDigests digests);

}  // namespace vauldry::scan
