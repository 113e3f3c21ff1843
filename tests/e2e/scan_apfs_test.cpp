// APFS containers: each volume of a container is a layer of its own, its
// files under `VOLUME/apfs/NAME/...`. The truth is The Sleuth Kit's: every
// regular file `fls -P apfs -B BLOCK` lists in the volume has a record, and
// a carrier written over a file's blocks gives the findings the detector
// gives for the bytes `icat -P apfs` reads, wherever the container lies.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"
#include "support/shared_fixtures.h"

namespace vauldry {
namespace {

using test::text_after;

// The shared test images (see their README): apfs.raw holds one container
// of one volume.
std::filesystem::path apfs_fixture() {
  return test::shared_fixture("apfs.raw.xz");
}

std::uint64_t number_after(const std::string& text, const std::string& label) {
  const std::string rest = text_after(text, label);
  return rest.empty() ? 0 : std::stoull(rest);
}

// What `pstat` says of the container's one volume and its blocks.
struct Container {
  std::string volume;              // its name
  std::uint64_t volume_block = 0;  // its superblock's, for -B
  std::uint64_t block_size = 0;
};

Container container_of(const std::string& pstat) {
  std::string name = text_after(pstat, "Name (Role): ");
  name.erase(name.rfind(" ("));
  return {.volume = name,
          .volume_block = number_after(pstat, "APSB Block Number: "),
          .block_size = number_after(pstat, "Block Size: ")};
}

// A regular file's size and its data's first block, as `istat` gives them.
struct FileBlocks {
  std::uint64_t size = 0;
  std::uint64_t first_block = 0;
};

FileBlocks blocks_of(const std::string& istat) {
  const std::vector<std::string> lines = test::split_lines(istat);
  FileBlocks file{.size = number_after(istat, "Size:\t")};
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].starts_with("Type: DATA")) {
      file.first_block = std::stoull(lines[i + 1]);
    }
  }
  return file;
}

class ScanApfs : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_IMAGES_ON_A_WINDOWS_BUILD();
    if (!std::filesystem::exists(apfs_fixture())) {
      GTEST_SKIP() << "no " << apfs_fixture().string() << ": the shared test images are not there";
    }
    const test::ToolRun stat = test::run_image_script(
        dir_.path, "$t xz -dc '" + apfs_fixture().string() + "' > apfs.raw; $t pstat apfs.raw");
    ASSERT_EQ(stat.status, 0) << stat.err;
    container_ = container_of(stat.out);
    ASSERT_FALSE(container_.volume.empty()) << stat.out;
    ASSERT_GT(container_.block_size, 0u) << stat.out;
  }

  // `fls` or `icat` on the volume of the container at sector `sector`.
  std::string on_volume(const char* tool, std::uint64_t sector, const std::string& image) const {
    return std::string("$t ") + tool + " -P apfs -B " + std::to_string(container_.volume_block) +
           " -o " + std::to_string(sector) + " " + image;
  }

  test::ScratchDir dir_;
  Container container_;
};

// The fixture with a carrier over its largest file's bytes, as it is and
// inside a GPT disk's partition: the volume's files at the volume's path,
// with the container's place in the disk as their file system's offset.
TEST_F(ScanApfs, EveryFileOfTheVolumeHasTheRecordFlsAndIcatGive) {
  const test::ToolRun listed =
      test::run_image_script(dir_.path, on_volume("fls -r -p", 0, "apfs.raw"));
  ASSERT_EQ(listed.status, 0) << listed.err;
  const std::vector<test::FlsEntry> entries = test::fls_regular_entries(listed.out);
  ASSERT_GE(entries.size(), 5u) << listed.out;

  // The largest file's bytes, overwritten in place with a carrier no
  // longer than the file: the file keeps its size, the rest its old bytes.
  const test::FlsEntry* largest = nullptr;
  FileBlocks largest_blocks;
  for (const test::FlsEntry& entry : entries) {
    const test::ToolRun stat =
        test::run_image_script(dir_.path, on_volume("istat", 0, "apfs.raw") + " " + entry.address);
    ASSERT_EQ(stat.status, 0) << stat.err;
    const FileBlocks blocks = blocks_of(stat.out);
    if (largest == nullptr || blocks.size > largest_blocks.size) {
      largest = &entry;
      largest_blocks = blocks;
    }
  }
  const std::string carrier = test::make_carrier({.width = 16, .height = 2}, "apfs");
  ASSERT_LE(carrier.size(), largest_blocks.size) << largest->path << " is too small a file";
  ASSERT_GT(largest_blocks.first_block, 0u);
  dir_.write("carrier.bmp", carrier);
  const test::ToolRun made =
      test::run_image_script(dir_.path, R"(
    $t dd if=carrier.bmp of=apfs.raw bs=)" + std::to_string(container_.block_size) +
                                            " seek=" + std::to_string(largest_blocks.first_block) +
                                            R"( conv=notrunc status=none
    $t truncate -s 8M disk.img
    printf 'label: gpt\nstart=2048, size=8192, type=7C3457EF-0000-11AA-AA11-00306543ECAC\n' |
      $t sfdisk -q disk.img
    $t dd if=apfs.raw of=disk.img bs=512 seek=2048 conv=notrunc status=none)");
  ASSERT_EQ(made.status, 0) << made.err;

  struct Case {
    const char* image;
    std::uint64_t sector;  // where the container starts
    const char* volume;    // the path of the volume that holds it
  };
  const Case cases[] = {{"apfs.raw", 0, "apfs.raw"}, {"disk.img", 2048, "disk.img/vol4"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const test::ToolRun again =
        test::run_image_script(dir_.path, on_volume("fls -r -p", c.sector, c.image));
    ASSERT_EQ(again.status, 0) << again.err;
    ASSERT_EQ(again.out, listed.out);
    const std::string bytes = std::string("carrier-") + c.image;
    const test::ToolRun icat = test::run_image_script(
        dir_.path, on_volume("icat", c.sector, c.image) + " " + largest->address + " > " + bytes);
    ASSERT_EQ(icat.status, 0) << icat.err;

    const test::ToolRun run =
        test::scan_jsonl_in(dir_.path, {"--all", "--summary", "--image", c.image});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string root = std::string(c.volume) + "/apfs/" + container_.volume + "/";
    EXPECT_NE(run.err.find("layer " + root.substr(0, root.size() - 1) +
                           ": APFS volume, volume 1 of 1 of the container at byte " +
                           std::to_string(c.sector * 512) + ": walked\n"),
              std::string::npos)
        << run.err;
    std::map<std::string, nlohmann::json> records;
    for (const nlohmann::json& record : test::json_records(run.out)) {
      if (record.contains("container")) {
        continue;  // a member of a file (the fixture's gzip logs)
      }
      const std::string path = record["path"];
      ASSERT_TRUE(path.starts_with(root)) << path;
      EXPECT_TRUE(records.emplace(path.substr(root.size()), record).second) << "twice: " << path;
    }
    std::set<std::string> unlisted;
    for (const auto& [path, record] : records) {
      unlisted.insert(path);
    }
    for (const test::FlsEntry& entry : entries) {
      SCOPED_TRACE(entry.path);
      unlisted.erase(entry.path);
      const auto found = records.find(entry.path);
      if (found == records.end()) {
        ADD_FAILURE() << "no record for " << entry.address << " " << entry.path << "\n" << run.out;
        continue;
      }
      const nlohmann::json& record = found->second;
      EXPECT_EQ(record["inode"], std::stoull(entry.address));
      EXPECT_EQ(record["volume_kind"], "APFS volume");
      EXPECT_EQ(record["volume"], container_.volume);
      EXPECT_EQ(record["volume_at"], c.sector * 512);
      EXPECT_EQ(record["fs_offset"], c.sector * 512);
    }
    EXPECT_TRUE(unlisted.empty()) << "records fls does not list: " << *unlisted.begin();

    const auto found = records.find(largest->path);
    ASSERT_NE(found, records.end());
    EXPECT_EQ(found->second["verdict"], "hidden");
    test::expect_detector_agrees(found->second, (dir_.path / bytes).string());
  }
}

// Python for editing a copy of the fixture's objects: `seal` makes an
// object's checksum again (its first 8 bytes, Fletcher-64 over the rest of
// its block), which the library checks.
constexpr const char* EDIT_OBJECTS = R"(
import struct, sys
block_size = int(sys.argv[1])
image = bytearray(open('apfs.raw', 'rb').read())
def seal(block):
    at = block * block_size
    low = high = 0
    for (word,) in struct.iter_unpack('<I', bytes(image[at + 8:at + block_size])):
        low = (low + word) % 0xFFFFFFFF
        high = (high + low) % 0xFFFFFFFF
    check_low = 0xFFFFFFFF - (low + high) % 0xFFFFFFFF
    check_high = 0xFFFFFFFF - (low + check_low) % 0xFFFFFFFF
    struct.pack_into('<Q', image, at, check_high << 32 | check_low)
)";

// Runs `edit` (Python, after EDIT_OBJECTS) on a copy of the fixture, which
// it writes where it says.
test::ToolRun edit_fixture(const std::string& folder, std::uint64_t block_size,
                           const std::string& edit) {
  return test::run_image_script(folder, "$t python3 - " + std::to_string(block_size) + " <<'EOF'" +
                                            EDIT_OBJECTS + edit + "\nEOF");
}

// A volume whose superblock says it is encrypted, scanned without
// --password: not walked, and said so, in an error record and in the
// summary's line for its layer.
TEST_F(ScanApfs, AnEncryptedVolumeWithoutAPasswordIsSaid) {
  // The volume superblock's flags (byte 264) lose "unencrypted" (bit 0).
  const std::string volume = std::to_string(container_.volume_block);
  const test::ToolRun made = edit_fixture(dir_.path, container_.block_size, R"(
at = )" + volume + R"( * block_size + 264
struct.pack_into('<Q', image, at, struct.unpack_from('<Q', image, at)[0] & ~1)
seal()" + volume + R"()
open('encrypted.raw', 'wb').write(image))");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun stat = test::run_image_script(dir_.path, "$t pstat encrypted.raw");
  ASSERT_NE(stat.out.find("Encrypted: Yes"), std::string::npos) << stat.out << stat.err;

  const test::ToolRun run =
      test::scan_jsonl_in(dir_.path, {"--summary", "--image", "encrypted.raw"});
  EXPECT_EQ(run.status, 2) << run.err;
  const std::string path = "encrypted.raw/apfs/" + container_.volume;
  const std::vector<nlohmann::json> records = test::json_records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;
  EXPECT_EQ(records[0]["path"], path);
  EXPECT_EQ(records[0]["error"], "APFS volume " + container_.volume +
                                     " is encrypted: give its password with --password");
  EXPECT_NE(run.err.find("layer " + path + ": APFS volume, "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(", encrypted: not opened: give its password with --password\n"),
            std::string::npos)
      << run.err;
}

// A container of two volumes of one name (the container's object map made
// to give its volume twice) with a carrier in its free space: each volume
// walked under a path of its own, the second's name marked with its index,
// and with --carve the free space, which the library gives every volume as
// its own, carved once, as the container's.
TEST_F(ScanApfs, TwoVolumesOfOneContainerAndItsFreeSpaceCarvedOnce) {
  const test::ToolRun free = test::run_image_script(
      dir_.path, on_volume("blkls -l", 0, "apfs.raw") + " | grep -m1 '|f$' | cut -d'|' -f1");
  ASSERT_EQ(free.status, 0) << free.err;
  ASSERT_FALSE(free.out.empty());
  const std::uint64_t free_block = std::stoull(free.out);
  const std::string carrier = test::make_carrier({.width = 32, .height = 8}, "free");
  ASSERT_LE(carrier.size(), container_.block_size);
  dir_.write("carrier.bmp", carrier);
  // The object map's root node (a leaf of fixed-size entries: 16-byte
  // keys, oid and xid, from the table of contents' end, 16-byte values,
  // flags, size and address, back from the tree's 40-byte footer) gets a
  // second entry, for oid + 1, with the first's address.
  const test::ToolRun made = edit_fixture(dir_.path, container_.block_size, R"(
omap = struct.unpack_from('<Q', image, 160)[0]
node = struct.unpack_from('<Q', image, omap * block_size + 48)[0]
at = node * block_size
flags, level, keys = struct.unpack_from('<HHI', image, at + 32)
toc_offset, toc_length = struct.unpack_from('<HH', image, at + 40)
assert (flags, level, keys, toc_offset) == (7, 0, 1, 0), (flags, level, keys, toc_offset)
keys_at, values_end = at + 56 + toc_length, at + block_size - 40
oid, xid = struct.unpack_from('<QQ', image, keys_at)
value = bytes(image[values_end - 16:values_end])
struct.pack_into('<I', image, at + 36, 2)
struct.pack_into('<HH', image, at + 60, 16, 32)
struct.pack_into('<QQ', image, keys_at + 16, oid + 1, xid)
image[values_end - 32:values_end - 16] = value
struct.pack_into('<Q', image, values_end + 24, 2)
seal(node)
at = )" + std::to_string(free_block) + R"( * block_size
picture = open('carrier.bmp', 'rb').read()
image[at:at + len(picture)] = picture
open('two.raw', 'wb').write(image))");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun stat = test::run_image_script(dir_.path, "$t pstat two.raw");
  ASSERT_EQ(stat.status, 0) << stat.err;
  const std::string named = "Name (Role): " + container_.volume + " ";
  const std::size_t first = stat.out.find(named);
  ASSERT_NE(first, std::string::npos) << stat.out;
  ASSERT_NE(stat.out.find(named, first + 1), std::string::npos) << stat.out;

  const test::ToolRun run =
      test::scan_jsonl_in(dir_.path, {"--carve", "--all", "--summary", "--image", "two.raw"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string volumes[] = {"two.raw/apfs/" + container_.volume,
                                 "two.raw/apfs/" + container_.volume + "%001"};
  std::map<std::string, int> files;
  std::vector<nlohmann::json> carved;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    const std::string path = record["path"];
    if (record["verdict"] == "hidden") {
      carved.push_back(record);
    }
    for (const std::string& volume : volumes) {
      files[volume] += path.starts_with(volume + "/") ? 1 : 0;
    }
  }
  for (const std::string& volume : volumes) {
    EXPECT_GT(files[volume], 0) << volume << "\n" << run.out;
    EXPECT_NE(run.err.find("layer " + volume + ": APFS volume, "), std::string::npos) << run.err;
  }
  EXPECT_EQ(files[volumes[0]], files[volumes[1]]);
  ASSERT_EQ(carved.size(), 1u) << run.out;
  EXPECT_EQ(carved[0]["path"],
            "two.raw/apfs@" + std::to_string(free_block * container_.block_size));
  test::expect_detector_agrees(carved[0], (dir_.path / "carrier.bmp").string());
}

// "NXSB" written over the first bytes an ext4 volume leaves unused, where
// a container's magic lies: no container opens there, and the file system
// is walked as ever.
TEST(ScanApfsHostile, AContainerMagicHidesNoFileSystem) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  dir.write("tree/carrier.bmp", test::make_carrier({.width = 32, .height = 4}, "magic"));
  const test::ToolRun made = test::run_image_script(dir.path, R"(
    $t mke2fs -q -t ext4 -d tree magic.img 8M
    printf 'NXSB' | $t dd of=magic.img bs=1 seek=32 conv=notrunc status=none
    $t fls -r -p magic.img)");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_NE(made.out.find("carrier.bmp"), std::string::npos) << made.out;
  const test::ToolRun run = test::scan_jsonl_in(dir.path, {"--image", "magic.img"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> records = test::json_records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;
  EXPECT_EQ(records[0]["path"], "magic.img/carrier.bmp");
  test::expect_detector_agrees(records[0], (dir.path / "tree" / "carrier.bmp").string());
}

}  // namespace
}  // namespace vauldry
