// Output formats of the scanner: one record in, one whole line (or CSV row)
// out, so parallel workers can format and the writer only concatenates.
#pragma once

#include <string>
#include <string_view>

#include "scan_record.h"

namespace vauldry::scan {

enum class OutputFormat { text, jsonl, csv };

// The record as one line of `format`, line end included: LF for jsonl, CR LF
// for csv (RFC 4180), the platform's own (TEXT_LINE_END) for text.
std::string format_record(const ScanRecord& record, OutputFormat format);

// What comes before the first record: the CSV header row, else nothing.
std::string format_preamble(OutputFormat format);

// The first min(length, 32) hidden bytes as text: printable ASCII stands as it
// is, a backslash as "\\", every other byte as "\xHH".
std::string preview_text(const ScanRecord& record);

// The 32 data bytes as 64 lowercase hex digits.
std::string data_hex(const DataBytes& data);

// Valid UTF-8: each maximal ill-formed subsequence of `bytes` becomes U+FFFD.
// `replaced` says whether any did.
std::string valid_utf8(std::string_view bytes, bool& replaced);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The path for a person, on one line: as it is when it is printable UTF-8,
// else in bash's $'...' quoting with escapes for every byte that is not.
std::string display_path(std::string_view path);

}  // namespace vauldry::scan
