// Evidence for the case file, besides the records: each finding's hidden
// bytes extracted to a file of their own (--extract DIR), the HTML report
// (--report FILE.html) with the scan's facts, an entry per finding and the
// paths that could not be scanned, and the Digital Forensics XML of the run
// (--dfxml FILE.xml), a file object per record.
//
// Workers make a finding's evidence while its file is open; the writer
// appends the report's parts in walk order to scratch files, one of each
// group of the page's findings (`likely`, the others, those in known sets)
// for their entries and one for their index lines, and one of the error
// rows, so memory stays flat however many findings there are. At the end
// the page is put together from them: the first page, written then with
// the scan's totals, the index of every finding in the order the page
// gives them, the entries group by group, the error rows. A build without
// the libraries this needs (the Windows build) refuses these options.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "scan/evidence/html_report.h"
#include "scan/evidence/thumbnail.h"
#include "scan/records/output_format.h"
#include "scan/records/scan_record.h"

namespace vauldry::scan {

// A file the scan writes whole at the end (the report, the DFXML): made in
// its folder unnamed or under a temporary name, put at its path once
// complete, never through a link, never over an existing file without
// --force.
struct OutputFile {
  std::string path;           // empty: not asked for
  bool replace = false;       // --force: an existing regular file is replaced
  int folder = -1;            // the folder it goes to
  std::string name;           // its name there
  std::string temporary;      // its temporary name, or empty: unnamed
  std::FILE* file = nullptr;  // written at the end
};

// The page's groups of findings, in its order.
enum class FindingGroup { likely, other, known };
inline constexpr std::size_t FINDING_GROUPS = 3;

struct EvidenceOutputs {
  std::string extract_dir;  // empty: no extraction
  int extract_folder = -1;
  // The folder's device and inode: walks leave it out.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> extract_identity;
  OutputFile report;  // the page
  // Each group's finding entries, and its index lines, in walk order.
  std::array<std::FILE*, FINDING_GROUPS> report_entries{};
  std::array<std::FILE*, FINDING_GROUPS> report_index{};
  std::FILE* report_errors = nullptr;  // rows of paths not scanned
  OutputFile dfxml;                    // the DFXML file
  std::FILE* dfxml_objects = nullptr;  // its file objects, in walk order
  bool report_failed = false;          // a scratch write failed
  // The pixel bytes the report's thumbnails may still read, shared by the
  // workers.
  std::shared_ptr<std::atomic<std::uint64_t>> draw_budget =
      std::make_shared<std::atomic<std::uint64_t>>(REPORT_DRAW_BUDGET);
  int report_error = 0;
  // The records' columns, so that a DFXML file object's own fields are
  // those of its JSON Lines record (set by the scan once it knows them).
  RecordColumns dfxml_columns{};
};

// What the evidence options ask for.
struct EvidenceRequest {
  std::string extract_dir;
  std::string report_path;
  bool replace_report = false;  // --force
  std::string dfxml_path;
  std::vector<std::string> hashset_files{};  // --hashset's two files
  std::vector<std::string> known_sets{};     // --known: read, never to be written over
};

// Refuses, before anything is written, destinations that would lose
// evidence or a named path: an extraction folder that is or holds a named
// path (its files would never be scanned); a report path inside a scanned
// tree or equal to a named path, one that exists and is not a regular file
// (a link, a folder), or one that exists at all unless `replace_report`.
// A report that is, or is a link to, a file of an image set to be scanned
// is refused too, even with `replace_report`, and so is one whose name a
// segment of such a set would take (`joined_set` gives that set's image,
// or empty), which would join the set the next time it is read. The DFXML
// file's path is held to the same rules. Gives the reason, or empty.
using JoinedSet = std::function<std::string(const std::string& path)>;
std::string refuse_evidence_paths(const EvidenceRequest& request,
                                  const std::vector<std::string>& named_paths,
                                  const std::vector<std::string>& image_files = {},
                                  const JoinedSet& joined_set = {});

// Opens what is asked for: the extraction folder (created when missing),
// the report's temporary file in the report's folder and its scratch files,
// so a destination that cannot be written stops the run before the scan.
// Gives an error text, or empty. The report's path itself is touched only
// when the page is complete (finish_evidence).
std::string open_evidence(const EvidenceRequest& request, EvidenceOutputs& outputs);

bool wants_evidence(const EvidenceOutputs& outputs);

// What more is read of a finding (verdict `hidden`) while its file is open.
struct FindingReads {
  bool top_row = false;    // the top row's stored bytes (extraction, the report's strip)
  bool thumbnail = false;  // the whole picture, for the report (regular files only)
  std::atomic<std::uint64_t>* draw_budget = nullptr;  // what the thumbnails may still read
  bool hash_all = false;   // digests of every reported file, not only of findings
  bool byte_runs = false;  // where a file of an image lies, for the DFXML
};

// What was read of a finding for its evidence.
struct FindingBytes {
  std::vector<std::uint8_t> top_row{};  // as far as the file holds it
  int top_row_error = 0;                // errno of a failed read of the rest of the row
  Thumbnail thumbnail{};                // for a stream, none, and why
};

// What the reader takes of a finding for this evidence.
FindingReads finding_reads(const EvidenceOutputs& outputs);

// A worker's part for the record at `position` (walk order, from 1): a
// finding's hidden bytes are written to their file (the record says where,
// or in `error` why not; `extraction_failed` is then set), and the report's
// HTML for the record is given: an entry for a finding, a row for a path
// not scanned, else nothing.
struct ReportHtml {
  FindingGroup group = FindingGroup::other;  // where the page lists a finding
  std::string finding;                       // its entry
  std::string index_line;                    // its line in the index
  std::string error;
  std::string fileobject;  // the record's DFXML file object
};
ReportHtml take_evidence(const EvidenceOutputs& outputs, RecordNumber position, ScanRecord& record,
                         const FindingBytes& bytes, bool& extraction_failed);

// The writer's part: appends the next entries in walk order.
void append_report(EvidenceOutputs& outputs, const ReportHtml& html);

// Removes an extraction file whose record was never written.
void remove_extraction(const EvidenceOutputs& outputs, const std::string& name);

// Removes the page's and the DFXML's named temporary files, if they have
// them, for a run that is about to end without finishing them (a forced
// end).
void remove_unfinished_page(const EvidenceOutputs& outputs);

// Writes the page and the DFXML to their temporary files and, once each is
// complete, puts it at its path (never over an existing file without
// --force); then closes everything. Gives an error text, or empty; on an
// error nothing is left at the path.
std::string finish_evidence(EvidenceOutputs& outputs, const ReportFacts& facts);

}  // namespace vauldry::scan
