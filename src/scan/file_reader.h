// Per-file reading: two small positioned reads for a regular file (the header
// prefix and the pixel window), the detector's forward stream reading for
// anything else. Nothing else of a file is read, unless a finding's evidence
// is asked for: the rest of its top row, and for the report's thumbnail its
// whole pixel data, forward.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform.h"
#include "scan_record.h"
#include "thumbnail.h"

namespace vauldry::scan {

// The system calls the reading and the walk make; tests replace them to
// inject failures (root ignores permissions, and real I/O errors cannot be
// ordered). Each gives -1 (open_directory: an errno value) with errno set.
struct FileAccess {
  std::function<int(const FileTarget& file, OpenHow how)> open;
  std::function<std::int64_t(int fd, void* buffer, std::size_t count, std::int64_t offset)> pread;
  std::function<std::int64_t(int fd, void* buffer, std::size_t count)> read;
  std::function<int(const FileTarget& directory, bool follow_links, DirectoryListing& listing)>
      open_directory;
  // The stopping signal received (SIGINT, SIGTERM), or 0. Reads look at it
  // between their waits and give up once it is set; the scan ends soon
  // after. Empty: never.
  std::function<int()> stop;
};

// Whether `access` says the scan is being stopped.
bool stopping(const FileAccess& access);

// The real calls.
FileAccess system_file_access();

// A walked folder's path as a chain from the named folder down, shared by
// the folders below it and the tasks of the files in it: a deep tree costs
// a name per folder, not a whole path per file.
struct PathNode {
  std::shared_ptr<const PathNode> parent{};  // none for the named folder
  std::string name{};                        // the named folder's whole path, for it
};

// One path to scan, in walk order: a walked file is opened by its name in
// the directory the walk holds open for it; a named one by its path.
struct ScanTask {
  std::string path{};                        // a named path; empty for a walked file
  std::shared_ptr<const PathNode> folder{};  // a walked file's folder
  SharedDirectory directory{};               // that folder, held open, or none
  std::string name{};                        // a walked file's name in it
  bool named = false;   // given on the command line or in a list: always reported
  bool follow = false;  // the path may be a symbolic link to follow
};

// The task's whole path, for its record: made from the folder's chain for a
// walked file, only when a record needs it.
std::string task_path(const ScanTask& task);

// What more is read of a finding (verdict `hidden`) while its file is open.
struct FindingReads {
  bool top_row = false;    // the top row's stored bytes (extraction, the report's strip)
  bool thumbnail = false;  // the whole picture, for the report (regular files only)
};

struct FileScan {
  ScanRecord record;
  // A finding's top row, as far as the file holds it, when asked for.
  std::vector<std::uint8_t> top_row{};
  int evidence_error = 0;  // errno of a failed read of the rest of the top row
  // A finding's thumbnail when asked for; for a stream, none, and why.
  Thumbnail thumbnail{};
  bool examined = true;          // false: not a regular file (a walk skips those unopened)
  bool reported = true;          // false: a walked file without the signature (its record
                                 // gets no path)
  bool stopped = false;          // a stop came while the file was read: no record is due
  std::uint64_t bytes_read = 0;  // what the reads delivered, skipped bytes of a stream too
};

// The record of a regular file of `size` bytes from its two reads: the
// header prefix at 0 and the pixel window where the header places it.
FileScan scan_positioned(const ScanTask& task, std::int64_t size, bool all,
                         const PositionedRead& read_at, const FindingReads& reads = {});

// Scans one task. Every file is opened without blocking (a FIFO's reads wait
// for its writer, looking at the stop between waits); a walked one must
// still be a regular file, and one without "BM" is not read further unless
// `all`. Once a stop has come, reads fail with ECANCELED and the scan says
// `stopped`.
FileScan scan_task(const ScanTask& task, bool all, const FileAccess& access,
                   const FindingReads& reads = {});

}  // namespace vauldry::scan
