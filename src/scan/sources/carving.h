// Carving: BMP pictures found by their bytes where no file system lists
// them any more: the unallocated space of a file system, the slack of its
// files (past each one's size in its last cluster), and the whole of a
// partition or an image without a file system the library recognises. A
// candidate starts with "BM" at an aligned offset and must pass the
// plausibility checks below before anything more is read of it; the picture
// is then taken to be stored contiguously from there, and scanned as a file
// of the image.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scan/sources/file_reader.h"
#include "scan/sources/walk.h"

namespace vauldry::scan {

struct ImageHandle;

inline constexpr std::uint64_t DEFAULT_CARVE_ALIGN = 512;  // a sector

struct CarveOptions {
  bool enabled = false;                       // --carve
  std::uint64_t align = DEFAULT_CARVE_ALIGN;  // --carve-align: candidates' offsets, a multiple
};

// The header bytes the plausibility checks look at.
inline constexpr std::size_t CARVE_HEADER_BYTES = 30;

// Whether `header` (at least CARVE_HEADER_BYTES, from "BM" on), with
// `space_left` bytes of the image from its first byte, looks like a BMP
// file's header: reserved bytes zero, a known info-header size (12, 40, 52,
// 56, 64, 108, 124), one plane, and a pixel data offset past both headers
// and inside the image. Gives the picture's extent as its geometry has it
// (the pixel data offset plus a row's stride times the rows), not the
// declared file size, which viewers ignore; or nothing.
std::optional<std::uint64_t> plausible_header(std::span<const std::uint8_t> header,
                                              std::uint64_t space_left);

// One stretch of the image the carver reads, and how its records are named.
struct CarveRegion {
  std::shared_ptr<const ImageHandle> image;
  std::string path;                        // the image, "/vol<N>" where it has a volume system
  std::optional<std::uint64_t> fs_offset;  // the file system whose free space it is
  std::shared_ptr<const Partition> partition{};  // the partition it lies in, or null
  std::string fs_path{};  // that file system's path (its files are shown under it), or empty
};

// A file's slack: the image bytes [start, end) of its last cluster past
// its size.
struct SlackRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// Closes a temporary file of slack ranges.
struct CloseSpill {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The slack ranges the walk of one file system met, carved after it. The
// memory they take is bounded whatever the count of files: a full batch is
// written out to a temporary file, read back batch by batch for carving
// (kept in memory only where no temporary file can be made).
struct SlackRanges {
  std::vector<SlackRange> held{};
  std::unique_ptr<std::FILE, CloseSpill> spilled{};
  std::uint64_t spilled_count = 0;  // ranges in `spilled`
  std::uint64_t read_back = 0;      // of those, given back for carving
  std::uint64_t lost = 0;           // of those, not read back (a failed read of the file)
};

// The ranges carved as one batch, in image order.
inline constexpr std::size_t SLACK_BATCH = std::size_t{1} << 16;

// The start of a run of a file the walk named, in free space (a deleted
// file's run, or a live file's whose blocks its file system says are
// free), with the bytes of the file from there on, read through its runs.
struct CoveredRun {
  std::uint64_t image_offset = 0;
  std::uint64_t held = 0;
};

// The most runs the carver keeps as covered: 16 bytes each. Past it a run
// is not kept (`CoveredRuns::dropped`): a picture at its start is carved
// and reported a second time beside its file's record, never missed.
inline constexpr std::size_t MOST_COVERED_RUNS = std::size_t{1} << 20;

// The covered runs, sorted by image offset (one entry for each, with the
// most held) up to `sorted`, added after it; sorted when next looked up.
struct CoveredRuns {
  std::vector<CoveredRun> runs{};
  std::size_t sorted = 0;
  bool full = false;          // no more are taken
  std::uint64_t dropped = 0;  // runs not kept once full
};

struct Carver {
  CarveOptions options;
  // Where the files the walk named have runs in free space: the carver
  // does not report a picture whose header starts one of them unless the
  // picture is longer than what the file holds from there (a size field
  // cut short).
  CoveredRuns covered{};
  SlackRanges slack{};
  std::vector<std::uint8_t> block{};  // the read buffer, reused
  // Said after each block: how far the range is read (an image offset) and
  // the bytes the block read. False: stop.
  std::function<bool(std::uint64_t at, std::uint64_t bytes_read)> progress{};
};

// Carves the image bytes [start, end) in large sequential reads: a task for
// each plausible header at an aligned offset, in offset order. False when
// `emit` stopped the walk or a stop came.
bool carve_range(Carver& carver, const CarveRegion& region, std::uint64_t start, std::uint64_t end,
                 const FileAccess& access, const EmitTask& emit);

// Keeps the start of a named file's run in free space, at image offset
// `at`, with the `held` bytes the file has from there on, as covered.
void cover_run(Carver& carver, std::uint64_t at, std::uint64_t held);

// The bytes a named file holds from image offset `at` on, where a run of
// one starts there (the most of any such file's), or 0.
std::uint64_t covered_from(Carver& carver, std::uint64_t at);

// Keeps a file's slack for carving after the file system's walk.
void gather_slack(Carver& carver, SlackRange range);

// The next batch of the gathered slack ranges into `batch`, emptying the
// store once all are given: false when none is left.
bool next_slack_batch(Carver& carver, std::vector<SlackRange>& batch);

// Carves the slack of files, `ranges` in any order (each read once however
// many files gave it): a candidate starts at a range's first byte or at an
// aligned offset inside it, and is a task only where the picture its
// geometry gives fits whole in the range. Nothing past a range's end is
// read. False when `emit` stopped the walk or a stop came.
bool carve_slack(Carver& carver, const CarveRegion& region, std::vector<SlackRange>& ranges,
                 const FileAccess& access, const EmitTask& emit);

}  // namespace vauldry::scan
