// A qcow2 chain's zero clusters, read from its tables: a cluster is zeros
// where the first file of the chain that maps it flags it so, and tables
// that do not hold end the chain's reading with a reason.
#include "scan/sources/qcow_zero_clusters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/scratch_dir.h"

namespace vauldry::scan {
namespace {

constexpr std::uint64_t CLUSTER = 512;  // cluster_bits 9: 64 entries per L2 table
constexpr std::uint64_t L1_AT = CLUSTER;
constexpr std::uint64_t FIRST_L2_AT = 2 * CLUSTER;

void put_be(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) {
    bytes[at + static_cast<std::size_t>(i)] =
        static_cast<char>(value >> (8 * (width - 1 - i)) & 0xFF);
  }
}

// A version 3 qcow2 file of `size` guest bytes whose L1 table points at
// `l2_tables` (each a list of L2 entries by guest cluster), the tables
// stored one after another; `l1` may name other places.
struct QcowFile {
  std::uint64_t size = 64 * CLUSTER * 2;
  std::vector<std::vector<std::uint64_t>> l2_tables{};
  std::vector<std::uint64_t> l1{};  // none: one entry per table, in order
  std::uint64_t incompatible = 0;
};

std::string qcow_bytes(const QcowFile& file) {
  std::string bytes(static_cast<std::size_t>(FIRST_L2_AT + file.l2_tables.size() * CLUSTER), '\0');
  bytes.replace(0, 4, "QFI\xfb");
  put_be(bytes, 4, 3, 4);
  put_be(bytes, 20, 9, 4);
  put_be(bytes, 24, file.size, 8);
  std::vector<std::uint64_t> l1 = file.l1;
  if (l1.empty()) {
    for (std::size_t i = 0; i < file.l2_tables.size(); ++i) {
      l1.push_back(FIRST_L2_AT + i * CLUSTER);
    }
  }
  if (l1.empty()) {
    l1.push_back(0);
  }
  put_be(bytes, 36, l1.size(), 4);
  put_be(bytes, 40, L1_AT, 8);
  put_be(bytes, 72, file.incompatible, 8);
  for (std::size_t i = 0; i < l1.size(); ++i) {
    put_be(bytes, static_cast<std::size_t>(L1_AT + 8 * i), l1[i], 8);
  }
  for (std::size_t table = 0; table < file.l2_tables.size(); ++table) {
    for (std::size_t entry = 0; entry < file.l2_tables[table].size(); ++entry) {
      put_be(bytes, static_cast<std::size_t>(FIRST_L2_AT + table * CLUSTER + 8 * entry),
             file.l2_tables[table][entry], 8);
    }
  }
  return bytes;
}

constexpr std::uint64_t DATA = 0x8000000000010000ull;  // copied, at host byte 65536
constexpr std::uint64_t ZEROS = 1;                     // all zeros, no host cluster
constexpr std::uint64_t COMPRESSED = 0x4000000000010001ull;

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(QcowZeroClusters, AClusterIsZerosWhereTheFirstFileThatMapsItSaysSo) {
  const test::ScratchDir dir;
  struct Case {
    const char* what;
    std::vector<QcowFile> chain;  // child first
    Ranges zeros;
  };
  const Case cases[] = {
      {"the child's zeros, the second table's too",
       {{.l2_tables = {{0, ZEROS, ZEROS, DATA}, {ZEROS}}}},
       {{CLUSTER, 3 * CLUSTER}, {64 * CLUSTER, 65 * CLUSTER}}},
      {"a compressed cluster's low bit is its own", {{.l2_tables = {{COMPRESSED, DATA}}}}, {}},
      {"the backing file's zeros show where the child maps nothing",
       {{.l2_tables = {{DATA, 0, ZEROS}}}, {.l2_tables = {{ZEROS, ZEROS, DATA, ZEROS}}}},
       {{CLUSTER, 3 * CLUSTER}, {3 * CLUSTER, 4 * CLUSTER}}},
      {"an unallocated table maps nothing",
       {{.l2_tables = {}}, {.l2_tables = {{ZEROS}}}},
       {{0, CLUSTER}}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < each.chain.size(); ++i) {
      paths.push_back((dir.path / ("layer" + std::to_string(i))).string());
      dir.write("layer" + std::to_string(i), qcow_bytes(each.chain[i]));
    }
    ZeroRanges zeros = qcow_zero_ranges(paths);
    EXPECT_EQ(zeros.problem, "");
    // Adjacent ranges may be one: compare the bytes they cover.
    std::vector<std::uint8_t> got(4 * 64 * CLUSTER, 0xAA);
    fill_zero_ranges(zeros, 0, got);
    std::vector<std::uint8_t> wanted(got.size(), 0xAA);
    for (const auto& [start, end] : each.zeros) {
      std::fill(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                wanted.begin() + static_cast<std::ptrdiff_t>(end), std::uint8_t{0});
    }
    EXPECT_EQ(got, wanted);
    // A read from inside a range fills only its own bytes.
    std::vector<std::uint8_t> part(CLUSTER, 0xAA);
    fill_zero_ranges(zeros, CLUSTER + CLUSTER / 2, part);
    EXPECT_TRUE(std::equal(part.begin(), part.end(),
                           wanted.begin() + static_cast<std::ptrdiff_t>(CLUSTER + CLUSTER / 2)));
  }
}

TEST(QcowZeroClusters, TablesThatDoNotHoldAreSaid) {
  const test::ScratchDir dir;
  struct Case {
    const char* what;
    QcowFile file;
    const char* problem;
  };
  const std::vector<std::uint64_t> one_table_many_times(64, FIRST_L2_AT);
  const Case cases[] = {
      {"an external data file",
       {.l2_tables = {{ZEROS}}, .incompatible = 1u << 2},
       "libqcow does not read"},
      {"extended L2 entries",
       {.l2_tables = {{ZEROS}}, .incompatible = 1u << 4},
       "libqcow does not read"},
      {"an L1 table naming one L2 table over and over",
       {.size = 64 * 64 * CLUSTER, .l2_tables = {{ZEROS}}, .l1 = one_table_many_times},
       "its L2 tables cannot be read"},
      {"an L2 table past the file's end",
       {.l2_tables = {}, .l1 = {1u << 30}},
       "its L2 tables cannot be read"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    dir.write("hostile.qcow2", qcow_bytes(each.file));
    const ZeroRanges zeros = qcow_zero_ranges({(dir.path / "hostile.qcow2").string()});
    EXPECT_NE(zeros.problem.find(each.problem), std::string::npos) << zeros.problem;
    EXPECT_TRUE(zeros.ranges.empty());
  }
}

}  // namespace
}  // namespace vauldry::scan
