#include "scan/file_scan.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <istream>
#include <span>
#include <streambuf>
#include <utility>

#include "scan/evidence/file_hashes.h"
#include "scan/sources/image_kind.h"

namespace vauldry::scan {
namespace {

constexpr std::size_t STREAM_BUFFER_SIZE = 64 * 1024;
// No disk image, container or file system the scan names is smaller: a
// smaller file with such a signature is not said to be one.
constexpr std::int64_t SMALLEST_DISK_IMAGE = 4096;

// A forward reader for an istream, remembering the first read error, which
// istream alone would take for the end of the file.
struct ForwardBuffer : std::streambuf {
  explicit ForwardBuffer(const ForwardRead& read) : read_forward(read) {}

  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    const std::int64_t got =
        read_forward(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
    if (got <= 0) {
      error = got < 0 ? errno : error;
      return traits_type::eof();
    }
    bytes_read += static_cast<std::uint64_t>(got);
    setg(buffer.data(), buffer.data(), buffer.data() + got);
    return traits_type::to_int_type(*gptr());
  }

  const ForwardRead& read_forward;
  int error = 0;
  std::uint64_t bytes_read = 0;
  std::array<char, STREAM_BUFFER_SIZE> buffer{};
};

// A finding's top row: what the window holds of it, and the rest read just
// after the window (forward, so a stream can give it too). Gives 0 or the
// errno of a failed read.
int read_top_row(FileScan& scan, const WindowBuffer& buffer, std::size_t window_bytes,
                 const PositionedRead& read_at) {
  const BitmapGeometry& geometry = scan.record.header.geometry;
  const std::size_t row_bytes = std::size_t{3} * geometry.width;
  std::vector<std::uint8_t>& top_row = scan.evidence.top_row;
  top_row.assign(buffer.begin(),
                 buffer.begin() + static_cast<std::ptrdiff_t>(std::min(row_bytes, window_bytes)));
  if (row_bytes <= WINDOW_SIZE || window_bytes < WINDOW_SIZE) {
    return 0;
  }
  top_row.resize(row_bytes);
  const std::int64_t got = read_at(window_offset(geometry) + static_cast<std::int64_t>(WINDOW_SIZE),
                                   std::span(top_row).subspan(WINDOW_SIZE));
  const int error = got < 0 ? errno : 0;
  top_row.resize(WINDOW_SIZE + static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
  scan.bytes_read += static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
  return error;
}

// The second opinion's comparison on a finding: the top row past the
// window, as far as the opinion reads it, in one read, or the row the
// evidence read (`top_row_read`). A read that fails or delivers nothing
// leaves the window's opinion.
void compare_past_window(FileScan& scan, const WindowBuffer& buffer, std::size_t window_bytes,
                         bool top_row_read, const PositionedRead& read_at) {
  ScanRecord& record = scan.record;
  const BitmapGeometry& geometry = record.header.geometry;
  const std::size_t wanted = opinion_row_bytes(geometry, record.length);
  if (record.verdict != TriageVerdict::hidden || wanted <= WINDOW_SIZE ||
      window_bytes < WINDOW_SIZE) {
    return;
  }
  if (top_row_read) {
    if (scan.evidence.top_row.size() > WINDOW_SIZE) {
      record.opinion = second_opinion(scan.evidence.top_row, geometry, record.length);
    }
    return;
  }
  std::vector<std::uint8_t> row(wanted);
  std::copy(buffer.begin(), buffer.end(), row.begin());
  const std::int64_t got = read_at(window_offset(geometry) + static_cast<std::int64_t>(WINDOW_SIZE),
                                   std::span(row).subspan(WINDOW_SIZE));
  if (got <= 0) {
    return;
  }
  scan.bytes_read += static_cast<std::uint64_t>(got);
  row.resize(WINDOW_SIZE + static_cast<std::size_t>(got));
  record.opinion = second_opinion(row, geometry, record.length);
}

// Forward through the detector's own stream reading: pipes, devices.
FileScan scan_stream(const ScanTask& task, const ForwardRead& read_forward,
                     const FindingReads& reads) {
  ForwardBuffer reader(read_forward);
  std::istream in(&reader);
  FileScan scan;
  scan.record.path = task.path;
  WindowBuffer buffer{};
  read_bytes(in, std::span(buffer).first<HEADER_PREFIX_SIZE>());
  scan.record.header = header_facts(std::span(buffer).first<HEADER_PREFIX_SIZE>());
  const std::size_t window_bytes = read_pixel_window(in, scan.record.header.geometry, buffer);
  if (reader.error != 0) {
    return {.record = error_record(task.path, reader.error)};
  }
  fill_findings(scan.record, buffer, window_bytes);
  if (scan.record.verdict == TriageVerdict::hidden && reads.top_row) {
    // The stream stands just after the window: the rest of the row is next.
    scan.evidence.top_row_error =
        read_top_row(scan, buffer, window_bytes, [&](std::int64_t, std::span<std::uint8_t> rest) {
          const std::size_t got = read_bytes(in, rest);
          errno = reader.error;
          return reader.error != 0 ? std::int64_t{-1} : static_cast<std::int64_t>(got);
        });
  }
  compare_past_window(
      scan, buffer, window_bytes, scan.record.verdict == TriageVerdict::hidden && reads.top_row,
      [&](std::int64_t, std::span<std::uint8_t> rest) {
        const std::size_t got = read_bytes(in, rest);
        return reader.error != 0 ? std::int64_t{-1} : static_cast<std::int64_t>(got);
      });
  if (scan.record.verdict == TriageVerdict::hidden && reads.thumbnail) {
    scan.evidence.thumbnail.problem = "not a regular file, so its pixel data cannot be read again";
  }
  scan.bytes_read = reader.bytes_read;
  return scan;
}

}  // namespace

FileScan scan_positioned(const ScanTask& task, std::int64_t size, bool all,
                         const PositionedRead& read_at, const FindingReads& reads) {
  FileScan scan;
  scan.record.path = task.path;
  scan.record.size = static_cast<std::uint64_t>(size);
  WindowBuffer buffer{};
  // The header prefix, and in the same read what a container is known by.
  static_assert(CONTAINER_HEAD_SIZE <= WINDOW_SIZE && HEADER_PREFIX_SIZE <= CONTAINER_HEAD_SIZE);
  const std::int64_t header_bytes = read_at(0, std::span(buffer).first<CONTAINER_HEAD_SIZE>());
  if (header_bytes < 0) {
    return {.record = error_record(task.path, errno)};
  }
  scan.bytes_read = static_cast<std::uint64_t>(header_bytes);
  std::copy_n(buffer.begin(), CONTAINER_HEAD_SIZE, scan.head.begin());
  scan.head_bytes = static_cast<std::size_t>(header_bytes);
  std::fill(buffer.begin() + std::min<std::int64_t>(header_bytes, HEADER_PREFIX_SIZE), buffer.end(),
            std::uint8_t{0});
  scan.record.header = header_facts(std::span(buffer).first<HEADER_PREFIX_SIZE>());
  if (task.named && task.source->images_said && !scan.record.header.signature &&
      size >= SMALLEST_DISK_IMAGE) {
    // A disk image named as a path: its record stands, and the scan says
    // that --image reads it.
    std::array<std::uint8_t, IMAGE_HEAD_BYTES> head{};
    const std::int64_t got = read_at(0, head);
    if (got > 0) {
      scan.bytes_read += static_cast<std::uint64_t>(got);
      scan.image_kind = disk_image_kind(std::span(head).first(static_cast<std::size_t>(got)));
    }
  }
  if (!task.named && !all && !scan.record.header.signature) {
    scan.record.verdict = TriageVerdict::not_bmp;  // counted, not reported
    scan.reported = false;
    return scan;
  }
  int read_error = 0;
  const std::size_t window_bytes = fill_pixel_window(
      scan.record.header.geometry, buffer,
      [&](std::int64_t offset, std::span<std::uint8_t> destination) -> std::size_t {
        const std::int64_t got = read_at(offset, destination);
        read_error = got < 0 ? errno : 0;
        return got < 0 ? 0 : static_cast<std::size_t>(got);
      });
  if (read_error != 0) {
    return {.record = error_record(task.path, read_error)};
  }
  scan.bytes_read += window_bytes;
  fill_findings(scan.record, buffer, window_bytes);
  if (scan.record.verdict == TriageVerdict::hidden && reads.top_row) {
    scan.evidence.top_row_error = read_top_row(scan, buffer, window_bytes, read_at);
  }
  compare_past_window(scan, buffer, window_bytes,
                      scan.record.verdict == TriageVerdict::hidden && reads.top_row, read_at);
  if (scan.record.verdict == TriageVerdict::hidden && reads.thumbnail) {
    scan.evidence.thumbnail = make_thumbnail(
        size,
        [&](std::int64_t offset, std::span<std::uint8_t> into) {
          const std::int64_t got = read_at(offset, into);
          scan.bytes_read += static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
          return got;
        },
        reads.draw_budget);
  }
  // A finding is hashed whole up to a bound, so a hostile sparse picture
  // of terabytes cannot hold the scan for hours; --hash-all has none.
  constexpr std::int64_t MOST_HASHED = std::int64_t{4} << 30;
  if (scan.record.verdict == TriageVerdict::hidden && !reads.hash_all && size > MOST_HASHED) {
    if (scan.record.error.empty()) {
      scan.record.error = "not hashed: larger than 4 GiB (--hash-all hashes it)";
    }
  } else if (scan.record.verdict == TriageVerdict::hidden || reads.hash_all) {
    const HashedFile hashed = hash_file(size, read_at);
    scan.bytes_read += hashed.bytes_read;
    scan.record.hashes = hashed.hashes;
    if (hashed.error != 0 && scan.record.error.empty()) {
      scan.record.error =
          "not hashed: " + (hashed.ended_at >= 0
                                ? "the file ended at byte " + std::to_string(hashed.ended_at) +
                                      " of " + std::to_string(size)
                                : error_text(hashed.error));
    }
  }
  return scan;
}

namespace {

// What scan_task's use of the open file needs, in one place, so the call
// holds a single reference (no allocation for it).
struct TaskScan {
  const ScanTask& task;
  bool all;
  const FileAccess& access;
  const FindingReads& reads;
  const Expansion* expansion;
  FileScan scan{};
};

// What a record says beyond its reads: its whole path, where it lies, its
// times and, for the DFXML, its byte runs.
void complete_record(TaskScan& state, const TaskFile& file) {
  FileScan& scan = state.scan;
  scan.record.times = file.times;
  if (!scan.reported) {
    return;
  }
  if (scan.record.path.empty()) {
    scan.record.path = task_path(state.task);  // a walked file's record names it whole
  }
  scan.record.layers = state.task.source->layers(state.task);
  if (state.reads.byte_runs && file.byte_runs) {
    scan.record.byte_runs = file.byte_runs();
  }
}

// A file that holds files: its record, then its members', go out through
// the pipeline while the file is open. Its reads, its members' too, give
// up once a stop has come. One that lies deeper than the limit is not
// opened, and its record says so.
void expand_container(TaskScan& state, const TaskFile& file, const ContainerKind& kind) {
  FileScan& scan = state.scan;
  const ScanTask& task = state.task;
  const ContainerOptions defaults{};
  const ContainerOptions& options =
      state.expansion->options != nullptr ? *state.expansion->options : defaults;
  if (task.depth >= options.limits.depth) {
    scan.record = refused_record(task_path(task), "not opened: containers nested deeper than " +
                                                      std::to_string(options.limits.depth) +
                                                      " (--max-depth)");
    scan.left_out = MemberLeftOut::limit;
    scan.reported = true;
    complete_record(state, file);
    return;
  }
  scan.reported = true;  // a container has its record, BMP or not
  complete_record(state, file);
  scan.expanded = true;
  scan.opened = true;
  const LayerChain layers = scan.record.layers;
  ExpansionBudget outermost{};
  const ContainerContext context{.options = options,
                                 .access = state.access,
                                 .depth = task.depth + 1,
                                 .budget = task.budget != nullptr ? *task.budget : outermost,
                                 .left_out = state.expansion->left_out,
                                 .kinds = state.expansion->kinds};
  TaskFile held = file;
  held.read_at = [&file, &access = state.access](std::int64_t offset,
                                                 std::span<std::uint8_t> into) {
    if (stopping(access)) {
      errno = ECANCELED;
      return std::int64_t{-1};
    }
    return file.read_at(offset, into);
  };
  scan.stopped = !state.expansion->expand(scan, [&](const YieldTask& yield) {
    return kind.expand(task, held, layers, context, yield);
  });
}

// Why a walked file is not scanned: it is no longer a regular file.
const char* what_it_became(const TaskFile& file) {
  switch (file.kind) {
    case FileKind::directory:
      return "became a folder during the walk; it was not walked";
    case FileKind::link:
      return "became a symbolic link during the walk";
    case FileKind::regular:
    case FileKind::other:
    case FileKind::unknown:
      break;
  }
  switch (file.other) {
    case OtherKind::fifo:
      return "became a FIFO during the walk";
    case OtherKind::device:
      return "became a device during the walk";
    case OtherKind::socket:
      return "became a socket during the walk";
    case OtherKind::unknown:
      break;
  }
  return "became something other than a regular file during the walk";
}

void scan_open_file(TaskScan& state, const TaskFile& file) {
  const ScanTask& task = state.task;
  FileScan& scan = state.scan;
  if (!file.refusal.empty()) {
    scan = {.record = refused_record(task_path(task), file.refusal)};
  } else if (file.error != 0) {
    scan = {.record = error_record(task_path(task), file.error)};
  } else if (file.kind == FileKind::regular) {
    // Every source's reads give up here once a stop has come (a
    // thumbnail's long read, say).
    const PositionedRead read_at = [&file, &access = state.access](std::int64_t offset,
                                                                   std::span<std::uint8_t> into) {
      if (stopping(access)) {
        errno = ECANCELED;
        return std::int64_t{-1};
      }
      return file.read_at(offset, into);
    };
    scan = scan_positioned(task, file.size, state.all, read_at, state.reads);
    // A failed read the source can say more about (a damaged chunk), of
    // the file's two reads or of its digests' read.
    if (file.read_error_text) {
      const std::string bad = error_text(EBADMSG);
      const std::string why =
          scan.record.error.ends_with(bad) ? file.read_error_text(EBADMSG) : std::string{};
      if (!why.empty()) {
        scan.record.error.replace(scan.record.error.size() - bad.size(), bad.size(), why);
      }
    }
  } else if (task.named && file.kind != FileKind::directory) {
    scan = scan_stream(task, file.read_forward, state.reads);
  } else if (task.named) {
    scan = {.record = error_record(task.path, EISDIR)};
  } else if (file.kind == FileKind::directory && state.expansion != nullptr &&
             state.expansion->walk_folder) {
    // Swapped in since the walk listed the file: walked in its place. The
    // folder itself has no record, as no walked folder has.
    scan.examined = false;
    scan.reported = false;
    scan.record.verdict = TriageVerdict::not_bmp;
    scan.expanded = true;
    scan.stopped = !state.expansion->walk_folder(task, scan);
    return;
  } else {
    scan = {.record = refused_record(task_path(task), what_it_became(file))};
  }
  scan.member = task.depth > 0;
  if (file.left_out) {
    scan.left_out = file.left_out();
  }
  const ContainerKind* kind =
      state.expansion == nullptr || scan.record.verdict == TriageVerdict::error ||
              file.kind != FileKind::regular
          ? nullptr
          : container_kind(state.expansion->kinds, std::span(scan.head).first(scan.head_bytes));
  if (kind != nullptr) {
    expand_container(state, file, *kind);
  } else {
    complete_record(state, file);
  }
}

}  // namespace

FileScan scan_task(const ScanTask& task, bool all, const FileAccess& access,
                   const FindingReads& reads, const Expansion* expansion) {
  TaskScan state{
      .task = task, .all = all, .access = access, .reads = reads, .expansion = expansion};
  with_task_file(task, access, [&state](const TaskFile& file) { scan_open_file(state, file); });
  FileScan& scan = state.scan;
  scan.stopped = scan.stopped || stopping(access);
  return std::move(scan);
}

}  // namespace vauldry::scan
