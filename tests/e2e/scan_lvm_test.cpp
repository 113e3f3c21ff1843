// LVM2 physical volumes: each logical volume of the group is a layer of its
// own, its files under `VOLUME/lvm/VG/LV/...`, walked in the order the
// group lists them. The truth is vslvminfo's list of the group's logical
// volumes, and The Sleuth Kit's `fls`/`icat` at each logical volume's place
// in the image: the tests lay every volume's extents out in one run, so
// `-o` reaches its file system. No LVM tool writes a physical volume to a
// file, so tests/support/make_lvm_pv.py writes the label and metadata.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/member_parity.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

using test::records_by_path;

constexpr std::uint64_t MIB = 1 << 20;

// Every volume below is 10 MiB: its metadata area in the first MiB, then
// nine extents of 1 MiB.
constexpr const char* MAKE_PV = "python3 \"$MAKE_LVM_PV\" pv.img --vg ";

std::string make_pv_path() {
  return std::string(VAULDRY_SOURCE_DIR) + "/tests/support/make_lvm_pv.py";
}

// The names of the logical volumes `vslvminfo` lists, in its order.
std::vector<std::string> vslvminfo_volumes(const std::string& listing) {
  std::vector<std::string> names;
  bool logical = false;
  for (const std::string& line : test::split_lines(listing)) {
    if (line.starts_with("Logical Volume (LV)")) {
      logical = true;
    } else if (logical && line.find("Name:") != std::string::npos) {
      names.push_back(line.substr(line.find_last_of('\t') + 1));
      logical = false;
    }
  }
  return names;
}

// One logical volume of the test's group: its file system, made from the
// folder of its name, lies in its extents from `first_extent` on.
struct LogicalVolume {
  const char* name;
  std::uint64_t first_extent;
  const char* make_file_system;  // writes NAME.fs
  const char* carrier;           // inside it
};

const LogicalVolume VOLUMES[] = {
    // Listed first, lying after the other: the walk keeps the group's order.
    {"root", 4, "$t mke2fs -q -t ext4 -d root root.fs 4M", "home/photos/holiday.bmp"},
    {"data", 0,
     "$t truncate -s 4M data.fs; $t mkfs.fat data.fs >/dev/null; $t mcopy -s -i data.fs data/* ::/",
     "DCIM/IMG_0001.BMP"},
};

class ScanLvm : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_IMAGES_ON_A_WINDOWS_BUILD();
    for (const LogicalVolume& volume : VOLUMES) {
      const std::filesystem::path carrier = dir_.path / volume.name / volume.carrier;
      std::filesystem::create_directories(carrier.parent_path());
      dir_.write(std::string(volume.name) + "/" + volume.carrier,
                 test::make_carrier({.width = 40, .height = 5}, volume.name));
      dir_.write(std::string(volume.name) + "/plain.bmp",
                 test::make_bmp({.width = 9, .height = 3}));
      const test::ToolRun made = script(volume.make_file_system);
      ASSERT_EQ(made.status, 0) << made.err;
    }
  }

  // Runs an image script in the scratch folder, $MAKE_LVM_PV naming the
  // writer of physical volumes.
  test::ToolRun script(const std::string& lines) const {
    return test::run_image_script(dir_.path, "MAKE_LVM_PV='" + make_pv_path() + "'\n" + lines);
  }

  // Copies NAME.fs into pv.img's extents from `first_extent` on.
  static std::string place(const char* name, std::uint64_t first_extent) {
    return std::string("$t dd if=") + name +
           ".fs of=pv.img bs=1M seek=" + std::to_string(1 + first_extent) +
           " conv=notrunc status=none\n";
  }

  test::ScratchDir dir_;
};

// A disk whose partition holds a physical volume of two logical volumes,
// each with a file system: every regular file fls lists in a logical volume
// has a record under the volume's path, with the logical volume as its
// layer, and each carrier's findings are those of the bytes icat gives.
TEST_F(ScanLvm, EveryLogicalVolumeIsWalkedAsFlsAndIcatReadIt) {
  std::string lines = "$t truncate -s 10M pv.img\n" + std::string(MAKE_PV) + "vg0";
  for (const LogicalVolume& volume : VOLUMES) {
    lines +=
        std::string(" --lv ") + volume.name + ":pv0:" + std::to_string(volume.first_extent) + ":4";
  }
  lines += " >/dev/null\n";
  for (const LogicalVolume& volume : VOLUMES) {
    lines += place(volume.name, volume.first_extent);
  }
  lines += R"($t truncate -s 12M disk.raw
    echo 'start=2048, size=20480, type=8e' | $t sfdisk -q disk.raw
    $t dd if=pv.img of=disk.raw bs=1M seek=1 conv=notrunc status=none
    $t vslvminfo -o 1048576 disk.raw)";
  const test::ToolRun made = script(lines);
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_EQ(vslvminfo_volumes(made.out), (std::vector<std::string>{"root", "data"})) << made.out;

  const test::ToolRun run = test::scan_jsonl_in(
      dir_.path, {"--all", "--summary", "--dfxml", "lv.xml", "--image", "disk.raw"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::map<std::string, nlohmann::json> records = records_by_path(run.out);
  // In the DFXML a carrier's runs are offsets in its logical volume (whose
  // file system is NAME.fs from its start), never the image's.
  dir_.write("runs.py", R"PY(import sys, xml.etree.ElementTree as ET
D = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
V = '{urn:vauldry:scan:record:1}'
name, carrier = sys.argv[1], sys.argv[2]
want = open(name + '/' + carrier, 'rb').read()
fs = open(name + '.fs', 'rb').read()
for o in ET.parse('lv.xml').getroot().iter(D + 'fileobject'):
    if o.findtext(V + 'path') == 'disk.raw/vol2/lvm/vg0/' + name + '/' + carrier:
        got = b''
        for r in o.iter(D + 'byte_run'):
            assert r.get('img_offset') is None, r.attrib
            at = int(r.get(V + 'volume_offset'))
            got += fs[at:at + int(r.get('len'))]
        print('same' if got == want else 'differ')
)PY");
  for (const LogicalVolume& volume : VOLUMES) {
    const test::ToolRun runs = test::run_shell("cd \"$2\" && python3 runs.py \"$3\" \"$4\"",
                                               {dir_.path.string(), volume.name, volume.carrier});
    EXPECT_EQ(runs.out, "same\n") << volume.name << runs.err;
  }
  EXPECT_NE(run.err.find("layer disk.raw/vol2/lvm: LVM physical volume, UUID "), std::string::npos)
      << run.err;
  std::size_t said_before = 0;
  for (const LogicalVolume& volume : VOLUMES) {
    SCOPED_TRACE(volume.name);
    const std::string layer = std::string("disk.raw/vol2/lvm/vg0/") + volume.name;
    const std::size_t said = run.err.find("layer " + layer + ": LVM logical volume, " +
                                          std::to_string(4 * MIB) + " bytes: walked\n");
    ASSERT_NE(said, std::string::npos) << run.err;
    EXPECT_GT(said, said_before) << "not in the group's order:\n" << run.err;
    said_before = said;

    const std::string sector = std::to_string((2 + volume.first_extent) * MIB / 512);
    const test::ToolRun listed = script("$t fls -r -p -o " + sector + " disk.raw");
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<test::FlsEntry> entries = test::fls_regular_entries(listed.out);
    std::set<std::string> unlisted;
    for (const auto& [path, record] : records) {
      if (path.starts_with(layer + "/")) {
        unlisted.insert(path);
      }
    }
    const test::FlsEntry* carrier = nullptr;
    for (const test::FlsEntry& entry : entries) {
      const std::string path = layer + "/" + entry.path;
      unlisted.erase(path);
      const auto found = records.find(path);
      if (found == records.end()) {
        ADD_FAILURE() << "no record for " << path << "\n" << run.out;
        continue;
      }
      EXPECT_EQ(found->second["inode"], std::stoull(entry.address)) << path;
      EXPECT_EQ(found->second["volume_kind"], "LVM logical volume") << path;
      EXPECT_EQ(found->second["volume"], std::string("vg0/") + volume.name) << path;
      EXPECT_EQ(found->second["volume_at"], MIB) << path;
      EXPECT_EQ(found->second["fs_offset"], 0) << path;
      carrier = entry.path == volume.carrier ? &entry : carrier;
    }
    EXPECT_TRUE(unlisted.empty()) << "records fls does not list: " << *unlisted.begin();
    ASSERT_NE(carrier, nullptr) << listed.out;

    const std::string bytes = std::string(volume.name) + "-carrier.bmp";
    const test::ToolRun icat =
        script("$t icat -o " + sector + " disk.raw " + carrier->address + " > " + bytes);
    ASSERT_EQ(icat.status, 0) << icat.err;
    const nlohmann::json& record = records.at(layer + "/" + volume.carrier);
    EXPECT_EQ(record["verdict"], "hidden");
    test::expect_detector_agrees(record, dir_.path_of(bytes));
  }
}

// Groups that cannot be read whole, and metadata that does not hold: each
// ends, within the time limit, in error records that name what is wrong;
// a logical volume is walked only from its own bytes.
TEST_F(ScanLvm, WhatCannotBeReadIsSaidAndNothingElseIsRead) {
  const std::string absent = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB1";
  const std::string present = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA0";
  struct Case {
    const char* name;
    std::string group;                          // make_lvm_pv.py's words for it
    std::map<std::string, std::string> errors;  // under pv.img/: words the record holds
    // vg1/root's carrier found, or none when what libvslvm reads decides:
    // the walk, or an error record that says why not.
    std::optional<bool> root_walked;
  };
  const Case cases[] = {
      // A group of two physical volumes, one of them in the image: the one
      // missing named; a volume on both never read.
      {"missing physical volume",
       "--pv pv0:" + present + ":auto --pv pv1:" + absent +
           ":8 --lv root:pv0:4:4 --lv spread:pv0:0:2,pv1:0:2",
       {{"lvm/vg1",
         "LVM volume group vg1: physical volume pv1 (UUID BBBBBB-BBBB-BBBB-BBBB-BBBB-"
         "BBBB-BBBBB1) is not in this image"}},
       std::nullopt},
      {"metadata cut short",
       "--lv root:pv0:4:4 --lv data:pv0:0:4 --cut-text 600",
       {{"lvm", "its metadata text is cut short"}},
       false},
      {"extents past the volume's end",
       "--lv root:pv0:4:4 --lv data:pv0:0:400",
       {{"lvm/vg1/data",
         "LVM logical volume vg1/data is not read: its extents run past the end "
         "of physical volume pv0"}},
       true},
      {"extents over the label",
       "--label-data-kib 0 --lv data:pv0:0:2 --lv root:pv0:5:4",
       {{"lvm/vg1/data", "its extents hold the label of physical volume pv0"}},
       true},
      // A group's volumes never share extents: a hostile one that maps one
      // file system again (many times, or nested) reads it once.
      // A volume smaller than the file system in it: said for the volume,
      // which is whole, not as an image cut short.
      {"a volume smaller than its file system",
       "--lv root:pv0:4:2",
       {{"lvm/vg1/root", "the volume ends at byte 2097152, inside this file system"}},
       std::nullopt},
      {"extents another volume holds",
       "--lv root:pv0:4:4 --lv again:pv0:5:2",
       {{"lvm/vg1/again",
         "LVM logical volume vg1/again is not read: its extents on pv0 overlap those of "
         "vg1/root"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ToolRun made =
        script("rm -f pv.img; $t truncate -s 10M pv.img\n" + std::string(MAKE_PV) + "vg1 " +
               c.group + " >/dev/null\n" + place("root", 4));
    ASSERT_EQ(made.status, 0) << made.err;
    const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--all", "--image", "pv.img"});
    const std::map<std::string, nlohmann::json> records = records_by_path(run.out);
    for (const auto& [path, words] : c.errors) {
      const auto found = records.find("pv.img/" + path);
      ASSERT_NE(found, records.end()) << path << "\n" << run.out;
      EXPECT_EQ(found->second["verdict"], "error");
      EXPECT_NE(found->second["error"].get<std::string>().find(words), std::string::npos)
          << found->second.dump();
    }
    const std::string root = "pv.img/lvm/vg1/root";
    const std::string carrier = root + "/" + VOLUMES[0].carrier;
    const bool walked = records.contains(carrier);
    EXPECT_EQ(run.status, walked ? 1 : 2) << run.err;  // a finding, else only the errors
    if (c.root_walked) {
      EXPECT_EQ(walked, *c.root_walked) << run.out;
    } else if (!walked) {
      ASSERT_TRUE(records.contains(root)) << "neither walked nor said:\n" << run.out;
      EXPECT_EQ(records.at(root)["verdict"], "error");
    }
    if (walked) {
      test::expect_detector_agrees(records.at(carrier),
                                   dir_.path_of("root/" + std::string(VOLUMES[0].carrier)));
    }
    for (const auto& [path, record] : records) {
      const bool in_root = walked && path.starts_with(root + "/");
      if (!in_root && record["verdict"] != "error") {
        ADD_FAILURE() << "read from bytes that are not a logical volume's own: " << record.dump();
      }
    }
  }
}

// A group whose two physical volumes are two partitions of the disk: the
// group is walked once, from the first, and the second is not missing.
TEST_F(ScanLvm, APhysicalVolumeInAnotherPartitionIsNotMissing) {
  const std::string group =
      "vg2 --pv pv0:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA0:auto --pv "
      "pv1:BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB1:9 "
      "--lv root:pv0:4:4 --lv other:pv1:0:4";
  const test::ToolRun made =
      script("$t truncate -s 10M pv.img\n" + std::string(MAKE_PV) + group +
             " --this pv1 >/dev/null\n$t mv pv.img pv1.img\n" + "$t truncate -s 10M pv.img\n" +
             MAKE_PV + group + " >/dev/null\n" + place("root", 4) + R"($t truncate -s 22M disk.raw
    printf 'start=2048, size=20480, type=8e\nstart=22528, size=20480, type=8e\n' |
      $t sfdisk -q disk.raw
    $t dd if=pv.img of=disk.raw bs=1M seek=1 conv=notrunc status=none
    $t dd if=pv1.img of=disk.raw bs=1M seek=11 conv=notrunc status=none)");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run =
      test::scan_jsonl_in(dir_.path, {"--all", "--summary", "--image", "disk.raw"});
  EXPECT_NE(run.err.find("layer disk.raw/vol3/lvm: LVM physical volume, UUID "
                         "BBBBBB-BBBB-BBBB-BBBB-BBBB-BBBB-BBBBB1, pv1 of volume group vg2, whose "
                         "logical volumes are walked from disk.raw/vol2: walked\n"),
            std::string::npos)
      << run.err;
  const std::string root = "disk.raw/vol2/lvm/vg2/root";
  const std::map<std::string, nlohmann::json> records = records_by_path(run.out);
  const bool walked = records.contains(root + "/" + VOLUMES[0].carrier);
  if (!walked) {  // libvslvm may not read a group of two
    ASSERT_TRUE(records.contains(root)) << "neither walked nor said:\n" << run.out;
    EXPECT_EQ(records.at(root)["verdict"], "error");
  }
  for (const auto& [path, record] : records) {
    EXPECT_TRUE(path.starts_with("disk.raw/vol2/lvm/vg2/"))
        << "walked twice, or elsewhere: " << path;
    EXPECT_EQ(record.value("error", nlohmann::json()).dump().find("not in this image"),
              std::string::npos)
        << record.dump();
    if (!(walked && path.starts_with(root + "/"))) {
      EXPECT_EQ(record["verdict"], "error") << record.dump();
    }
  }
}

// Layers inside layers end at 8 deep: a physical volume whose one logical
// volume holds a physical volume, and so on, ten times.
TEST_F(ScanLvm, LayersNestAtMostEightDeep) {
  const test::ToolRun made = script(R"(
    head -c 65536 /dev/zero > inner.bin
    for level in 0 1 2 3 4 5 6 7 8 9; do
      { head -c 65536 /dev/zero; cat inner.bin; } > level.bin
      extents=$(( ($(stat -c %s level.bin) - 65536) / 65536 ))
      $t python3 "$MAKE_LVM_PV" level.bin --vg "vg$level" --extent-kib 64 --pe-start-kib 64 \
        --lv "lv:pv0:0:$extents" >/dev/null
      mv level.bin inner.bin
    done
    mv inner.bin nested.img
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--summary", "--image", "nested.img"});
  EXPECT_EQ(run.status, 2) << run.err;
  const std::vector<nlohmann::json> records = test::json_records(run.out);
  ASSERT_EQ(records.size(), 1u) << run.out;
  EXPECT_EQ(records[0]["error"], "layers nested more than 8 deep: this one is not read");
  // The path names the eight logical volumes walked, outermost first.
  std::string path = "nested.img";
  for (int level = 9; level >= 2; --level) {
    path += "/lvm/vg" + std::to_string(level) + "/lv";
  }
  EXPECT_EQ(records[0]["path"], path + "/lvm/vg1/lv");
}

}  // namespace
}  // namespace vauldry
