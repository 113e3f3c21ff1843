// The counts of a scan as its records are written: what the status line,
// the summary and the HTML report show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scan/records/image_facts.h"
#include "scan/records/left_out.h"
#include "scan/records/scan_record.h"

namespace vauldry::scan {

// Counts as the writer has them; the progress line and the summary show them.
struct ScanTotals {
  std::uint64_t examined = 0;  // files opened and read
  std::uint64_t bitmaps = 0;   // of those, with the "BM" signature
  std::uint64_t hidden = 0;    // findings
  std::uint64_t known = 0;     // of those, in a --known set (counted apart)
  bool known_sets = false;     // --known was given: the counts say how many are known
  // Findings by their second opinion (Plausibility as the index).
  std::array<std::uint64_t, 3> plausibility{};
  std::uint64_t errors = 0;                // paths not scanned
  std::uint64_t skipped = 0;               // walk entries not opened
  LeftOutCounts image_left_out{};          // names image walks gave no record, by reason
  std::uint64_t containers = 0;            // files whose members were looked for
  std::uint64_t members = 0;               // members of containers scanned
  MemberLeftOutCounts members_left_out{};  // members not scanned, by reason
  std::uint64_t bytes_read = 0;            // what the reads delivered
  // Records by verdict (TriageVerdict as the index): files examined and paths not scanned.
  std::array<std::uint64_t, static_cast<std::size_t>(TriageVerdict::error) + 1> verdicts{};
  std::uint64_t extraction_failures = 0;  // findings whose hidden bytes could not be written
  double seconds = 0;                     // from the start of the scan
  int stopped_by = 0;                     // the signal that interrupted the scan, or 0
  bool output_failed = false;
  int output_error = 0;            // errno of the failed write
  bool reader_gone = false;        // it failed because the reader went away (| head)
  bool out_of_memory = false;      // the scan ended early for want of memory
  std::string not_started;         // why the scan could not start (an evidence destination)
  std::string report_problem;      // why the HTML report could not be written
  std::string hashset_problem;     // why the --hashset files could not be written
  std::vector<ImageFacts> images;  // each --image, as far as it was opened
  FatZone fat_zone{};              // the zone FAT's local times were read in
};

// How the run ended, in the words the summary, the report and the DFXML
// share: "done" only when every record went out; else "output failed: ...",
// "out of memory" or "interrupted by signal N".
inline std::string how_the_run_ended(const ScanTotals& totals) {
  if (totals.output_failed) {
    return "output failed: " + error_text(totals.output_error);
  }
  if (totals.out_of_memory) {
    return "out of memory";
  }
  if (totals.stopped_by != 0) {
    return "interrupted by signal " + std::to_string(totals.stopped_by);
  }
  return "done";
}

}  // namespace vauldry::scan
