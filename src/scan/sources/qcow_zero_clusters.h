// The clusters of a qcow2 chain that read as zeros. A version 3 image may
// flag a cluster "all zeros" in its L2 entry (qemu does for a guest's
// discard and write-zeroes); libqcow reads such a cluster from the host
// offset its entry holds, which for an unallocated zero cluster is the
// image's own header, and lets a child's zero cluster fall through to its
// backing file. The flags are read here from the chain's L1 and L2 tables,
// and the ranges they cover read as zeros over what the library gives.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vauldry::scan {

// Guest byte ranges [start, end), sorted, apart; or why the chain cannot
// be read right.
struct ZeroRanges {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{};
  std::string problem{};
};

// The ranges that read as zeros in the chain of qcow files `chain` (the
// child first): a cluster is zeros where the first file that maps it flags
// it so.
ZeroRanges qcow_zero_ranges(const std::vector<std::string>& chain);

// Puts zeros where `zeros` covers the guest bytes at `offset`.
void fill_zero_ranges(const ZeroRanges& zeros, std::uint64_t offset, std::span<std::uint8_t> bytes);

}  // namespace vauldry::scan
