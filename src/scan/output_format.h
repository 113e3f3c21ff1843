// Output formats of the scanner: one record in, one whole line (or CSV row)
// out, so parallel workers can format and the writer only concatenates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "scan_record.h"

namespace vauldry::scan {

enum class OutputFormat { text, jsonl, csv };

// The record as one line of `format`, line end included: LF for jsonl, CR LF
// for csv (RFC 4180), the platform's own (TEXT_LINE_END) for text. With
// `extraction_fields` (--extract) a finding also says where its hidden bytes
// went: `extracted`, `extracted_bytes`, `complete` and `sha256`, which CSV
// has as four more columns at the end of every row.
std::string format_record(const ScanRecord& record, OutputFormat format,
                          bool extraction_fields = false);

// What comes before the first record: the CSV header row, else nothing.
std::string format_preamble(OutputFormat format, bool extraction_fields = false);

// The first min(length, 32) hidden bytes, as far as the file holds them, as
// text: printable ASCII stands as it is, a backslash as "\\", every other
// byte as "\xHH".
std::string preview_text(const ScanRecord& record);

// How many of those first min(length, 32) bytes the file does not hold (it
// ends first): what the preview leaves out.
std::size_t preview_missing(const ScanRecord& record);

// Bytes as lowercase hex digits, two a byte.
std::string hex_text(std::span<const std::uint8_t> bytes);

// The 32 data bytes as 64 lowercase hex digits.
std::string data_hex(const DataBytes& data);

// Valid UTF-8: each maximal ill-formed subsequence of `bytes` becomes U+FFFD.
// `replaced` says whether any did.
std::string valid_utf8(std::string_view bytes, bool& replaced);

// Length of the well-formed UTF-8 sequence at `at`, or, when it is not one,
// the length of its maximal ill-formed subpart (at least 1) as a negative.
int utf8_sequence_at(std::string_view bytes, std::size_t at);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

// The path for a person, on one line: as it is when it is printable UTF-8,
// else in bash's $'...' quoting with escapes for every byte that is not,
// and \uHHHH for characters that would act on a terminal or on the text
// around them rather than show (C1 controls, line and paragraph
// separators, bidirectional controls).
std::string display_path(std::string_view path);

// Whether the well-formed UTF-8 sequence at `at` is a character that
// display_path quotes as \uHHHH.
bool invisible_character_at(std::string_view bytes, std::size_t at);

}  // namespace vauldry::scan
