// One task's scan: the two small reads of a regular file (the header prefix
// and the pixel window) through its positioned reader, the detector's
// forward stream reading for anything else; nothing else of a file is read
// unless a finding's evidence is asked for: the rest of its top row, and
// for the report's thumbnail its whole pixel data, forward.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "scan/evidence/evidence.h"
#include "scan/records/scan_record.h"
#include "scan/sources/container.h"
#include "scan/sources/file_reader.h"
#include "scan/sources/positioned_read.h"

namespace vauldry::scan {

struct FileScan {
  ScanRecord record;
  FindingBytes evidence{};           // what was read of a finding for its evidence
  bool examined = true;              // false: a folder found in place of a walked file
  bool reported = true;              // false: a walked file without the signature (its record
                                     // gets no path)
  bool stopped = false;              // a stop came while the file was read: no record is due
  std::uint64_t bytes_read = 0;      // what the reads delivered, skipped bytes of a stream too
  const char* image_kind = nullptr;  // a named file that is a disk image (image_kind.h)
  std::array<std::uint8_t, CONTAINER_HEAD_SIZE> head{};  // a regular file's first bytes
  std::size_t head_bytes = 0;                            // how many it has
  bool expanded = false;  // a container: the pipeline wrote its record and its members'
  bool opened = false;    // a container whose members were looked for
  bool member = false;    // a container's member
  std::optional<MemberLeftOut> left_out{};  // a member not scanned, and why
};

// What the pipeline does with a file that holds files: `expand` writes the
// container's record (`container`), then runs `members`, scanning and
// writing each member it yields, in order. False: the scan is stopping.
// A walked file found to be a folder (swapped in since its folder was
// listed) goes to `walk_folder`, which writes its files' records in its
// place (`folder` is its own, never reported). False: the scan is stopping.
struct Expansion {
  std::span<const ContainerKind* const> kinds;
  const ContainerOptions* options = nullptr;             // none: the defaults
  std::function<void(MemberLeftOut reason)> left_out{};  // a member with no record
  std::function<bool(FileScan& container,
                     const std::function<bool(const YieldTask& yield)>& members)>
      expand;
  std::function<bool(const ScanTask& task, FileScan& folder)> walk_folder{};
};

// The record of a regular file of `size` bytes from its two reads: the
// header prefix at 0 and the pixel window where the header places it. A
// file without "BM" is not read further unless it was named or `all`; a
// named one's start is looked at for the signature of a disk image.
FileScan scan_positioned(const ScanTask& task, std::int64_t size, bool all,
                         const PositionedRead& read_at, const FindingReads& reads = {});

// Scans one task. A walked file that is no longer a regular file has an
// error record that says what it became, or, a folder, is walked by
// `expansion`. Once a stop has come, the scan says `stopped`.
// A file one of `expansion`'s kinds recognises goes to it while open.
FileScan scan_task(const ScanTask& task, bool all, const FileAccess& access,
                   const FindingReads& reads = {}, const Expansion* expansion = nullptr);

}  // namespace vauldry::scan
