// Output formats of the scanner: one record in, one whole line (or CSV row)
// out, so parallel workers can format and the writer only concatenates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scan/records/scan_record.h"
#include "scan/text/text.h"

namespace vauldry::scan {

enum class OutputFormat { text, jsonl, csv };

// The line end of the text format: CR LF on Windows.
#ifdef _WIN32
inline constexpr const char* TEXT_LINE_END = "\r\n";
#else
inline constexpr const char* TEXT_LINE_END = "\n";
#endif

// The record as one line of `format`, line end included: LF for jsonl, CR LF
// for csv (RFC 4180), the system's own (TEXT_LINE_END) for text. With
// `extraction_fields` (--extract) a finding also says where its hidden bytes
// went: `extracted`, `extracted_bytes`, `complete` and `sha256`, which CSV
// has as four more columns at the end of every row. A record of a file in a
// disk image says where it lies (`image`, `fs_offset`, `inode`, `deleted`,
// `stream`) in JSON, and in the text format "(deleted)" after a deleted
// file's path; CSV has those as five last columns with `image_fields`
// (--image), so no other column moves. A carved picture's record has
// `offset` (of its header in the image) and `carved` (true) after those in
// JSON, "(carved)" in text, and in CSV with `carve_fields` (--carve) two
// columns more at the end.
std::string format_record(const ScanRecord& record, OutputFormat format,
                          bool extraction_fields = false, bool image_fields = false,
                          bool carve_fields = false);

// The same line, added to `out`: a worker formats into a buffer it reuses.
void append_record(std::string& out, const ScanRecord& record, OutputFormat format,
                   bool extraction_fields = false, bool image_fields = false,
                   bool carve_fields = false);

// What comes before the first record: the CSV header row, else nothing.
std::string format_preamble(OutputFormat format, bool extraction_fields = false,
                            bool image_fields = false, bool carve_fields = false);

// The first min(length, 32) hidden bytes, as far as the file holds them, as
// text: printable ASCII stands as it is, a backslash as "\\", every other
// byte as "\xHH".
std::string preview_text(const ScanRecord& record);

// How many of those first min(length, 32) bytes the file does not hold (it
// ends first): what the preview leaves out.
std::size_t preview_missing(const ScanRecord& record);

// The 32 data bytes as 64 lowercase hex digits.
std::string data_hex(const DataBytes& data);

}  // namespace vauldry::scan
