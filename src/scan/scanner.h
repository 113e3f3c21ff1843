// The scanner's run: arguments, then three parts with one record between
// them: the walk (one thread), the per-file reading and formatting (the
// workers), and the writer, which prints the records in walk order.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "file_reader.h"
#include "output_format.h"

namespace vauldry::scan {

inline constexpr int EXIT_CLEAN = 0;          // scanned, nothing hidden found
inline constexpr int EXIT_FOUND = 1;          // at least one verdict `hidden`
inline constexpr int EXIT_TROUBLE = 2;        // a path not scanned, a usage error, or no output
inline constexpr unsigned DEFAULT_JOBS = 16;  // from the benchmark: storage waits, not cores

struct ScanOptions {
  std::vector<std::string> paths;
  std::string files_from;       // a list of more paths; "-" is standard input
  bool null_separated = false;  // the list is NUL-separated
  bool all = false;             // report walked files without the signature too
  bool only_hidden = false;     // report just the findings (and the paths not scanned)
  bool follow = false;          // follow symbolic links in walks
  OutputFormat format = OutputFormat::text;
  unsigned jobs = DEFAULT_JOBS;
};

// What the writer counted.
struct ScanTotals {
  std::uint64_t examined = 0;  // files opened and read
  std::uint64_t bitmaps = 0;   // of those, with the "BM" signature
  std::uint64_t hidden = 0;    // findings
  std::uint64_t errors = 0;    // paths not scanned
  std::uint64_t skipped = 0;   // walk entries not opened
  bool output_failed = false;
  int output_error = 0;  // errno of the failed write
};

// Scans with these options, writing records to `out`. A failed write stops
// the scan; the totals say so, and why.
ScanTotals scan(const ScanOptions& options, std::ostream& out, const FileAccess& access);

// The whole run of vauldry-scan: arguments, scan, exit status.
int run_scanner(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                const FileAccess& access = system_file_access());

}  // namespace vauldry::scan
