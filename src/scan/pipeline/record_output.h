// The records' output, and how far whole records got into it. Records go
// out in writes that end at record boundaries: to a pipe (or a terminal, a
// socket, a device) in pieces no larger than a pipe takes at once, so a
// record is in the pipe whole or not at all unless it is larger than a
// piece; to a regular file in large writes, cut back to the last whole
// record when one fails. The scan knows which records went out whole, and
// keeps the extraction files of those alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string_view>

#include "scan/sources/file_reader.h"

namespace vauldry::scan {

struct RecordOutput {
  std::ostream* stream = nullptr;  // where there is no descriptor (tests): written and flushed
  int fd = -1;
  std::function<std::int64_t(int fd, const void* data, std::size_t count)> write;
  bool regular = false;  // a regular file
  // A pipe's capacity: what its reader may not have read yet, at most.
  std::uint64_t held_at_most = 0;
  std::uint64_t bytes_out = 0;  // written so far
};

// The output of a scan: the descriptor `access` names, or else `stream`.
RecordOutput record_output(std::ostream& stream, const FileAccess& access);

struct OutputWrite {
  std::size_t records = 0;  // went out whole, from the first
  int error = 0;            // errno of the failed write, or 0
  bool gave_up = false;     // the output had no room until `keep_waiting` said stop
};

// Writes the records in `text`, the i-th ending at `ends[i]` (ascending, the
// last at text.size(); an empty record ends where the one before it does),
// waiting for room while `keep_waiting()` says so.
OutputWrite write_records(RecordOutput& output, std::string_view text,
                          std::span<const std::size_t> ends,
                          const std::function<bool()>& keep_waiting);

}  // namespace vauldry::scan
