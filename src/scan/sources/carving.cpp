#include "scan/sources/carving.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "scan/sources/byte_fields.h"
#include "scan/sources/carved_pictures.h"
#include "scan/sources/image_files.h"
#include "scan/sources/image_reading.h"

namespace vauldry::scan {
namespace {

// What the carver reads at once: the storage's sequential speed, not the
// calls, bounds it.
constexpr std::uint64_t CARVE_BLOCK = std::uint64_t{4} << 20;

bool emit_candidate(const CarveRegion& region, std::uint64_t offset, std::uint64_t extent,
                    const EmitTask& emit) {
  const auto image_size = static_cast<std::uint64_t>(region.image->image->size);
  auto file = std::make_shared<ImageFile>();
  file->image = region.image;
  // A picture carved from a file system's free space or its files' slack
  // lies in that file system.
  file->origin = {.image = region.image->path,
                  .fs_offset = region.fs_offset,
                  .offset = offset,
                  .carved = true,
                  .fs_path = region.fs_path,
                  .partition = region.partition};
  file->place = DataPlace::runs;
  // Where the image ends first, the picture is what the image holds.
  file->size = static_cast<std::int64_t>(std::min(extent, image_size - offset));
  file->initialized = file->size;
  file->runs.push_back(
      {.file_offset = 0, .length = file->size, .image_offset = static_cast<std::int64_t>(offset)});
  return emit({.task = {.path = region.path + "@" + std::to_string(offset),
                        .source = &CARVED_PICTURES,
                        .item = std::move(file)}});
}

}  // namespace

std::optional<std::uint64_t> plausible_header(std::span<const std::uint8_t> header,
                                              std::uint64_t space_left) {
  if (header.size() < CARVE_HEADER_BYTES || header[0] != 'B' || header[1] != 'M' ||
      le32(header, 6) != 0) {
    return std::nullopt;
  }
  const std::uint32_t info_size = le32(header, 14);
  constexpr std::uint32_t KNOWN_SIZES[] = {12, 40, 52, 56, 64, 108, 124};
  if (std::find(std::begin(KNOWN_SIZES), std::end(KNOWN_SIZES), info_size) ==
      std::end(KNOWN_SIZES)) {
    return std::nullopt;
  }
  const bool core = info_size == 12;
  const std::uint16_t planes = core ? le16(header, 22) : le16(header, 26);
  const std::uint64_t pixel_offset = le32(header, 10);
  if (planes != 1 || pixel_offset < 14 + std::uint64_t{info_size} || pixel_offset >= space_left) {
    return std::nullopt;
  }
  // The extent the geometry gives: viewers ignore the declared file size,
  // and so does the carver.
  const std::uint64_t width = core ? le16(header, 18) : le32(header, 18);
  const auto height =
      core ? std::uint64_t{le16(header, 20)}
           : static_cast<std::uint64_t>(
                 std::abs(static_cast<std::int64_t>(static_cast<std::int32_t>(le32(header, 22)))));
  const std::uint64_t bits = core ? le16(header, 24) : le16(header, 28);
  const std::uint64_t stride = (width * bits + 31) / 32 * 4;  // below 2^48
  if (height != 0 && stride > (std::numeric_limits<std::uint64_t>::max() - pixel_offset) / height) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return pixel_offset + stride * height;
}

namespace {

// A stretch of the image the carver could not read: one error record for
// it, so a damaged or missing part is never passed over in silence.
struct Unreadable {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string reason;
};

bool emit_unreadable(const CarveRegion& region, Unreadable& gap, const EmitTask& emit) {
  if (gap.end <= gap.start) {
    return true;
  }
  auto file = std::make_shared<ImageFile>();
  file->image = region.image;
  file->origin = {.image = region.image->path,
                  .fs_offset = region.fs_offset,
                  .offset = gap.start,
                  .partition = region.partition};
  file->problem = "bytes " + std::to_string(gap.start) + " to " + std::to_string(gap.end) +
                  " of the image cannot be read, so were not carved: " + gap.reason;
  gap = {};
  return emit({.task = {.path = region.path + "@" + std::to_string(file->origin.offset.value()),
                        .source = &IMAGE_FILES,
                        .item = std::move(file),
                        .named = true}});
}

// Reads [at, end) piece by piece after a block failed: what can be read is
// carved, what cannot reads as zeros (no candidate there) and is gathered
// in `gap`, whose record goes out when a readable piece follows it. Pieces
// are aligned in the image, smaller than any EWF chunk, so a damaged chunk
// costs only its own bytes. Gives the bytes it could read.
std::uint64_t read_pieces(Carver& carver, const CarveRegion& region, std::uint64_t at,
                          std::uint64_t end, Unreadable& gap, const FileAccess& access,
                          const EmitTask& emit, bool& go_on) {
  constexpr std::uint64_t PIECE = 4096;
  std::uint64_t read = 0;
  for (std::uint64_t piece = at, piece_end = 0; piece < end && go_on; piece = piece_end) {
    piece_end = std::min((piece / PIECE + 1) * PIECE, end);
    const std::span<std::uint8_t> into = std::span(carver.block)
                                             .subspan(static_cast<std::size_t>(piece - at),
                                                      static_cast<std::size_t>(piece_end - piece));
    const std::int64_t got = read_image(*region.image, static_cast<std::int64_t>(piece), into);
    if (got == static_cast<std::int64_t>(into.size())) {
      read += into.size();
      go_on = emit_unreadable(region, gap, emit);
      continue;
    }
    if (stopping(access)) {  // reads fail once a stop comes: not the image's fault
      go_on = false;
      break;
    }
    std::fill(into.begin(), into.end(), std::uint8_t{0});
    if (gap.end <= gap.start || piece > gap.end) {  // none yet, or a new stretch
      go_on = emit_unreadable(region, gap, emit);
      gap.start = piece;
      const std::string damage = image_damage(*region.image, static_cast<std::int64_t>(piece),
                                              static_cast<std::size_t>(piece_end - piece));
      gap.reason = damage.empty() ? "a read error" : damage;
    }
    gap.end = std::max(gap.end, piece_end);
  }
  return read;
}

}  // namespace

bool carve_range(Carver& carver, const CarveRegion& region, std::uint64_t start, std::uint64_t end,
                 const FileAccess& access, const EmitTask& emit) {
  Unreadable gap;
  const auto image_size = static_cast<std::uint64_t>(region.image->image->size);
  const std::uint64_t align = std::max<std::uint64_t>(carver.options.align, 1);
  end = std::min(end, image_size);
  carver.block.resize(CARVE_BLOCK + CARVE_HEADER_BYTES);
  for (std::uint64_t at = (start + align - 1) / align * align; at < end;) {
    if (stopping(access)) {
      return false;
    }
    // A block, and the header bytes of a candidate near its end.
    const std::uint64_t block_end = std::min(at + CARVE_BLOCK, end);
    const std::uint64_t read_end = std::min(block_end + CARVE_HEADER_BYTES, image_size);
    std::int64_t got =
        read_image(*region.image, static_cast<std::int64_t>(at),
                   std::span(carver.block).first(static_cast<std::size_t>(read_end - at)));
    std::uint64_t bytes_read = static_cast<std::uint64_t>(std::max<std::int64_t>(got, 0));
    if (got < 0) {  // damaged or missing somewhere in the block
      bool go_on = true;
      bytes_read = read_pieces(carver, region, at, read_end, gap, access, emit, go_on);
      got = static_cast<std::int64_t>(read_end - at);  // zeros where it failed
      if (!go_on) {
        return false;
      }
    } else if (!emit_unreadable(region, gap, emit)) {
      return false;
    }
    if (carver.progress && !carver.progress(block_end, bytes_read)) {
      return false;
    }
    if (got <= 0) {
      at = block_end;
      continue;
    }
    const std::span<const std::uint8_t> held(carver.block.data(), static_cast<std::size_t>(got));
    for (std::uint64_t candidate = at; candidate < block_end; candidate += align) {
      std::size_t index = static_cast<std::size_t>(candidate - at);
      if (align == 1) {  // byte by byte: jump to the next 'B'
        const std::size_t span =
            std::min<std::size_t>(held.size() - std::min(index, held.size()),
                                  static_cast<std::size_t>(block_end - candidate));
        const void* next = std::memchr(held.data() + index, 'B', span);
        if (next == nullptr) {
          break;
        }
        index = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - held.data());
        candidate = at + index;
      }
      if (index + 1 >= held.size()) {
        break;
      }
      if (held[index] != 'B' || held[index + 1] != 'M') {
        continue;
      }
      const std::optional<std::uint64_t> extent =
          plausible_header(held.subspan(index), image_size - candidate);
      const bool covered =
          extent && covered_from(carver, candidate) >= std::min(*extent, image_size - candidate);
      if (extent && !covered && !emit_candidate(region, candidate, *extent, emit)) {
        return false;
      }
    }
    at += (block_end - at + align - 1) / align * align;
  }
  return emit_unreadable(region, gap, emit);
}

namespace {

// Sorts the covered runs, one entry for each offset with the most held.
void sort_covered(CoveredRuns& covered) {
  std::vector<CoveredRun>& runs = covered.runs;
  if (covered.sorted == runs.size()) {
    return;
  }
  std::sort(runs.begin(), runs.end(), [](const CoveredRun& a, const CoveredRun& b) {
    return a.image_offset != b.image_offset ? a.image_offset < b.image_offset : a.held > b.held;
  });
  runs.erase(std::unique(runs.begin(), runs.end(),
                         [](const CoveredRun& a, const CoveredRun& b) {
                           return a.image_offset == b.image_offset;
                         }),
             runs.end());
  covered.sorted = runs.size();
}

}  // namespace

void cover_run(Carver& carver, std::uint64_t at, std::uint64_t held) {
  CoveredRuns& covered = carver.covered;
  if (held == 0) {
    return;
  }
  if (covered.full) {
    ++covered.dropped;
    return;
  }
  if (covered.runs.size() >= MOST_COVERED_RUNS) {
    // The same runs come again (hard links, a file's several names): once
    // those are merged, taking more goes on only where a quarter is free,
    // so merging costs no more than a few steps for each run taken.
    sort_covered(covered);
    if (covered.runs.size() > MOST_COVERED_RUNS / 4 * 3) {
      covered.full = true;
      ++covered.dropped;
      return;
    }
  }
  covered.runs.push_back({.image_offset = at, .held = held});
}

std::uint64_t covered_from(Carver& carver, std::uint64_t at) {
  CoveredRuns& covered = carver.covered;
  sort_covered(covered);
  const auto found = std::lower_bound(
      covered.runs.begin(), covered.runs.end(), at,
      [](const CoveredRun& run, std::uint64_t offset) { return run.image_offset < offset; });
  return found != covered.runs.end() && found->image_offset == at ? found->held : 0;
}

void gather_slack(Carver& carver, SlackRange range) {
  SlackRanges& slack = carver.slack;
  slack.held.push_back(range);
  if (slack.held.size() < SLACK_BATCH) {
    return;
  }
  if (!slack.spilled) {
    slack.spilled.reset(std::tmpfile());
  }
  // Without a temporary file the ranges stay in memory: none is lost.
  if (slack.spilled && std::fwrite(slack.held.data(), sizeof(SlackRange), slack.held.size(),
                                   slack.spilled.get()) == slack.held.size()) {
    slack.spilled_count += slack.held.size();
    slack.held.clear();
  }
}

bool next_slack_batch(Carver& carver, std::vector<SlackRange>& batch) {
  SlackRanges& slack = carver.slack;
  batch.clear();
  if (slack.spilled && slack.read_back < slack.spilled_count) {
    if (slack.read_back == 0 && std::fseek(slack.spilled.get(), 0, SEEK_SET) != 0) {
      slack.lost += slack.spilled_count;
      slack.read_back = slack.spilled_count;
      return next_slack_batch(carver, batch);
    }
    const auto count = static_cast<std::size_t>(
        std::min<std::uint64_t>(SLACK_BATCH, slack.spilled_count - slack.read_back));
    batch.resize(count);
    const std::size_t got =
        std::fread(batch.data(), sizeof(SlackRange), count, slack.spilled.get());
    batch.resize(got);
    slack.read_back += got;
    if (got < count) {  // the rest cannot be read back
      slack.lost += slack.spilled_count - slack.read_back;
      slack.read_back = slack.spilled_count;
    }
    if (!batch.empty()) {
      return true;
    }
  }
  slack.spilled.reset();
  slack.spilled_count = slack.read_back = 0;
  batch.swap(slack.held);
  slack.held.clear();
  return !batch.empty();
}

namespace {

// Carves one range of slack read as one stretch (in blocks where it is
// longer than a block): the candidates at its first byte and at the
// aligned offsets after it, each a task where its picture fits whole in the
// range. `seen_until`: the aligned offsets before it were looked at in an
// earlier range (two files' slack in one cluster, as a cross-linked volume
// has). Adds the bytes read to `bytes_read`.
bool carve_one_slack(Carver& carver, const CarveRegion& region, const SlackRange& range,
                     std::uint64_t seen_until, const FileAccess& access, const EmitTask& emit,
                     std::uint64_t& bytes_read) {
  const std::uint64_t align = std::max<std::uint64_t>(carver.options.align, 1);
  const auto image_size = static_cast<std::uint64_t>(region.image->image->size);
  const std::uint64_t end = std::min(range.end, image_size);
  Unreadable gap;
  std::uint64_t candidate = range.start;
  for (std::uint64_t at = range.start; at < end;) {
    const std::uint64_t block_end = std::min(at + CARVE_BLOCK, end);
    const std::uint64_t read_end = std::min(block_end + CARVE_HEADER_BYTES, end);
    const std::span<std::uint8_t> into =
        std::span(carver.block).first(static_cast<std::size_t>(read_end - at));
    const std::int64_t got = read_image(*region.image, static_cast<std::int64_t>(at), into);
    if (got == static_cast<std::int64_t>(into.size())) {
      bytes_read += into.size();
      if (!emit_unreadable(region, gap, emit)) {
        return false;
      }
    } else {  // damaged or missing somewhere: what can be read is carved, the rest said
      bool go_on = true;
      bytes_read += read_pieces(carver, region, at, read_end, gap, access, emit, go_on);
      if (!go_on) {
        return false;
      }
    }
    const std::span<const std::uint8_t> held(carver.block.data(), into.size());
    for (; candidate < block_end; candidate = candidate == range.start
                                                  ? (range.start / align + 1) * align
                                                  : candidate + align) {
      if (candidate != range.start && candidate < seen_until) {
        continue;
      }
      const auto index = static_cast<std::size_t>(candidate - at);
      if (index + 1 >= held.size() || held[index] != 'B' || held[index + 1] != 'M') {
        continue;
      }
      const std::optional<std::uint64_t> extent =
          plausible_header(held.subspan(index), end - candidate);
      if (extent && *extent <= end - candidate &&
          !emit_candidate(region, candidate, *extent, emit)) {
        return false;
      }
    }
    at = block_end;
  }
  return emit_unreadable(region, gap, emit);
}

}  // namespace

bool carve_slack(Carver& carver, const CarveRegion& region, std::vector<SlackRange>& ranges,
                 const FileAccess& access, const EmitTask& emit) {
  // In image order, each start once (with the longest end given for it).
  std::sort(ranges.begin(), ranges.end(), [](const SlackRange& a, const SlackRange& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  ranges.erase(
      std::unique(ranges.begin(), ranges.end(),
                  [](const SlackRange& a, const SlackRange& b) { return a.start == b.start; }),
      ranges.end());
  carver.block.resize(CARVE_BLOCK + CARVE_HEADER_BYTES);
  constexpr std::size_t RANGES_BETWEEN_LOOKS = 256;
  std::uint64_t seen_until = 0;
  std::uint64_t bytes_read = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (stopping(access)) {
      return false;
    }
    const SlackRange& range = ranges[i];
    if (range.end <= range.start) {
      continue;
    }
    if (!carve_one_slack(carver, region, range, seen_until, access, emit, bytes_read)) {
      return false;
    }
    seen_until = std::max(seen_until, range.end);
    if ((i + 1) % RANGES_BETWEEN_LOOKS == 0 || i + 1 == ranges.size()) {
      if (carver.progress && !carver.progress(range.end, bytes_read)) {
        return false;
      }
      bytes_read = 0;
    }
  }
  return true;
}

}  // namespace vauldry::scan
