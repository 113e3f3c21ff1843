// Carving (--carve): pictures that no file system lists any more, found by
// their bytes in free space and where no file system is recognised, with
// the same findings, extraction and SHA-256 as the files they were; and
// never a second time for a picture a file already covers.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// What a finding is, wherever it was found.
nlohmann::json finding_of(const nlohmann::json& record) {
  nlohmann::json finding = nlohmann::json::array();
  for (const char* field :
       {"verdict", "length", "data_hex", "sha256", "extracted_bytes", "complete"}) {
    finding.push_back(record.value(field, nlohmann::json()));  // no extraction: null
  }
  return finding;
}

std::vector<nlohmann::json> findings(const std::vector<nlohmann::json>& all) {
  std::vector<nlohmann::json> found;
  for (const nlohmann::json& record : all) {
    if (record["verdict"] == "hidden") {
      found.push_back(finding_of(record));
    }
  }
  return found;
}

// A FAT32 card quick-formatted over its pictures: the walk finds the old
// folder's files as orphans, carving finds the rest, each carrier once and
// as it was (same bytes, extraction and hash), and no plain picture as a
// finding. Before the format, carving adds nothing to the files.
TEST(ScanCarve, AQuickFormattedCardGivesBackItsCarriers) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "card" / "DCIM");
  dir.write("card/DCIM/one.bmp", test::make_carrier({.width = 64, .height = 8}, "one"));
  dir.write("card/DCIM/plain.bmp", test::make_bmp({.width = 40, .height = 6}));
  dir.write("card/DCIM/two.bmp",
            test::make_carrier({.width = 400, .height = -4}, std::string(150, 't') + " two"));
  dir.write("card/flat.bmp", test::make_flat_bmp({.width = 16, .height = 16}, 0));
  dir.write("card/three.dat", test::make_carrier({.width = 32, .height = 32}, "three"));
  const test::ToolRun made = test::run_image_script(dir.path, R"(
    $t truncate -s 40M card.img; $t mkfs.fat -F 32 card.img >/dev/null
    $t mcopy -s -i card.img card/* ::/)");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun folder = test::scan_jsonl_in(dir.path, {"--extract", "x-folder", "card"});
  const std::vector<nlohmann::json> expected = findings(test::json_records(folder.out));
  ASSERT_EQ(expected.size(), 3u) << folder.out;

  // Live and deleted files are reported as files, each once, never again
  // as carved pictures.
  ASSERT_EQ(test::run_image_script(
                dir.path, "cp card.img deleted.img; $t mdel -i deleted.img ::/DCIM/one.bmp")
                .status,
            0);
  for (const char* image : {"card.img", "deleted.img"}) {
    const test::ToolRun files = test::scan_jsonl_in(dir.path, {"--carve", "--image", image});
    EXPECT_EQ(files.status, 1) << files.err;
    const std::vector<nlohmann::json> all = test::json_records(files.out);
    EXPECT_EQ(all.size(), 5u) << files.out;
    for (const nlohmann::json& record : all) {
      EXPECT_EQ(record["carved"], false) << record.dump();
    }
    EXPECT_EQ(findings(all).size(), 3u);
  }

  ASSERT_EQ(test::run_image_script(dir.path, "$t mkfs.fat -F 32 card.img >/dev/null").status, 0);
  // The old folder's entries survive the format as orphans: found by name.
  const test::ToolRun walked = test::scan_jsonl_in(dir.path, {"--image", "card.img"});
  EXPECT_EQ(walked.status, 1) << walked.out;
  const std::vector<nlohmann::json> orphans = test::json_records(walked.out);
  EXPECT_EQ(orphans.size(), 3u) << walked.out;  // DCIM's three pictures
  for (const nlohmann::json& record : orphans) {
    EXPECT_TRUE(record["path"].get<std::string>().starts_with("card.img/$OrphanFiles/"))
        << record["path"];
    EXPECT_EQ(record["deleted"], true);
  }
  // Carving adds what no entry names any more, never a picture twice.
  const test::ToolRun carved =
      test::scan_jsonl_in(dir.path, {"--carve", "--extract", "x-carved", "--image", "card.img"});
  EXPECT_EQ(carved.status, 1) << carved.err;
  const std::vector<nlohmann::json> found = test::json_records(carved.out);
  std::vector<std::uint64_t> offsets;
  for (const nlohmann::json& record : found) {
    if (!record.contains("carved") || record["carved"] != true) {
      EXPECT_TRUE(record["path"].get<std::string>().starts_with("card.img/$OrphanFiles/"));
      continue;
    }
    EXPECT_EQ(record["image"], "card.img");
    EXPECT_EQ(record["path"], "card.img@" + std::to_string(record["offset"].get<std::uint64_t>()));
    offsets.push_back(record["offset"]);
  }
  EXPECT_EQ(offsets.size(), 2u) << carved.out;  // flat.bmp and three.dat: their names are gone
  EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end()));
  std::vector<nlohmann::json> got = findings(found);
  std::vector<nlohmann::json> want = expected;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(found.size(), 5u) << carved.out;  // the plain and the flat picture, not findings
}

// An ext4 file deleted as the kernel deletes it (its block pointers gone,
// its size 0): no name leads to its bytes, carving does.
TEST(ScanCarve, AnExt4FileWithoutBlockPointersIsFoundOnlyByCarving) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  const std::string carrier = test::make_carrier({.width = 64, .height = 16}, "wiped");
  dir.write("tree/gone.bmp", carrier);
  dir.write("tree/kept.txt", "text");
  const test::ToolRun made = test::run_image_script(dir.path, R"(
    $t mke2fs -q -t ext4 -d tree disk.img 8M
    $t debugfs -w -R "punch /gone.bmp" disk.img 2>/dev/null
    $t debugfs -w -R "sif /gone.bmp size 0" disk.img 2>/dev/null
    $t debugfs -w -R "rm /gone.bmp" disk.img 2>/dev/null)");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun walked = test::scan_jsonl_in(dir.path, {"--image", "disk.img"});
  EXPECT_EQ(walked.status, 0) << walked.out;
  const test::ToolRun carved = test::scan_jsonl_in(dir.path, {"--carve", "--image", "disk.img"});
  EXPECT_EQ(carved.status, 1) << carved.err;
  const std::vector<nlohmann::json> found = test::json_records(carved.out);
  ASSERT_EQ(found.size(), 1u) << carved.out;
  EXPECT_EQ(found[0]["preview"], "wiped");
  EXPECT_EQ(found[0]["size"], carrier.size());
  EXPECT_EQ(found[0]["fs_offset"], 0);  // the free space of the file system at the start
}

// The image offsets of the runs `istat` lists for a FAT file: its sectors,
// a run wherever one does not follow the last.
std::vector<std::uint64_t> run_starts(const std::string& istat) {
  std::vector<std::uint64_t> starts;
  const std::size_t listed = istat.find("Sectors:\n");
  std::istringstream sectors(istat.substr(listed == std::string::npos ? istat.size() : listed + 9));
  std::uint64_t last = 0;
  for (std::uint64_t sector = 0; sectors >> sector; last = sector) {
    if (starts.empty() || sector != last + 1) {
      starts.push_back(sector * 512);
    }
  }
  return starts;
}

// A deleted file in two runs (a live file's sectors between them, which
// the library's recovery skips as the FAT chain did): its record is the
// only one, never a carved picture at one of its runs, whether the
// picture starts its first run or, a sector of other bytes before it, its
// second. A picture no name covers is still carved.
TEST(ScanCarve, AFragmentedDeletedFileGetsOneRecord) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const std::string carrier = test::make_carrier({.width = 64, .height = 16}, "in two runs");
  const std::string unnamed = test::make_carrier({.width = 32, .height = 8}, "no name");
  constexpr std::uint64_t UNNAMED_AT = 512 * 12000;
  struct Case {
    const char* name;
    std::string bytes;  // the deleted file's
    const char* verdict;
  };
  const Case cases[] = {
      {"pic.bmp", carrier, "hidden"},
      // The picture starts run two: not the file's record's (it reads the
      // file from its start), so carved there, once.
      {"pic.dat", std::string(512, 'J') + carrier, "not-bmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ScratchDir dir;
    dir.write(c.name, c.bytes);
    dir.write("unnamed.bin", unnamed);
    dir.write("a.bin", std::string(512, 'a'));
    dir.write("hole.bin", std::string(512, 'h'));
    dir.write("c.bin", std::string(4 * 512, 'c'));
    // The file fills the hole hole.bin left, then goes on past c.bin.
    const test::ToolRun made = test::run_image_script(
        dir.path, "f=" + std::string(c.name) + "; at=" + std::to_string(UNNAMED_AT / 512) + R"(
      $t truncate -s 8M n.img; $t mkfs.fat -F 16 -s 1 n.img >/dev/null
      $t mcopy -i n.img a.bin hole.bin c.bin ::/; $t mdel -i n.img ::/hole.bin
      $t mcopy -i n.img $f ::/
      inode=$($t fls -p n.img | sed -n "s/^r.r \([0-9]*\):\t$f\$/\1/p")
      $t mdel -i n.img ::/$f
      $t dd if=unnamed.bin of=n.img bs=512 seek=$at conv=notrunc status=none
      $t istat n.img "$inode"; $t icat n.img "$inode" > recovered)");
    ASSERT_EQ(made.status, 0) << made.err;
    const std::vector<std::uint64_t> runs = run_starts(made.out);
    ASSERT_EQ(runs.size(), 2u) << made.out;
    EXPECT_EQ(test::read_file(dir.path_of("recovered")), c.bytes);  // the library reads it whole
    // The picture's header starts a run: a candidate of the carver.
    const std::string image = test::read_file(dir.path_of("n.img"));
    EXPECT_EQ(image.substr(runs[c.bytes == carrier ? 0 : 1], 2), "BM");
    const test::ToolRun run =
        test::scan_jsonl_in(dir.path, {"--carve", "--all", "--image", "n.img"});
    EXPECT_EQ(run.status, 1) << run.err;
    dir.write("carrier.bmp", carrier);
    std::set<std::uint64_t> carved;
    std::vector<nlohmann::json> named;
    for (const nlohmann::json& record : test::json_records(run.out)) {
      if (record.contains("carved") && record["carved"] == true) {
        carved.insert(record["offset"].get<std::uint64_t>());
        const bool unnamed_one = record["offset"] == UNNAMED_AT;
        test::expect_detector_agrees(
            record, (dir.path / (unnamed_one ? "unnamed.bin" : "carrier.bmp")).string());
      } else {
        EXPECT_EQ(record["carved"], false) << record;  // as CSV says it: never null
        if (record.contains("deleted") && record["deleted"] == true) {
          named.push_back(record);
        }
      }
    }
    std::set<std::uint64_t> wanted{UNNAMED_AT};
    if (c.bytes != carrier) {
      wanted.insert(runs[1]);
    }
    EXPECT_EQ(carved, wanted) << run.out;
    ASSERT_EQ(named.size(), 1u) << run.out;
    EXPECT_EQ(named[0]["verdict"], c.verdict);
    EXPECT_EQ(named[0]["size"], c.bytes.size());
    if (c.bytes == carrier) {
      test::expect_detector_agrees(named[0], (dir.path / c.name).string());
    }
  }
}

// A live file whose blocks the file system's bitmap says are free: carved
// as free space, yet its record is the only one.
TEST(ScanCarve, ALiveFileInFreeBlocksIsNotCarvedAgain) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  const std::string written =
      dir.write("tree/pic.bmp", test::make_carrier({.width = 64, .height = 16}, "freed"));
  const test::ToolRun made = test::run_image_script(dir.path, R"(
    $t mke2fs -q -t ext4 -b 1024 -d tree disk.img 8M
    first=$($t debugfs -R "blocks /pic.bmp" disk.img 2>/dev/null | cut -d' ' -f1)
    $t debugfs -w -R "freeb $first 4" disk.img 2>/dev/null
    $t debugfs -R "testb $first 4" disk.img 2>/dev/null)");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_NE(made.out.find(" not in use"), std::string::npos) << made.out;  // all four freed
  ASSERT_EQ(made.out.find("marked in use"), std::string::npos) << made.out;
  const test::ToolRun run = test::scan_jsonl_in(dir.path, {"--carve", "--image", "disk.img"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> found = test::json_records(run.out);
  ASSERT_EQ(found.size(), 1u) << run.out;
  EXPECT_EQ(found[0]["path"], "disk.img/pic.bmp");
  test::expect_detector_agrees(found[0], written);
}

// Noise with pictures planted in it: at sector boundaries, at an odd
// offset (found with --carve-align 1 only), a "BM" that fails the checks,
// a header whose picture runs past the image's end. The same through an
// E01 of the image.
TEST(ScanCarve, PicturesInNoiseAreFoundWhereTheyStart) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::string image(4u << 20, '\0');
  std::mt19937_64 random(7);
  for (char& byte : image) {
    byte = static_cast<char>(random());
  }
  const auto plant = [&image](std::size_t at, const std::string& bytes) {
    image.replace(at, std::min(bytes.size(), image.size() - at),
                  bytes.substr(0, image.size() - at));
  };
  const std::string past_end = test::make_carrier({.width = 64, .height = 64}, "never whole");
  std::string not_plausible = test::make_carrier({.width = 64, .height = 8}, "bad header");
  test::put_le32(not_plausible, 14, 41);  // no such info header
  plant(512 * 100, test::make_carrier({.width = 64, .height = 8}, "at a sector"));
  plant(512 * 1000, test::make_bmp({.width = 20, .height = 20}));
  plant(512 * 3000 + 7, test::make_carrier({.width = 64, .height = 8}, "at an odd byte"));
  plant(512 * 5000, not_plausible);
  plant(image.size() - 4096, past_end);
  dir.write("noise.raw", image);
  ASSERT_EQ(
      test::run_image_script(dir.path, "$t ewfacquire -u -q -c none -t noise noise.raw >/dev/null")
          .status,
      0);

  struct Expected {
    std::uint64_t offset;
    const char* verdict;
    bool only_byte_aligned;
  };
  const Expected table[] = {
      {512 * 100, "hidden", false},
      {512 * 1000, "none", false},
      {512 * 3000 + 7, "hidden", true},
      {image.size() - 4096, "truncated", false},
  };
  for (const char* source : {"noise.raw", "noise.E01"}) {
    for (const char* align : {"512", "1"}) {
      SCOPED_TRACE(std::string(source) + " --carve-align " + align);
      const test::ToolRun run =
          test::scan_jsonl_in(dir.path, {"--carve", "--carve-align", align, "--image", source});
      EXPECT_EQ(run.status, 1) << run.err;
      std::vector<nlohmann::json> records = test::json_records(run.out);
      // No file system: said, though carving ran, so the scan is never clean.
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records[0]["path"], source);
      EXPECT_EQ(records[0]["verdict"], "error");
      EXPECT_TRUE(records[0]["error"].get<std::string>().starts_with(
          "no volume system or file system found; carved: "))
          << records[0];
      records.erase(records.begin());
      std::vector<std::pair<std::uint64_t, std::string>> got;
      for (const nlohmann::json& record : records) {
        got.emplace_back(record["offset"], record["verdict"]);
        EXPECT_EQ(record["path"], std::string(source) + "@" + std::to_string(got.back().first));
      }
      std::vector<std::pair<std::uint64_t, std::string>> want;
      for (const Expected& e : table) {
        if (!e.only_byte_aligned || std::string(align) == "1") {
          want.emplace_back(e.offset, e.verdict);
        }
      }
      EXPECT_EQ(got, want) << run.out;
    }
  }
  const test::ToolRun csv =
      test::run_scanner_in(dir.path, {"--format", "csv", "--carve", "--image", "noise.raw"});
  const std::vector<std::string> lines = test::split_lines(csv.out);
  ASSERT_EQ(lines.size(), 5u) << csv.out;
  EXPECT_TRUE(lines[0].ends_with(
      ",lowbit_pairs,known,payload_repeats,lowbit_chance,tail_noise,tail_pairs,container,member,"
      "member_place,stored_size,method,encrypted,message,"
      "subject,message_id,"
      "image,fs_offset,inode,deleted,stream,offset,carved,volume_kind,volume,volume_at,"
      "volume_created,partition,partition_type,partition_start\r"));
  EXPECT_TRUE(lines[2].ends_with(",noise.raw,,,false,,51200,true,,,,,,,\r")) << lines[2];
}

// --carve reads images; without one it is a usage error.
TEST(ScanCarve, CarvingNeedsAnImage) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  const test::ToolRun run = test::run_scanner_process({"--carve", dir.path.string()});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--carve reads disk images"), std::string::npos) << run.err;
  // Options that mean something only with another.
  const std::pair<std::vector<std::string>, std::string> alone[] = {
      {{"--carve-align", "1", "--image", "x"}, "--carve-align needs --carve"},
      {{"--image-type", "raw", "x"}, "--image-type needs --image"},
      {{"--fat-timezone", "UTC", "x"}, "--fat-timezone needs --image"},
      {{"--verify", "x"}, "--verify needs --image"},
  };
  for (const auto& [args, said] : alone) {
    const test::ToolRun run_alone = test::run_scanner_process(args);
    EXPECT_EQ(run_alone.status, 2) << said;
    EXPECT_NE(run_alone.err.find("vauldry-scan: " + said + "\n"), std::string::npos)
        << run_alone.err;
  }
}

}  // namespace
}  // namespace vauldry
