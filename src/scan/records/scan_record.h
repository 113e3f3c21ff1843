// Scanner records: what the scan knows of one path, and the triage verdict.
//
// A record is filled from the same two reads the detector makes (the header
// prefix, then the pixel window) through the same analysis functions, so its
// capacity, length and data bytes are the numbers the detector prints.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/hidden_data.h"
#include "bitmap/bitmap_input.h"
#include "scan/records/plausibility.h"
#include "scan/records/provenance.h"

namespace vauldry::scan {

// The first that applies, in this order; only `hidden` is a finding.
enum class TriageVerdict {
  not_bmp,      // no "BM" signature
  not_24_bit,   // bits per pixel not 24
  truncated,    // the window read delivered fewer than the 24 length bytes
  none,         // the length exceeds the capacity
  zero_length,  // the length is 0 (a dark top-left corner reads this way)
  hidden,       // 1 <= length <= capacity
  error,        // the path could not be scanned
};

// Embedded bytes 4..35: the two 128-bit blocks of the detector's dump.
inline constexpr std::uint32_t DATA_FIRST_BYTE = 4;
inline constexpr std::size_t DATA_BYTES = 32;
using DataBytes = std::array<std::uint8_t, DATA_BYTES>;

// What the header prefix says; taken before the buffer holds the window.
struct HeaderFacts {
  bool signature = false;
  std::uint16_t bits_per_pixel = 0;
  BitmapGeometry geometry;
};

// A finding's hidden bytes, written to a file of their own (--extract).
struct Extraction {
  std::string name;         // the file's name in the extraction folder
  std::uint64_t bytes = 0;  // hidden bytes written
  bool complete = false;    // all `length` bytes: the top row held the whole message
  std::string sha256;       // of the bytes written, 64 lowercase hex digits
};

// A time a file system keeps for a file, exact to what it stores.
struct FileTime {
  std::int64_t seconds = 0;  // since 1970-01-01 00:00:00 UTC
  std::uint32_t nanoseconds = 0;
  int digits = 0;  // of the second the file system keeps: 0, 2 (FAT's 10 ms), 7 (NTFS), 9
  // A date with no time of day (FAT's access date): `seconds` is that
  // day's 00:00 UTC, and every format but the bodyfile gives the date alone.
  bool date_only = false;
};

// What a file's times are counted from: UTC as the file system stores it
// (NTFS, ext, HFS+, a folder's), exFAT's own UTC offsets, or local times
// read in the run's FAT zone (FAT's; exFAT's without an offset); unknown
// where the source does not say (an archive member's).
enum class TimeBasis { unknown, utc, utc_offsets, fat_zone };

// A file's times; none where its file system keeps no such time.
struct FileTimes {
  std::optional<FileTime> modified{};  // its data last written
  std::optional<FileTime> accessed{};
  std::optional<FileTime> changed{};  // its metadata last changed
  std::optional<FileTime> created{};
  TimeBasis basis = TimeBasis::unknown;
};

// One of a file's times with the name records give it ("mtime") and the
// report's word for it ("Modified").
struct NamedTime {
  const char* field;
  const char* label;
  const std::optional<FileTime>& time;
};

// A file's four times, in the order every format gives them.
inline std::array<NamedTime, 4> named_times(const FileTimes& times) {
  return {{{"mtime", "Modified", times.modified},
           {"atime", "Accessed", times.accessed},
           {"ctime", "Changed", times.changed},
           {"crtime", "Created", times.created}}};
}

// Digests of a whole file (a stream's bytes, a carved picture's extent), in
// lowercase hex.
struct FileHashes {
  std::string md5;
  std::string sha1;
  std::string sha256;
};

// Where a stretch of a file of an image lies: `length` bytes from
// `file_offset` at `image_offset`, or zeros the file system keeps nowhere,
// or (`resident`) held in the file's metadata record (an NTFS MFT entry),
// whose place in the image is not given.
struct ByteRun {
  std::uint64_t file_offset = 0;
  std::uint64_t image_offset = 0;
  std::uint64_t length = 0;
  bool zeros = false;
  bool resident = false;
};

struct ScanRecord {
  std::string path;                   // the name's bytes, as given or walked
  std::optional<std::uint64_t> size;  // only for regular files
  HeaderFacts header;
  EmbeddingCapacity capacity = 0;
  EmbeddedLength length = 0;
  DataBytes data{};
  // How many of `data` were decoded from bytes the file delivered. When the
  // file ends inside them, the rest come from what the window's buffer held
  // before (the header prefix), as the detector decodes them; the scanner's
  // own previews show only the first `data_read`.
  std::size_t data_read = DATA_BYTES;
  TriageVerdict verdict = TriageVerdict::error;
  std::string error;                     // why the path could not be scanned (verdict `error`),
                                         // or why a finding's extraction failed
  std::optional<Extraction> extraction;  // findings, when extracted
  LayerChain layers;                     // where it lies: image, file system, ...; none in folders
  FileTimes times;
  std::optional<FileHashes> hashes;      // findings, and every file with --hash-all
  std::vector<ByteRun> byte_runs;        // files of images, for the DFXML
  std::optional<SecondOpinion> opinion;  // findings: carrier or cover-like
  std::string known;                     // the --known set its digest is in, or empty
};

// Which record of the scan: its task's place in walk order (from 1) and,
// for a file a container's task yielded, its place among the files that
// task yielded (from 1; 0 for the task's own record).
struct RecordNumber {
  RecordNumber(std::uint64_t task_position, std::uint64_t member_place = 0)
      : position(task_position), member(member_place) {}
  std::uint64_t position;
  std::uint64_t member;
};

// "12", or "12.3" for a member; the position with at least `width` digits.
std::string record_number_text(RecordNumber number, std::size_t width = 0);

// A time as UTC ISO 8601 ("2026-12-14T11:57:31.1234567Z"), with the digits
// of the second its file system keeps; a date alone as "2026-12-14".
std::string iso_time(const FileTime& time);
void append_iso_time(std::string& out, const FileTime& time);  // the same, added to `out`

HeaderFacts header_facts(HeaderPrefix prefix);

// The findings of the window the header's geometry placed, which delivered
// `window_bytes` bytes; the header facts must already be in `record`.
void fill_findings(ScanRecord& record, const PixelWindow& window, std::size_t window_bytes);

// The first verdict that applies to a scanned record (never `error`).
TriageVerdict triage(const HeaderFacts& header, std::size_t window_bytes,
                     EmbeddingCapacity capacity, EmbeddedLength length);

std::string_view verdict_name(TriageVerdict verdict);

// "fits" or "exceeds": the detector's own verdict line.
std::string_view detector_verdict_name(const ScanRecord& record);

// A record for a path that could not be scanned, with the system's reason.
ScanRecord error_record(std::string path, int error_number);

// A record for a path the scan would not read, with its own reason.
ScanRecord refused_record(std::string path, std::string reason);

// The system's text for an errno value.
std::string error_text(int error_number);

}  // namespace vauldry::scan
