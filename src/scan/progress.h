// What the person at the terminal sees besides the records: the live status
// line and the closing summary, both on standard error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "scan_record.h"

namespace vauldry::scan {

// Counts as the writer has them; the progress line and the summary show them.
struct ScanTotals {
  std::uint64_t examined = 0;    // files opened and read
  std::uint64_t bitmaps = 0;     // of those, with the "BM" signature
  std::uint64_t hidden = 0;      // findings
  std::uint64_t errors = 0;      // paths not scanned
  std::uint64_t skipped = 0;     // walk entries not opened
  std::uint64_t bytes_read = 0;  // what the reads delivered
  // Records by verdict (TriageVerdict as the index): files examined and paths not scanned.
  std::array<std::uint64_t, static_cast<std::size_t>(TriageVerdict::error) + 1> verdicts{};
  std::uint64_t extraction_failures = 0;  // findings whose hidden bytes could not be written
  double seconds = 0;                     // from the start of the scan
  int stopped_by = 0;                     // the signal that interrupted the scan, or 0
  bool output_failed = false;
  int output_error = 0;        // errno of the failed write
  bool reader_gone = false;    // it failed because the reader went away (| head)
  std::string not_started;     // why the scan could not start (an evidence destination)
  std::string report_problem;  // why the HTML report could not be written
};

// Redraws the status line in place: carriage return, the counts, the rate,
// the path being read (its end, when the line would be wider than
// `columns`), and erase to the end of the line.
std::string progress_line(const ScanTotals& totals, const std::string& path, std::size_t columns);

// Takes the status line off the screen.
inline constexpr const char* ERASE_LINE = "\r\x1b[K";

// One line: whether the scan finished or was interrupted, the counts, the
// bytes read and the time taken.
std::string summary_line(const ScanTotals& totals);

// 1536 -> "1.5 KiB": bytes in binary units, one decimal.
std::string human_bytes(std::uint64_t bytes);

}  // namespace vauldry::scan
