// The scanner's run: arguments, then three parts with one record between
// them: the walk (the calling thread), the per-file reading and formatting
// (the workers), and the writing of the records in walk order (by whichever
// worker completes the next one). A monitor thread watches for SIGINT and
// SIGTERM and keeps the status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "scan/evidence/hash_sets.h"
#include "scan/progress.h"
#include "scan/records/output_format.h"
#include "scan/sources/carving.h"
#include "scan/sources/container.h"
#include "scan/sources/file_reader.h"

namespace vauldry::scan {

inline constexpr int EXIT_CLEAN = 0;          // scanned, nothing hidden found
inline constexpr int EXIT_FOUND = 1;          // at least one verdict `hidden`
inline constexpr int EXIT_TROUBLE = 2;        // a path not scanned, a usage error, or no output
inline constexpr unsigned DEFAULT_JOBS = 16;  // from the benchmark: storage waits, not cores

struct ScanOptions {
  std::vector<std::string> command_line;  // the words it was run with, for the case record
  std::vector<std::string> paths;
  std::vector<std::string> images;  // disk images whose file systems are scanned
  CarveOptions carve;               // --carve: their free space too, for pictures by their bytes
  LayerOptions layers{};            // how the layers below images' file systems are opened
  std::optional<Container> image_type{};  // --image-type: how images are read; none: detected
  std::string files_from;                 // a list of more paths; "-" is standard input
  bool null_separated = false;            // the list is NUL-separated
  bool all = false;                       // report walked files without the signature too
  bool only_hidden = false;               // report just the findings (and the paths not scanned)
  bool only_likely = false;               // report just the `likely` findings (and errors)
  bool follow = false;                    // follow symbolic links in walks
  bool one_file_system = false;           // -x: walks stay on the named directory's file system
  OutputFormat format = OutputFormat::text;
  unsigned jobs = DEFAULT_JOBS;
  std::string extract_dir;      // write each finding's hidden bytes to a file in this folder
  std::string report_path;      // write the HTML report to this file
  std::string dfxml_path;       // write the scan as DFXML to this file
  bool replace_report = false;  // --force: the report may replace an existing file
  bool hash_all = false;        // digests of every reported file, not only of findings
  bool verify = false;          // hash each image's whole media and check the stored digests
  bool progress = false;        // keep a status line up to date on the status stream
  std::size_t columns = 80;     // the width of that line's terminal
  // Kinds of files that hold files, looked for in every regular file: their
  // members are scanned as files of their own, after them.
  std::vector<const ContainerKind*> containers{};
  ContainerOptions container{};  // their limits and passwords
  bool no_containers = false;    // --no-containers: none are opened, and CSV has no member columns
  FatZone fat_zone{};            // the zone FAT's local times are read in, and whence
  std::string examiner;          // --examiner: who ran the scan, for the case record
  std::string case_id;           // --case: the case it belongs to
  KnownSets known{};             // --known: the sets a record's digests are looked up in
  std::string hashset_path;      // --hashset FILE: the findings' digests, not in a known set
};

// How the scan shares the descriptors it may hold (the soft limit): what
// the run holds throughout (`held`: the standard streams, the evidence
// files, the list, images and libraries, a folder found in place of a
// file), and then each worker its file
// (and the extraction file it writes, with --extract), the walk at most
// `walk` directories and two more while it opens and lists the next, and each task,
// in the reorder window's `window` slots or in the walk's `batch` not yet
// handed over, at most one directory (the one its file is opened in). Jobs
// and the window are cut when the limit leaves too little; `jobs` is 0 when
// it is below `needed`, the least a scan can run in.
// A folder found in place of a walked file is walked by the worker that
// found it, one such walk at a time, holding at most this many folders
// (and two more while it lists the next one).
inline constexpr std::size_t SWAPPED_FOLDER_DIRECTORIES = 1;

struct DescriptorBudget {
  unsigned jobs = DEFAULT_JOBS;
  std::size_t walk = 64;
  std::size_t window = 256;
  std::size_t batch = 32;
  std::uint64_t needed = 0;
};
struct HeldDescriptors {
  std::uint64_t held = 0;     // throughout the run
  std::uint64_t per_job = 1;  // each worker's at most
};
DescriptorBudget budget_descriptors(std::uint64_t limit, unsigned jobs,
                                    const HeldDescriptors& held);

// The columns of a scan's records: --extract's, and the layers --image and
// --carve give.
RecordColumns record_columns(const ScanOptions& options);

struct WalkState;
struct EvidenceOutputs;
// The rules every walk of a scan keeps, a folder found in place of a file's
// too: links, file systems, and the scan's own output left out.
WalkState walk_rules(const ScanOptions& options, const EvidenceOutputs& evidence);

// What a scan with these options holds besides the walk and the workers.
HeldDescriptors held_descriptors(const ScanOptions& options);

// Scans with these options, writing records to `out` and, when asked, the
// status line to `status`. A failed write, or SIGINT or SIGTERM, stops the
// scan; the totals say so, and why.
ScanTotals scan(const ScanOptions& options, std::ostream& out, std::ostream& status,
                const FileAccess& access);

// What the entry knows of standard error: a terminal gets the status line
// and the summary.
struct StatusTerminal {
  bool is_terminal = false;
  std::size_t columns = 80;
};

// The whole run of vauldry-scan: arguments, scan, summary, exit status.
int run_scanner(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                StatusTerminal terminal = {}, const FileAccess& access = system_file_access());

}  // namespace vauldry::scan
