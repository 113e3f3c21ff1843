/*
 * Works out which guest byte ranges a chain of qcow files flags as zeros, and blanks them in
 * buffers already read. qcow_zero_ranges takes the files child first: read_layer turns each one's
 * L1 and L2 tables into range lists, subtract drops zeros that earlier files map over, and merged
 * folds the rest into the result. One file with a problem voids the whole result. fill_zero_ranges
 * needs only that result and opens no file.
 */
#include "scan/sources/qcow_zero_clusters.h"

#include <algorithm>
#include <fstream>

#include "scan/sources/byte_fields.h"

namespace vauldry::scan {
namespace {

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What a file's tables say: the guest ranges it flags as zeros, and those it
// maps at all (zeros or data), which hide its backing file's.
struct LayerMap {
  Ranges zeros;
  Ranges mapped;
  // Test this first: when it is set, the two lists may be empty or cut short.
  std::string problem;
};

// Ranges past this many (a hostile or badly fragmented table) are not kept.
constexpr std::size_t MOST_RANGES = std::size_t{1} << 22;
// An L1 table past this many bytes is not read.
constexpr std::uint64_t MOST_L1_BYTES = std::uint64_t{32} << 20;

constexpr std::uint64_t L2_OFFSET_MASK = 0x00FFFFFFFFFFFE00ull;
constexpr std::uint64_t L2_COMPRESSED = std::uint64_t{1} << 62;
constexpr std::uint64_t L2_ZEROS = 1;
// Incompatible features libqcow does not read: an external data file, and
// extended L2 entries (subclusters).
constexpr std::uint64_t EXTERNAL_DATA = std::uint64_t{1} << 2;
constexpr std::uint64_t EXTENDED_L2 = std::uint64_t{1} << 4;

// Ranges must come in ascending order, since only the last one is looked at. With 64 KiB clusters,
// [0, 65536) and then [65536, 131072) become one range, so only gaps use up MOST_RANGES.
bool add_range(Ranges& ranges, std::uint64_t start, std::uint64_t end) {
  if (!ranges.empty() && ranges.back().second == start) {
    ranges.back().second = end;
    return true;
  }
  if (ranges.size() >= MOST_RANGES) {
    return false;
  }
  ranges.emplace_back(start, end);
  return true;
}

std::uint64_t be64_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint64_t{be32(bytes, at)} << 32 | be32(bytes, at + 4);
}

bool read_at(std::ifstream& in, std::uint64_t offset, std::vector<std::uint8_t>& into) {
  // A short read leaves the stream failed, and seekg would then do nothing.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(
      in.read(reinterpret_cast<char*>(into.data()), static_cast<std::streamsize>(into.size())));
}

LayerMap read_layer(const std::string& path) {
  LayerMap map;
  std::ifstream in(path, std::ios::binary);
  // A file shorter than 104 bytes is refused whatever its version, as read_at counts a short read
  // as a failure.
  std::vector<std::uint8_t> header(104);
  if (!read_at(in, 0, header) || !holds_at(header, 0, "QFI\xfb")) {
    map.problem = path + ": its header cannot be read";
    return map;
  }
  const std::uint32_t version = be32(header, 4);
  if (version < 2) {
    return map;  // version 1: no zero clusters, and libqcow maps it itself
  }
  const std::uint32_t cluster_bits = be32(header, 20);
  const std::uint64_t size = be64_at(header, 24);
  const std::uint32_t l1_entries = be32(header, 36);
  const std::uint64_t l1_offset = be64_at(header, 40);
  // Checked before the shift and the L2 buffer below depend on it: 9 to 21 bits means clusters of
  // 512 bytes to 2 MiB.
  if (cluster_bits < 9 || cluster_bits > 21) {
    map.problem = path + ": its cluster size is not one qcow2 has";
    return map;
  }
  if (version >= 3 && (be64_at(header, 72) & (EXTERNAL_DATA | EXTENDED_L2)) != 0) {
    map.problem = path +
                  ": a qcow2 image with an external data file or extended L2 entries, which "
                  "libqcow does not read (convert it to raw first: qemu-img convert -O raw "
                  "IMAGE IMAGE.raw)";
    return map;
  }
  const std::uint64_t cluster = std::uint64_t{1} << cluster_bits;
  // An L2 table fills one cluster with 8-byte entries: 64 KiB clusters give 8192 entries, so one
  // table maps 512 MiB.
  const std::uint64_t per_l2 = cluster / 8;
  if (std::uint64_t{l1_entries} * 8 > MOST_L1_BYTES) {
    map.problem = path + ": its L1 table is larger than any disk needs";
    return map;
  }
  std::vector<std::uint8_t> l1(std::size_t{l1_entries} * 8);
  if (!l1.empty() && !read_at(in, l1_offset, l1)) {
    map.problem = path + ": its L1 table cannot be read";
    return map;
  }
  // A real image stores each table once: tables that would make the reads
  // more than the file holds point at one another.
  in.clear();
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure; taken as 0, it makes the first L2 table fail the size check.
  const auto file_size = static_cast<std::uint64_t>(std::max<std::streamoff>(in.tellg(), 0));
  std::uint64_t table_bytes = 0;
  std::vector<std::uint8_t> l2(static_cast<std::size_t>(cluster));
  for (std::uint32_t i = 0; i < l1_entries; ++i) {
    const std::uint64_t l2_offset = be64_at(l1, std::size_t{i} * 8) & L2_OFFSET_MASK;
    // Cannot overflow: at most 2^22 L1 entries, times 2^18 entries a table, times 2^21 bytes a
    // cluster, stays within 2^61.
    const std::uint64_t first = std::uint64_t{i} * per_l2 * cluster;
    if (l2_offset == 0 || first >= size) {
      continue;
    }
    table_bytes += cluster;
    if (table_bytes > file_size || !read_at(in, l2_offset, l2)) {
      map.problem = path + ": its L2 tables cannot be read";
      return map;
    }
    for (std::uint64_t j = 0; j < per_l2; ++j) {
      const std::uint64_t entry = be64_at(l2, static_cast<std::size_t>(j * 8));
      const std::uint64_t start = first + j * cluster;
      // An unallocated cluster goes in neither list, so the backing file still shows through.
      if (entry == 0 || start >= size) {
        continue;
      }
      const std::uint64_t end = std::min(start + cluster, size);
      // Bit 0 means zeros only in a version 3 standard entry; in a compressed one it belongs to
      // the host offset.
      const bool zeros = version >= 3 && (entry & L2_COMPRESSED) == 0 && (entry & L2_ZEROS) != 0;
      if ((zeros && !add_range(map.zeros, start, end)) || !add_range(map.mapped, start, end)) {
        map.problem = path + ": its tables are too fragmented to read";
        return map;
      }
    }
  }
  return map;
}

// `ranges` less `hidden`, both sorted and apart.
Ranges subtract(const Ranges& ranges, const Ranges& hidden) {
  Ranges left;
  // Moves only forward, as `ranges` ascends; `at` scans ahead separately because one hidden range
  // may reach into several of them.
  auto cut = hidden.begin();
  for (auto [start, end] : ranges) {
    while (cut != hidden.end() && cut->second <= start) {
      ++cut;
    }
    for (auto at = cut; at != hidden.end() && at->first < end; ++at) {
      if (at->first > start) {
        left.emplace_back(start, at->first);
      }
      // [0, 100) less [20, 30) and [50, 120) leaves [0, 20) and [30, 50); start ends at 120, so no
      // tail is added.
      start = std::max(start, at->second);
    }
    if (start < end) {
      left.emplace_back(start, end);
    }
  }
  return left;
}

Ranges merged(Ranges one, const Ranges& other) {
  one.insert(one.end(), other.begin(), other.end());
  std::sort(one.begin(), one.end());
  Ranges joined;
  for (const auto& range : one) {
    // Touching ranges join too, which keeps the result apart as subtract and fill_zero_ranges
    // need.
    if (!joined.empty() && range.first <= joined.back().second) {
      joined.back().second = std::max(joined.back().second, range.second);
    } else {
      joined.push_back(range);
    }
  }
  return joined;
}

}  // namespace

ZeroRanges qcow_zero_ranges(const std::vector<std::string>& chain) {
  ZeroRanges zeros;
  Ranges above;  // what the files before map
  for (const std::string& path : chain) {
    LayerMap layer = read_layer(path);
    if (!layer.problem.empty()) {
      zeros.problem = std::move(layer.problem);
      zeros.ranges.clear();
      return zeros;
    }
    if (!layer.zeros.empty()) {
      zeros.ranges = merged(std::move(zeros.ranges), subtract(layer.zeros, above));
    }
    // Compares addresses, not names; the last file's map would hide nothing further.
    if (&path != &chain.back()) {
      above = merged(std::move(above), layer.mapped);
    }
  }
  return zeros;
}

void fill_zero_ranges(const ZeroRanges& zeros, std::uint64_t offset,
                      std::span<std::uint8_t> bytes) {
  const std::uint64_t end = offset + bytes.size();
  // The first range ending past `offset`; one that ends exactly there covers none of the buffer.
  auto range = std::upper_bound(
      zeros.ranges.begin(), zeros.ranges.end(), offset,
      [](std::uint64_t at, const std::pair<std::uint64_t, std::uint64_t>& candidate) {
        return at < candidate.second;
      });
  for (; range != zeros.ranges.end() && range->first < end; ++range) {
    const std::uint64_t from = std::max(range->first, offset);
    const std::uint64_t to = std::min(range->second, end);
    // For 1024 bytes at offset 4096 and a range [4608, 8192), bytes 512 to 1023 of the buffer are
    // cleared.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from - offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(to - offset), std::uint8_t{0});
  }
}

}  // namespace vauldry::scan
