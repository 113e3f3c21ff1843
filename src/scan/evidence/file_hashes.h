// Digests of a whole file for the case record: MD5 and SHA-1 for hash-set
// lookups (NSRL and the like), SHA-256 for the report. Read forward through
// the task's reader in one pass, only for the files that get them.
#pragma once

#include <cstdint>
#include <optional>

#include "scan/records/scan_record.h"
#include "scan/sources/positioned_read.h"

namespace vauldry::scan {

struct HashedFile {
  std::optional<FileHashes> hashes{};  // none when a read failed, or in a build without them
  int error = 0;                       // errno of the read that failed
  std::int64_t ended_at = -1;          // where the file ended before its size, if it did
  std::uint64_t bytes_read = 0;
};

// The digests of `size` bytes read through `read_at`.
HashedFile hash_file(std::int64_t size, const PositionedRead& read_at);

}  // namespace vauldry::scan
