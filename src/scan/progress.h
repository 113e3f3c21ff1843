// What the person at the terminal sees besides the records: the live status
// line and the closing summary, both on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "scan/records/scan_totals.h"
#include "scan/text/text.h"

namespace vauldry::scan {

// Redraws the status line in place: carriage return, the counts, the rate,
// the path being read (its end, when the line would be wider than
// `columns`), or instead a `stage` of the walk's own (carving an image:
// how far, how fast), and erase to the end of the line.
std::string progress_line(const ScanTotals& totals, const std::string& path, std::size_t columns,
                          const std::string& stage = {});

// Takes the status line off the screen.
inline constexpr const char* ERASE_LINE = "\r\x1b[K";

// One line: how the run ended, the counts of the records that went out,
// the bytes read and the time taken.
std::string summary_line(const ScanTotals& totals);

}  // namespace vauldry::scan
