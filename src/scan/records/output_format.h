// Output formats of the scanner: one record in, one whole line (or CSV row)
// out, so parallel workers can format and the writer only concatenates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scan/records/image_facts.h"
#include "scan/records/scan_record.h"
#include "scan/text/text.h"

namespace vauldry::scan {

// body: The Sleuth Kit's bodyfile, a line per record that mactime reads.
enum class OutputFormat { text, jsonl, csv, body };

// The line end of the text format: CR LF on Windows.
#ifdef _WIN32
inline constexpr const char* TEXT_LINE_END = "\r\n";
#else
inline constexpr const char* TEXT_LINE_END = "\n";
#endif

// The columns of one scan's records, from its options: made once and
// handed to everything that writes records.
struct RecordColumns {
  bool extraction = false;  // --extract: where a finding's hidden bytes went
  // The layer columns of the kinds of layer the scan's sources may give
  // (--image, --carve), in CSV after every other column, so the columns a
  // folder scan has keep their places in every scan.
  std::vector<LayerColumn> layers{};
  FatZone fat_zone{};  // the zone FAT's local times were read in, for `time_zone`
};

// What a file's times are counted in, as `time_zone` and `time_zone_from`
// say it beside them: "UTC" from "the file system" (or "the file system's
// UTC offsets"), the FAT zone's name and whence (no comma in either), or empty for a record with
// no times or times of unknown basis. Views of `fat_zone` or of constants.
struct TimeZoneSaid {
  std::string_view name{};
  std::string_view from{};
};
TimeZoneSaid time_zone_said(const FileTimes& times, const FatZone& fat_zone);

// The record as one line of `format`, line end included: LF for jsonl, CR LF
// for csv (RFC 4180), the system's own (TEXT_LINE_END) for text. With
// `columns.extraction` a finding also says where its hidden bytes went:
// `extracted`, `extracted_bytes`, `complete` and `sha256`, which CSV has
// as four columns before `preview_missing` in every row. A record's layers
// (where a file of a disk image lies) give JSON their facts after `error`,
// the text format their marks after the path ("(deleted)", "(carved)"), and
// CSV the declared layer columns last, empty where a record has no such
// fact. A body line (LF) is `fls -m`'s:
// MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime, the name the
// shown path with the marks of its layers (" (deleted)") and then the
// verdict (" (hidden)"; " (error: REASON)" with size 0 for a path that
// could not be scanned), "0" where the scan does not know a value.
std::string format_record(const ScanRecord& record, OutputFormat format,
                          const RecordColumns& columns = {});

// The same line, added to `out`: a worker formats into a buffer it reuses.
void append_record(std::string& out, const ScanRecord& record, OutputFormat format,
                   const RecordColumns& columns = {});

// What comes before the first record: the CSV header row, else nothing.
std::string format_preamble(OutputFormat format, const RecordColumns& columns = {});

// The first min(length, 32) hidden bytes, as far as the file holds them, as
// text: printable ASCII and whole UTF-8 characters that show as themselves
// stand as they are, a backslash as "\\", every other byte as "\xHH" (a
// control, a byte of no whole character, a character that would act on the
// text around it: C1 controls, line and paragraph separators, bidirectional
// controls).
std::string preview_text(const ScanRecord& record);

// How many of those first min(length, 32) bytes the file does not hold (it
// ends first): what the preview leaves out.
std::size_t preview_missing(const ScanRecord& record);

// The 32 data bytes as 64 lowercase hex digits.
std::string data_hex(const DataBytes& data);

}  // namespace vauldry::scan
