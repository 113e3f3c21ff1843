// The HTML report (--report): one self-contained page for a colleague or a
// court, readable offline in any browser. It holds no script and loads
// nothing: its Content-Security-Policy allows only its own style sheet (by
// hash) and pictures embedded as data: URIs. Every name, preview and error
// text in it is escaped, so a hostile file name shows as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scan/evidence/thumbnail.h"
#include "scan/records/scan_record.h"
#include "scan/records/scan_totals.h"

namespace vauldry::scan {

// Text as HTML character data or a quoted attribute value: well-formed
// UTF-8 (ill-formed bytes as U+FFFD), and & < > " ' as character references.
std::string html_escape(std::string_view text);

// A finding's pictures, as made while its file was open: PNG bytes, or
// empty with the reason the thumbnail could not be made.
struct FindingPictures {
  std::string thumbnail_png;
  ImageSize thumbnail;
  std::string thumbnail_problem;
  std::string strip_png;
  ImageSize strip;
  std::uint32_t strip_pixels = 0;  // pixels of the top row the strip shows
};

// One finding's entry: thumbnail (or a placeholder), the low-bit strip, the
// facts of the record, the preview, a hex dump of the first 32 hidden bytes,
// and the extraction when there is one.
std::string finding_entry(RecordNumber position, const ScanRecord& record,
                          const FindingPictures& pictures);

// A finding's line in the index: a link to its entry, the path, what it
// is (verdict and second opinion) and the known set it is in.
std::string index_entry(RecordNumber position, const ScanRecord& record);

// One row of the table of paths that could not be scanned.
std::string error_row(const ScanRecord& record);

// What the page says of the scan as a whole.
struct ReportFacts {
  std::string version;                    // "vauldry-scan 0.1.0"
  std::vector<std::string> command_line;  // the words the scan was run with
  std::vector<std::string> paths;         // as named on the command line
  std::vector<std::string> images;        // --image, as named
  std::string files_from;                 // the list, when one was read
  std::string extract_dir;                // when hidden bytes were extracted
  std::string examiner;                   // --examiner, or empty
  std::string case_id;                    // --case, or empty
  std::int64_t started = 0;               // seconds since the epoch
  std::int64_t ended = 0;
  ScanTotals totals;
};

// The page in its order: report_opening() (the first page, then the
// index's opening when there are findings), the index entries,
// findings_heading(), the finding entries (`likely` ones first), then,
// when there are findings in known sets, known_heading() and their
// entries, then errors_heading(), the error rows, and report_closing().
std::string report_opening(const ReportFacts& facts);
std::string findings_heading(const ReportFacts& facts);
std::string known_heading();
std::string errors_heading(const ReportFacts& facts);
std::string report_closing(const ReportFacts& facts);

// The image as PNG bytes (libspng), or empty when it cannot be encoded.
std::string encode_png(const RgbImage& image);

// "2026-12-13 23:30:29 UTC".
std::string utc_time_text(std::int64_t seconds_since_epoch);

}  // namespace vauldry::scan
