// What a file holds beyond its data fork: an HFS+ file's resource fork is a
// stream of its own (`NAME:rsrc`), and with --carve the slack of its last
// cluster is carved, each found where The Sleuth Kit's `icat` shows it and
// judged as the detector judges the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "scan/sources/carving.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"
#include "support/shared_fixtures.h"

namespace vauldry {
namespace {

// The images no Debian tool makes, beside the project's folder.
std::filesystem::path fixture(const char* name) {
  return test::shared_fixture(name);
}

// The numbers a listing gives after `label`, on its line and the lines
// that follow it up to the first that holds anything else (istat's block
// and sector lists).
std::vector<std::uint64_t> numbers_after(const std::string& listing, const std::string& label) {
  std::vector<std::uint64_t> numbers;
  bool in_list = false;
  for (const std::string& line : test::split_lines(listing)) {
    if (!in_list) {
      in_list = line.starts_with(label);
      continue;
    }
    if (line.empty() || line.find_first_not_of("0123456789 \t") != std::string::npos) {
      break;
    }
    std::istringstream words(line);
    for (std::uint64_t number = 0; words >> number;) {
      numbers.push_back(number);
    }
  }
  return numbers;
}

// The number after `label` on its line ("Resource fork size:\t17").
std::uint64_t number_on(const std::string& listing, const std::string& label) {
  for (const std::string& line : test::split_lines(listing)) {
    if (line.starts_with(label)) {
      return std::stoull(line.substr(line.find_first_of("0123456789", label.size())));
    }
  }
  ADD_FAILURE() << "no \"" << label << "\" in:\n" << listing;
  return 0;
}

// The metadata address `fls -r -p` gives the regular file at `path`.
std::string fls_inode(const std::string& listing, const std::string& path) {
  for (const std::string& line : test::split_lines(listing)) {
    const std::size_t tab = line.find(":\t");
    if (line.starts_with("r/r ") && tab != std::string::npos && line.substr(tab + 2) == path) {
      return line.substr(4, tab - 4);
    }
  }
  ADD_FAILURE() << "fls lists no " << path << " in:\n" << listing;
  return "0";
}

const nlohmann::json* record_at(const std::vector<nlohmann::json>& records,
                                const std::string& path) {
  for (const nlohmann::json& record : records) {
    if (record["path"] == path) {
      return &record;
    }
  }
  return nullptr;
}

std::string big_endian(std::uint64_t value, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  return out;
}

// A file of the fixture HFS+ volume has a resource fork of 17 bytes, too
// few for any picture: in a copy, its catalog record says the fork is as
// long as a carrier written over the fork's block. The fork is then a
// record of its own, `NAME:rsrc` with the stream fact "rsrc", whose
// findings are the detector's on the bytes `icat INODE-4353` gives; the
// data fork keeps its record.
TEST(ScanForks, AnHfsPlusResourceForkIsAStreamOfItsFile) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const std::filesystem::path compressed = fixture("hfsplus.raw.xz");
  if (!std::filesystem::exists(compressed)) {
    GTEST_SKIP() << "no " << compressed.string() << ": the shared test images are not there";
  }
  const test::ScratchDir dir;
  const test::ToolRun listed = test::run_image_script(
      dir.path, "$t xz -dc '" + compressed.string() + "' > hfs.raw; $t fls -r -p hfs.raw");
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::string name = "a_directory/a_resourcefork";
  const std::string inode = fls_inode(listed.out, name);
  const test::ToolRun stat =
      test::run_image_script(dir.path, "$t istat hfs.raw " + inode + "; $t fsstat hfs.raw");
  ASSERT_EQ(stat.status, 0) << stat.err;
  const std::uint64_t fork_size = number_on(stat.out, "Resource fork size:");
  const std::vector<std::uint64_t> blocks = numbers_after(stat.out, "Resource Fork Blocks:");
  const std::uint64_t block_size = number_on(stat.out, "Allocation Block Size:");
  ASSERT_FALSE(blocks.empty()) << stat.out;

  const std::string carrier = test::make_carrier({.width = 32, .height = 8}, "in the fork");
  ASSERT_LE(carrier.size(), block_size);
  ASSERT_GT(carrier.size(), fork_size);  // else no edit of the catalog is needed
  // The fork's record in the catalog: its logical size, clump size, block
  // count, then its first extent's start block.
  std::string image = test::read_file((dir.path / "hfs.raw").string());
  const std::string size_field = big_endian(fork_size, 8);
  const std::string extent = big_endian(blocks.size(), 4) + big_endian(blocks[0], 4);
  std::vector<std::size_t> found;
  for (std::size_t at = image.find(size_field); at != std::string::npos;
       at = image.find(size_field, at + 1)) {
    if (image.compare(at + 12, extent.size(), extent) == 0) {
      found.push_back(at);
    }
  }
  ASSERT_EQ(found.size(), 1u);
  image.replace(found[0], 8, big_endian(carrier.size(), 8));
  image.replace(blocks[0] * block_size, carrier.size(), carrier);
  ASSERT_TRUE(test::write_file((dir.path / "fork.raw").string(), image));
  const test::ToolRun forks = test::run_image_script(
      dir.path,
      "$t icat fork.raw " + inode + "-4353 > rsrc.bin; $t icat fork.raw " + inode + " > data.bin");
  ASSERT_EQ(forks.status, 0) << forks.err;
  ASSERT_EQ(test::read_file((dir.path / "rsrc.bin").string()), carrier);  // what the library reads

  const test::ToolRun scan = test::scan_jsonl_in(dir.path, {"--all", "--image", "fork.raw"});
  EXPECT_EQ(scan.status, 1) << scan.err;
  const std::vector<nlohmann::json> records = test::json_records(scan.out);
  const nlohmann::json* fork = record_at(records, "fork.raw/" + name + ":rsrc");
  ASSERT_NE(fork, nullptr) << scan.out;
  EXPECT_EQ((*fork)["stream"], "rsrc");
  EXPECT_EQ((*fork)["inode"], std::stoull(inode));
  EXPECT_EQ((*fork)["deleted"], false);
  EXPECT_EQ((*fork)["verdict"], "hidden");
  test::expect_detector_agrees(*fork, (dir.path / "rsrc.bin").string());
  const nlohmann::json* data = record_at(records, "fork.raw/" + name);
  ASSERT_NE(data, nullptr) << scan.out;
  EXPECT_TRUE((*data)["stream"].is_null());
  EXPECT_EQ((*data)["inode"], std::stoull(inode));
  EXPECT_EQ((*data)["size"], test::read_file((dir.path / "data.bin").string()).size());
  // No other file of the volume has a resource fork.
  std::size_t streams = 0;
  for (const nlohmann::json& record : records) {
    streams += record["stream"].is_null() ? 0 : 1;
  }
  EXPECT_EQ(streams, 1u) << scan.out;
}

// Carriers written into the slack of files on FAT (4 KiB clusters): at the
// slack's first byte, at a sector boundary in the last of two clusters,
// one that runs past its cluster's end, and one in a deleted file's slack.
// With --carve the first two are carved pictures at `IMAGE:slack@OFFSET`
// whose findings are the detector's on the bytes `icat -s` shows there; the
// third is none (its picture is not in the slack); the fourth lies in free
// space and is carved there once. Without --carve, slack is not read.
TEST(ScanSlack, CarriersInFileSlackAreCarvedOnlyWithCarve) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  constexpr std::uint64_t CLUSTER = 4096;
  struct Planted {
    const char* name;
    std::size_t size;  // the file's
    std::size_t at;    // the carrier's offset from the file's start
    test::BmpLayout layout;
    bool deleted;
    const char* path_before_offset;  // of its carved record; null: none
  };
  const Planted table[] = {
      {"tail.txt", 37, 37, {.width = 32, .height = 8}, false, "slack.img:slack@"},
      {"two.txt", 5000, CLUSTER + 1536, {.width = 32, .height = 8}, false, "slack.img:slack@"},
      {"long.txt", 100, 3072, {.width = 64, .height = 8}, false, nullptr},
      {"gone.txt", 100, 1024, {.width = 32, .height = 8}, true, "slack.img@"},
  };
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "files");
  std::string copy = "$t truncate -s 4M slack.img; $t mkfs.fat -s 8 -S 512 slack.img >/dev/null";
  for (const Planted& planted : table) {
    dir.write(std::string("files/") + planted.name, std::string(planted.size, 'f'));
    copy += std::string("; $t mcopy -i slack.img files/") + planted.name + " ::/";
  }
  const test::ToolRun made = test::run_image_script(dir.path, copy + "; $t fls -r -p slack.img");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string& listing = made.out;

  std::vector<std::uint64_t> offsets;  // each carrier's, in the image
  std::vector<std::string> inodes;
  for (const Planted& planted : table) {
    SCOPED_TRACE(planted.name);
    const std::string carrier = test::make_carrier(planted.layout, planted.name);
    inodes.push_back(fls_inode(listing, planted.name));
    const test::ToolRun stat =
        test::run_image_script(dir.path, "$t istat slack.img " + inodes.back());
    // A cluster's sectors are consecutive: the last one's start, and so
    // every byte of it, follows from the sector of the file's last byte.
    const std::vector<std::uint64_t> sectors = numbers_after(stat.out, "Sectors:");
    const std::size_t last = (planted.size - 1) / 512;
    ASSERT_GT(sectors.size(), last) << stat.out;
    ASSERT_EQ(planted.at / CLUSTER, (planted.size - 1) / CLUSTER);  // in the last cluster
    offsets.push_back(sectors[last] * 512 - last * 512 + planted.at);
    dir.write("carrier.bmp", carrier);
    ASSERT_EQ(test::run_image_script(dir.path, "$t dd if=carrier.bmp of=slack.img bs=1 seek=" +
                                                   std::to_string(offsets.back()) +
                                                   " conv=notrunc status=none")
                  .status,
              0);
    if (planted.deleted) {
      ASSERT_EQ(
          test::run_image_script(dir.path, std::string("$t mdel -i slack.img ::/") + planted.name)
              .status,
          0);
    }
  }
  // The bytes icat shows past each file's end, as the detector reads them.
  for (std::size_t i = 0; i < std::size(table); ++i) {
    const std::string length =
        std::to_string(test::make_carrier(table[i].layout, table[i].name).size());
    const test::ToolRun shown =
        test::run_image_script(dir.path, "$t icat -s slack.img " + inodes[i] + " | tail -c +" +
                                             std::to_string(table[i].at + 1) + " | head -c " +
                                             length + " > " + table[i].name + ".bmp");
    ASSERT_EQ(shown.status, 0) << shown.err;
  }

  const test::ToolRun carved = test::scan_jsonl_in(dir.path, {"--carve", "--image", "slack.img"});
  EXPECT_EQ(carved.status, 1) << carved.err;
  const std::vector<nlohmann::json> records = test::json_records(carved.out);
  std::size_t expected = 0;
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(table[i].name);
    const std::string offset = std::to_string(offsets[i]);
    const nlohmann::json* slack = record_at(records, "slack.img:slack@" + offset);
    const nlohmann::json* free = record_at(records, "slack.img@" + offset);
    if (table[i].path_before_offset == nullptr) {
      EXPECT_EQ(slack, nullptr) << carved.out;
      EXPECT_EQ(free, nullptr) << carved.out;
      continue;
    }
    ++expected;
    const bool in_slack = std::string(table[i].path_before_offset) == "slack.img:slack@";
    EXPECT_EQ(in_slack ? free : slack, nullptr) << "carved twice: " << carved.out;
    const nlohmann::json* record = in_slack ? slack : free;
    ASSERT_NE(record, nullptr) << carved.out;
    EXPECT_EQ((*record)["carved"], true);
    EXPECT_EQ((*record)["offset"], offsets[i]);
    EXPECT_EQ((*record)["fs_offset"], 0);
    EXPECT_TRUE((*record)["inode"].is_null());
    EXPECT_EQ((*record)["verdict"], "hidden");
    test::expect_detector_agrees(*record,
                                 (dir.path / (std::string(table[i].name) + ".bmp")).string());
  }
  EXPECT_EQ(records.size(), expected) << carved.out;

  const test::ToolRun walked = test::scan_jsonl_in(dir.path, {"--all", "--image", "slack.img"});
  EXPECT_EQ(walked.status, 0) << walked.err;
  const std::vector<nlohmann::json> files = test::json_records(walked.out);
  EXPECT_EQ(files.size(), std::size(table)) << walked.out;  // the files, none a picture
  for (const nlohmann::json& record : files) {
    EXPECT_FALSE(record.contains("carved")) << record.dump();
    EXPECT_EQ(record["verdict"], "not-bmp") << record.dump();
  }
}

// A volume with more files than a batch: the slack ranges its walk
// gathers are held a batch at a time, the rest written out, and all given
// back for carving, each once, in batches no larger than one.
TEST(ScanSlack, GatheredSlackIsHeldOneBatchAtATime) {
  scan::Carver carver;
  const std::size_t count = 2 * scan::SLACK_BATCH + 123;
  for (std::uint64_t i = 0; i < count; ++i) {
    scan::gather_slack(carver, {.start = i * 4096 + 100, .end = (i + 1) * 4096});
    ASSERT_LT(carver.slack.held.size(), scan::SLACK_BATCH);
  }
  std::map<std::uint64_t, std::uint64_t> given;
  std::vector<scan::SlackRange> batch;
  for (int batches = 0; scan::next_slack_batch(carver, batch); ++batches) {
    ASSERT_LT(batches, 3);
    ASSERT_LE(batch.size(), scan::SLACK_BATCH);
    for (const scan::SlackRange& range : batch) {
      EXPECT_TRUE(given.emplace(range.start, range.end).second) << range.start;
    }
  }
  ASSERT_EQ(given.size(), count);
  for (const auto& [start, end] : given) {
    ASSERT_EQ(start % 4096, 100u);
    ASSERT_EQ(end, start - 100 + 4096);
  }
  EXPECT_EQ(carver.slack.lost, 0u);
  EXPECT_FALSE(scan::next_slack_batch(carver, batch));  // all given: the store is empty
  EXPECT_TRUE(carver.slack.held.empty());
}

}  // namespace
}  // namespace vauldry
