// Disk images: one tree of pictures turned into images of each file system
// and container without mounting, then scanned with --image; each image's
// records must be the folder's records, field by field. Deleted files,
// NTFS alternate data streams, and images that cannot be read.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

const char* const ORIGIN_FIELDS[] = {"image",  "fs_offset", "inode",          "deleted",
                                     "stream", "partition", "partition_type", "partition_start"};

// The tree: carriers, plain pictures, a text file, a carrier under a name
// that is not a picture's, and a folder.
void make_tree(const test::ScratchDir& dir) {
  std::filesystem::create_directories(dir.path / "tree" / "holiday");
  dir.write("tree/alpha.bmp", test::make_carrier({.width = 64, .height = 8}, "first message"));
  dir.write("tree/plain.bmp", test::make_bmp({.width = 40, .height = 6}));
  dir.write("tree/notes.txt", "nothing to see here\n");
  // A top row longer than the window: extraction reads the rest of it.
  dir.write("tree/renamed.dat",
            test::make_carrier({.width = 400, .height = 4}, std::string(150, 'r') + " renamed"));
  dir.write("tree/holiday/beach.bmp", test::make_carrier({.width = 32, .height = -5}, "deep"));
  dir.write("tree/holiday/sea.bmp", test::make_flat_bmp({.width = 16, .height = 16}, 0));
}

// Builds the images of the tree in the scratch folder: a file system on its
// own, a disk with partition tables, and that disk in other containers.
test::ToolRun make_images(const test::ScratchDir& dir) {
  return test::run_image_script(dir.path, R"(
    $t truncate -s 40M fat32.img; $t mkfs.fat -F 32 fat32.img >/dev/null
    $t mcopy -s -i fat32.img tree/* ::/
    $t mke2fs -q -t ext4 -d tree ext4.img 8M
    $t genisoimage -quiet -R -J -o iso.img tree
    $t truncate -s 20M fat16.part; $t mkfs.fat -F 16 fat16.part >/dev/null
    $t mcopy -s -i fat16.part tree/* ::/
    $t truncate -s 40M mbr.img
    printf 'label: dos\nstart=2048, size=40960, type=6\nstart=43008, size=16384, type=83\n' |
      $t sfdisk -q mbr.img
    $t dd if=fat16.part of=mbr.img bs=512 seek=2048 conv=notrunc status=none
    $t dd if=ext4.img of=mbr.img bs=512 seek=43008 conv=notrunc status=none
    $t truncate -s 30M gpt.img
    printf 'label: gpt\nstart=2048, size=40960\n' | $t sfdisk -q gpt.img
    $t dd if=fat16.part of=gpt.img bs=512 seek=2048 conv=notrunc status=none
    $t ewfacquire -u -q -t mbr mbr.img >/dev/null
    $t split -b 16M -d -a 3 mbr.img mbr.split.
    $t split -b 2M -d -a 3 mbr.img mbr.many.
    $t qemu-img convert -O vmdk mbr.img mbr.vmdk
    $t qemu-img convert -O vpc mbr.img mbr.vhd
  )");
}

// The record without where it lies, for comparing an image's with a folder's.
nlohmann::json without_origin(nlohmann::json record) {
  for (const char* field : ORIGIN_FIELDS) {
    record.erase(field);
  }
  // Where it lies and when: a file's times are its own file system's.
  for (const char* field :
       {"path", "mtime", "atime", "ctime", "crtime", "time_zone", "time_zone_from"}) {
    record.erase(field);
  }
  record.erase("extracted");  // named after the position in the scan
  return record;
}

class ScanImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::detector_is_windows_build()) {
      return;
    }
    dir_ = new test::ScratchDir;
    make_tree(*dir_);
    const test::ToolRun made = make_images(*dir_);
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::ScratchDir* dir_;
};
test::ScratchDir* ScanImage::dir_ = nullptr;

// Each container x file system: the same records as the folder, paths
// mapped, with where each file lies; a finding's extraction is the same.
TEST_F(ScanImage, EveryImageGivesTheRecordsOfTheFolder) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun folder = test::scan_jsonl_in(dir_->path, {"--extract", "out-tree", "tree"});
  ASSERT_EQ(folder.status, 1) << folder.err;
  const std::vector<nlohmann::json> expected = test::json_records(folder.out);
  ASSERT_EQ(expected.size(), 5u) << folder.out;  // the four pictures and the renamed carrier

  struct Case {
    const char* image;
    std::vector<std::string> volumes;  // "" for a file system without a volume system
    std::uint64_t first_fs_offset;
  };
  const Case cases[] = {
      {"fat32.img", {""}, 0},
      {"ext4.img", {""}, 0},
      {"iso.img", {""}, 0},
      {"mbr.img", {"/vol2", "/vol3"}, 2048 * 512},
      {"gpt.img", {"/vol4"}, 2048 * 512},
      {"mbr.E01", {"/vol2", "/vol3"}, 2048 * 512},
      {"mbr.split.000", {"/vol2", "/vol3"}, 2048 * 512},
      {"mbr.many.000", {"/vol2", "/vol3"}, 2048 * 512},  // 20 segments: through the library
      {"mbr.vmdk", {"/vol2", "/vol3"}, 2048 * 512},
      {"mbr.vhd", {"/vol2", "/vol3"}, 2048 * 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string out = std::string("out-") + c.image;
    const test::ToolRun run =
        test::scan_jsonl_in(dir_->path, {"--extract", out, "--image", c.image});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<nlohmann::json> found = test::json_records(run.out);
    ASSERT_EQ(found.size(), expected.size() * c.volumes.size()) << run.out;
    for (std::size_t v = 0; v < c.volumes.size(); ++v) {
      for (std::size_t i = 0; i < expected.size(); ++i) {
        const nlohmann::json& record = found[v * expected.size() + i];
        const std::string name = expected[i]["path"].get<std::string>().substr(4);  // "tree"
        EXPECT_EQ(record["path"], c.image + c.volumes[v] + name);
        EXPECT_EQ(without_origin(record), without_origin(expected[i])) << name;
        EXPECT_EQ(record["image"], c.image);
        EXPECT_EQ(record["deleted"], false);
        EXPECT_EQ(record["stream"], nullptr);
        EXPECT_TRUE(record["inode"].is_number_unsigned());
        if (v == 0) {
          EXPECT_EQ(record["fs_offset"], c.first_fs_offset);
        }
        // The partition's number is the N of its "/volN"; none outside a
        // partition table.
        if (c.volumes[v].starts_with("/vol")) {
          EXPECT_EQ(record["partition"], std::stoull(c.volumes[v].substr(4))) << name;
          EXPECT_TRUE(record["partition_type"].is_string()) << name;
        } else {
          EXPECT_EQ(record["partition"], nullptr) << name;
        }
      }
    }
  }
}

// The same image scanned with one job and with many gives the same bytes;
// CSV has the image's columns last, every folder column where a folder scan has it.
TEST_F(ScanImage, RecordsAreInAFixedOrderAndCsvKeepsItsColumns) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun one =
      test::scan_jsonl_in(dir_->path, {"-j", "1", "--all", "--image", "mbr.img"});
  const test::ToolRun many =
      test::scan_jsonl_in(dir_->path, {"-j", "32", "--all", "--image", "mbr.img"});
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_EQ(one.out, many.out);
  EXPECT_GT(test::json_records(one.out).size(), 10u);

  const test::ToolRun csv =
      test::run_scanner_in(dir_->path, {"--format", "csv", "--image", "ext4.img", "tree"});
  std::vector<std::string> lines = test::split_lines(csv.out);
  ASSERT_EQ(lines.size(), 11u) << csv.out;
  for (std::string& line : lines) {
    line.pop_back();  // CR
  }
  // Every column of a folder scan keeps its place; the image's come last.
  const test::ToolRun folder = test::run_scanner_in(dir_->path, {"--format", "csv", "tree"});
  std::string folder_header = test::split_lines(folder.out).at(0);
  folder_header.pop_back();
  EXPECT_EQ(lines[0], folder_header +
                          ",image,fs_offset,inode,deleted,stream,volume_kind,volume,volume_at,"
                          "volume_created,partition,partition_type,partition_start");
  EXPECT_TRUE(lines[1].starts_with("tree/alpha.bmp,")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(",,,,,,,,,,,,")) << lines[1];  // a folder's file: no image
  EXPECT_TRUE(lines[6].starts_with("ext4.img/alpha.bmp,")) << lines[6];
  EXPECT_NE(lines[6].find(",ext4.img,0,"), std::string::npos) << lines[6];
  // No volume decoded inside, no partition.
  EXPECT_TRUE(lines[6].ends_with(",false,,,,,,,,")) << lines[6];
}

// FAT keeps local times without a zone: --fat-timezone names the zone a
// card was written in, and the records give its times in UTC.
TEST_F(ScanImage, FatTimesAreReadInTheZoneGiven) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"SH(
    cp tree/alpha.bmp zoned.bmp
    touch -d '2021-03-04 05:06:07 UTC' zoned.bmp
    $t truncate -s 40M zoned.img; $t mkfs.fat -F 32 zoned.img >/dev/null
    TZ=UTC $t mcopy -m -i zoned.img zoned.bmp ::/
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::pair<const char*, const char*> zones[] = {
      {"UTC", "2021-03-04T05:06:06Z"},         // FAT keeps even seconds
      {"Asia/Tokyo", "2021-03-03T20:06:06Z"},  // UTC+9 all year
  };
  for (const auto& [zone, mtime] : zones) {
    const test::ToolRun run =
        test::scan_jsonl_in(dir_->path, {"--fat-timezone", zone, "--image", "zoned.img"});
    const std::vector<nlohmann::json> records = test::json_records(run.out);
    ASSERT_EQ(records.size(), 1u) << run.out << run.err;
    EXPECT_EQ(records[0]["mtime"], mtime) << zone;
    EXPECT_TRUE(records[0]["ctime"].is_null());  // FAT keeps none
  }
  const test::ToolRun wrong =
      test::run_scanner_in(dir_->path, {"--fat-timezone", "Mars/Olympus", "--image", "zoned.img"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("--fat-timezone Mars/Olympus: no such time zone"), std::string::npos)
      << wrong.err;
}

// The DFXML of a scan of an E01 with a deleted carrier: well-formed by
// xmllint, and read back by a small DFXML reader: the image's facts, its
// file system, and one file object per record, in order, whose name, size,
// allocation, inode, times, byte runs and digests are those of the JSON
// Lines record and whose own fields are all of that record's.
TEST_F(ScanImage, TheDfxmlHoldsTheRunAndAFileObjectPerRecord) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"SH(
    cp fat32.img dfxml.img; $t mdel -i dfxml.img ::/holiday/beach.bmp
    $t ewfacquire -u -q -c none -C CASE-9 -e 'A. Examiner' -t dfxml dfxml.img >/dev/null
    # Names XML cannot hold as they are: a control character, U+FFFE.
    mkdir -p odd; cp tree/holiday/beach.bmp odd/$'a\x01.bmp'
    cp tree/holiday/beach.bmp odd/$'b\xef\xbf\xbe.bmp'
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run =
      test::run_scanner_in(dir_->path, {"--format", "jsonl", "--all", "--verify", "--dfxml",
                                        "run.xml", "odd", "--image", "dfxml.E01"});
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_TRUE(std::filesystem::exists(dir_->path / "run.xml")) << run.err;
  const std::string records = dir_->write("run.jsonl", run.out);
  const char* reader = R"PY(
import base64, json, sys, xml.etree.ElementTree as tree
DFXML = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
OURS = '{urn:vauldry:scan:record:1}'
root = tree.parse(sys.argv[1]).getroot()
records = [json.loads(line) for line in open(sys.argv[2])]
assert root.tag == DFXML + 'dfxml', root.tag
creator = root.find(DFXML + 'creator')
assert creator.find(DFXML + 'program').text == 'vauldry-scan'
environment = creator.find(DFXML + 'execution_environment')
assert '--dfxml run.xml' in environment.find(DFXML + 'command_line').text
assert environment.find(DFXML + 'start_time').text.endswith('Z')
source = root.find(DFXML + 'source')
assert source.find(DFXML + 'image_filename').text == 'dfxml.E01'
assert source.find(OURS + 'case_number').text == 'CASE-9'
assert source.find(OURS + 'examiner_name').text == 'A. Examiner'
assert source.find(OURS + 'verification').text == 'the stored digests match'
digests = {(d.get('type'), d.get(OURS + 'of')): d.text for d in source.findall(DFXML + 'hashdigest')}
assert digests[('md5', 'stored in the image')] == digests[('md5', 'the media as read')]
# A reader that takes the first md5 takes the media's as read; the stored
# ones say they are.
listed = source.findall(DFXML + 'hashdigest')
assert listed[0].get('type') == 'md5' and listed[0].get(OURS + 'stored') is None, listed[0].attrib
assert all((d.get(OURS + 'stored') == '1') == (d.get(OURS + 'of') == 'stored in the image')
           for d in listed), [d.attrib for d in listed]
assert [v.find(DFXML + 'ftype_str').text for v in root.findall(DFXML + 'volume')] == ['fat32']
# In walk order: an image's inside the volume of their file system, the
# folder's outside any.
objects = list(root.iter(DFXML + 'fileobject'))
assert len(objects) == len(records), (len(objects), len(records))
assert len(root.findall(DFXML + 'volume/' + DFXML + 'fileobject')) == sum('inode' in r for r in records)
deleted = 0
# An element's text, or its exact bytes where XML could not hold them.
def exact(element):
    held = element.get(OURS + 'base64')
    return base64.b64decode(held).decode('utf-8') if held is not None else element.text
for fileobject, record in zip(objects, records):
    text = lambda name: exact(fileobject.find(DFXML + name))
    # fiwalk's name, in its file system; the whole path as the record's.
    assert exact(fileobject.find(OURS + 'path')) == record['path']
    assert record['path'] == (text('filename') if 'inode' not in record else
                              'dfxml.E01/' + text('filename')), record['path']
    assert int(text('filesize')) == record['size']
    if 'inode' in record:  # a file of the image
        assert text('alloc') == ('0' if record['deleted'] else '1')
        assert int(text('inode')) == record['inode']
        runs = fileobject.findall(DFXML + 'byte_runs/' + DFXML + 'byte_run')
        assert sum(int(r.get('len')) for r in runs) == record['size']
    else:
        assert fileobject.find(DFXML + 'alloc') is None
    for time in ('mtime', 'atime', 'ctime', 'crtime'):
        element = fileobject.find(DFXML + time)
        assert (element.text if element is not None else None) == record[time], time
    hashes = {d.get('type'): d.text for d in fileobject.findall(DFXML + 'hashdigest')}
    assert hashes.get('sha256') == record['file_sha256']
    assert hashes.get('md5') == record['file_md5']
    ours = {c.tag[len(OURS):]: exact(c) for c in fileobject if c.tag.startswith(OURS)}
    shown = {k: v if isinstance(v, str) else json.dumps(v) for k, v in record.items() if v is not None}
    assert ours == shown, (ours, shown)
    deleted += record.get('deleted', False) and record['verdict'] == 'hidden'
assert deleted == 1, deleted
assert sum(o.find(DFXML + 'filename').get(OURS + 'base64') is not None for o in objects) == 2
print('ok', len(objects))
)PY";
  dir_->write("read_dfxml.py", reader);
  const test::ToolRun checked = test::run_shell(
      "cd \"$2\" && xmllint --noout run.xml && python3 read_dfxml.py run.xml run.jsonl",
      {dir_->path.string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "ok " + std::to_string(test::json_records(run.out).size()) + "\n")
      << checked.err;
}

// Where a file lies is said once and comes out alike in every format: for
// a folder's file, an image's file, a stream, a deleted file and a carved
// picture, each layer fact of the JSON Lines record is the CSV cell of its
// column, the DFXML file object's element of the same name (and alloc and
// inode where the record has them), and a set mark follows the text path.
TEST_F(ScanImage, LayersComeOutAlikeInEveryFormat) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"SH(
    cp fat32.img layers-fat.img; $t mdel -i layers-fat.img ::/holiday/beach.bmp
    $t truncate -s 16M layers-ntfs.img; $t mkntfs -q -F -f layers-ntfs.img >/dev/null 2>&1
    $t ntfscp -q layers-ntfs.img tree/notes.txt report.docx
    $t ntfscp -q -N photo.bmp layers-ntfs.img tree/alpha.bmp report.docx
    head -c 65536 /dev/zero > layers-raw.img
    dd if=tree/alpha.bmp of=layers-raw.img bs=512 seek=16 conv=notrunc status=none
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::vector<std::string> what = {"--carve",         "--image", "layers-fat.img", "--image",
                                         "layers-ntfs.img", "--image", "layers-raw.img", "tree"};
  const auto scan_as = [&](std::vector<std::string> format) {
    format.insert(format.end(), what.begin(), what.end());
    const test::ToolRun run = test::run_scanner_in(dir_->path, format);
    EXPECT_EQ(run.status, 1) << run.err;
    return run.out;
  };
  dir_->write("layers.jsonl", scan_as({"--format", "jsonl"}));
  dir_->write("layers.csv", scan_as({"--format", "csv"}));
  dir_->write("layers.txt", scan_as({"--format", "text"}));
  scan_as({"-q", "--format", "jsonl", "--dfxml", "layers.xml"});
  const char* check = R"PY(
import csv, json, xml.etree.ElementTree as tree
DFXML = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
OURS = '{urn:vauldry:scan:record:1}'
LAYER = ['image', 'fs_offset', 'inode', 'deleted', 'stream', 'offset', 'carved']
records = [json.loads(line) for line in open('layers.jsonl')]
rows = list(csv.DictReader(open('layers.csv', newline='')))
text = open('layers.txt').read().splitlines()
objects = list(tree.parse('layers.xml').getroot().iter(DFXML + 'fileobject'))
assert len(records) == len(rows) == len(text) == len(objects), (len(records), len(rows), len(text))
def cell(value):
    return '' if value is None else json.dumps(value) if isinstance(value, bool) else str(value)
kinds = set()
for record, row, line, fileobject in zip(records, rows, text, objects):
    assert row['path'] == record['path'] == fileobject.find(OURS + 'path').text
    assert record['path'].endswith(fileobject.find(DFXML + 'filename').text)
    facts = {key: record[key] for key in LAYER if key in record}
    for key in LAYER:
        want = cell(facts[key]) if key in facts else ('false' if key == 'carved' else '')
        assert row[key] == want, (record['path'], key, row[key], want)
        element = fileobject.find(OURS + key)
        assert (element.text if element is not None else None) == (
            None if facts.get(key) is None else cell(facts[key])), (record['path'], key)
    marks = ''.join(' (%s)' % key for key in ('deleted', 'carved') if facts.get(key))
    assert line.startswith(record['path'] + marks + ': '), (line, marks)
    alloc = fileobject.find(DFXML + 'alloc')
    inode = fileobject.find(DFXML + 'inode')
    assert (inode.text if inode is not None else None) == (
        None if facts.get('inode') is None else cell(facts['inode'])), record['path']
    if 'inode' in facts and not facts.get('carved'):
        assert alloc.text == ('0' if facts['deleted'] else '1'), record['path']
    else:
        assert alloc is None, record['path']
    kinds.add('carved' if facts.get('carved') else 'deleted' if facts.get('deleted') else
              'stream' if facts.get('stream') else 'image' if 'image' in facts else 'folder')
assert kinds == {'folder', 'image', 'stream', 'deleted', 'carved'}, kinds
print('ok', len(records))
)PY";
  dir_->write("check_layers.py", check);
  const test::ToolRun checked =
      test::run_shell("cd \"$2\" && python3 check_layers.py", {dir_->path.string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("ok ")) << checked.out << checked.err;
}

// A carrier deleted from a FAT volume is still found, said to be deleted,
// with the same bytes, extraction and SHA-256 as before.
TEST_F(ScanImage, ADeletedCarrierIsFoundWithItsBytes) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun deleted = test::run_image_script(
      dir_->path, "cp fat32.img deleted.img; $t mdel -i deleted.img ::/holiday/beach.bmp");
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  const auto beach = [](const std::vector<nlohmann::json>& found) {
    for (const nlohmann::json& record : found) {
      if (record["path"].get<std::string>().ends_with("each.bmp")) {
        return record;
      }
    }
    return nlohmann::json();
  };
  const nlohmann::json before = beach(test::json_records(
      test::scan_jsonl_in(dir_->path, {"--extract", "x-before", "--image", "fat32.img"}).out));
  const test::ToolRun run =
      test::scan_jsonl_in(dir_->path, {"--extract", "x-after", "--image", "deleted.img"});
  EXPECT_EQ(run.status, 1) << run.err;
  const nlohmann::json after = beach(test::json_records(run.out));
  ASSERT_FALSE(after.is_null()) << run.out;
  ASSERT_FALSE(before.is_null());
  EXPECT_EQ(after["deleted"], true);
  EXPECT_EQ(before["deleted"], false);
  EXPECT_EQ(after["verdict"], "hidden");
  EXPECT_EQ(after["preview"], "deep");
  EXPECT_EQ(after["data_hex"], before["data_hex"]);
  EXPECT_EQ(after["sha256"], before["sha256"]);
  EXPECT_EQ(after["extracted_bytes"], before["extracted_bytes"]);
  EXPECT_EQ(after["file_sha256"], before["file_sha256"]);
  const std::string text =
      test::run_scanner_in(dir_->path, {"--only-hidden", "--image", "deleted.img"}).out;
  EXPECT_NE(text.find("each.bmp (deleted): hidden (likely), length 4: \"deep\""), std::string::npos)
      << text;
  // The report says where the finding lies and what the case record needs.
  test::run_scanner_in(dir_->path, {"-q", "--report", "deleted.html", "--image", "deleted.img"});
  const std::string page = test::read_file(dir_->path_of("deleted.html"));
  for (const std::string& row : std::vector<std::string>{
           std::string("<th>Image</th><td><span class=\"path\">deleted.img</span></td>"),
           "<th>Inode</th><td>" + to_string(after["inode"]) + "</td>",
           std::string("<th>State</th><td><span class=\"partial\">deleted</span></td>"),
           "<th>Modified</th><td><time>" + after["mtime"].get<std::string>() + "</time></td>",
           "<th>File SHA-256</th><td><code>" + after["file_sha256"].get<std::string>() +
               "</code></td>"}) {
    EXPECT_NE(page.find(row), std::string::npos) << row;
  }
}

// A deleted name whose inode a new, live file took over stands for that
// file's bytes: it is skipped, so the picture is found once, under the live
// name.
TEST_F(ScanImage, ADeletedNameOfAReusedInodeIsNotASecondFinding) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"(
    mkdir -p reuse; echo a > reuse/a.txt; cp tree/alpha.bmp reuse/b.bmp; echo c > reuse/c.txt
    $t mke2fs -q -t ext4 -d reuse reuse.img 8M
    $t debugfs -w -R "rm /b.bmp" reuse.img 2>/dev/null
    $t debugfs -w -R "write tree/alpha.bmp a-longer-name-than-the-old-entry-has-room-for.bmp" \
      reuse.img 2>/dev/null
    $t fls -r -d reuse.img
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  ASSERT_NE(made.out.find("(realloc):\tb.bmp"), std::string::npos) << made.out;  // the premise
  const test::ToolRun run = test::scan_jsonl_in(dir_->path, {"--all", "--image", "reuse.img"});
  EXPECT_EQ(run.status, 1) << run.err;
  std::vector<std::string> paths;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    paths.push_back(record["path"]);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"reuse.img/a-longer-name-than-the-old-entry-has-room-for.bmp",
                                      "reuse.img/a.txt", "reuse.img/c.txt"}));
}

// A carrier in an alternate data stream of an NTFS file is its own file,
// found under name:stream.
TEST_F(ScanImage, ACarrierInAnAlternateDataStreamIsFound) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"(
    $t truncate -s 16M ntfs.img; $t mkntfs -q -F -f ntfs.img >/dev/null 2>&1
    $t ntfscp -q ntfs.img tree/notes.txt report.docx
    $t ntfscp -q -N photo.bmp ntfs.img tree/alpha.bmp report.docx
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::scan_jsonl_in(dir_->path, {"--image", "ntfs.img"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<nlohmann::json> found = test::json_records(run.out);
  ASSERT_EQ(found.size(), 1u) << run.out;
  EXPECT_EQ(found[0]["path"], "ntfs.img/report.docx:photo.bmp");
  EXPECT_EQ(found[0]["stream"], "photo.bmp");
  EXPECT_EQ(found[0]["preview"], "first message");
  EXPECT_EQ(found[0]["size"], std::filesystem::file_size(dir_->path / "tree" / "alpha.bmp"));
}

// What cannot be read gives its record with the reason, and the scan goes
// on: the good image between them is scanned whole.
TEST_F(ScanImage, ImagesThatCannotBeReadAreErrorsAndTheScanGoesOn) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun made = test::run_image_script(dir_->path, R"(
    head -c 300000 mbr.E01 > truncated.E01
    mkdir -p set; $t ewfacquire -u -q -S 1M -t set/parts mbr.img >/dev/null; rm set/parts.E02
    $t qemu-img create -q -f qcow2 -u -b gone.img -F raw orphan.qcow2 40M
    cp mbr.img zeroed.img
    dd if=/dev/zero of=zeroed.img bs=512 seek=2048 count=40960 conv=notrunc status=none
    $t xz -k -0 -T1 ext4.img; $t gzip -k -1 ext4.img
  )");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::scan_jsonl_in(
      dir_->path,
      {"--only-hidden", "--image", "truncated.E01", "--image", "set/parts.E01", "--image",
       "orphan.qcow2", "--image", "tree/notes.txt", "--image", "ext4.img", "--image", "zeroed.img",
       "--image", "absent.img", "--image", "ext4.img.xz", "--image", "ext4.img.gz"});
  EXPECT_EQ(run.status, 1) << run.err;  // findings besides the errors
  std::vector<std::string> errors;
  std::size_t findings = 0;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    if (record["verdict"] == "error") {
      errors.push_back(record["path"].get<std::string>() + ": " +
                       record["error"].get<std::string>());
      EXPECT_FALSE(record["image"].is_null());
    } else {
      findings += record["verdict"] == "hidden" ? 1 : 0;
    }
  }
  EXPECT_EQ(findings, 3u + 3u);  // ext4.img, and zeroed.img's ext4 partition
  const std::vector<std::string> wanted = {
      "truncated.E01: the set ends before its media does (41943040 bytes)",
      "truncated.E01: no volume system or file syst",
      "set/parts.E01: set/parts.E02 is missing from the set",
      "set/parts.E01: the set ends before its media does (41943040 bytes)",
      "set/parts.E01/vol2: no file system found: Cannot",
      "set/parts.E01/vol3: no file system found: Cannot",
      "orphan.qcow2: a qcow2 whose backing file \"gone.img\" is not beside it: give it with "
      "--parent FILE",
      "tree/notes.txt: no volume system or file syst",
      "zeroed.img/vol2: no file system found: Cannot",
      "absent.img: Error stat(ing) image file (raw_",
      "ext4.img.xz: an xz-compressed file, which this scanner does not read as an image "
      "(decompress it first: xz -dc IMAGE > IMAGE.raw)",
      "ext4.img.gz: a gzip-compressed file, which this scanner does not read as an image "
      "(decompress it first: gzip -dc IMAGE > IMAGE.raw)",
  };
  ASSERT_EQ(errors.size(), wanted.size()) << run.out;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    EXPECT_TRUE(errors[i].starts_with(wanted[i])) << errors[i];
  }
  const test::ToolRun errors_only = test::scan_jsonl_in(dir_->path, {"--image", "orphan.qcow2"});
  EXPECT_EQ(errors_only.status, 2);

  // Carving a partition without a file system still says that it has none.
  const test::ToolRun carved =
      test::scan_jsonl_in(dir_->path, {"--carve", "--only-hidden", "--image", "zeroed.img"});
  EXPECT_EQ(carved.status, 1) << carved.err;  // the ext4 partition's findings
  const std::vector<nlohmann::json> records = test::json_records(carved.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["path"], "zeroed.img/vol2");
  EXPECT_TRUE(records[0]["error"].get<std::string>().starts_with("no file system found; carved: "))
      << records[0];
}

// Images named as paths, without --image: each keeps its record, and the
// scan says on standard error what it is and how to read it; a picture
// and a text file get no such line.
TEST_F(ScanImage, AnImageNamedWithoutTheOptionIsSaid) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  const test::ToolRun run = test::run_scanner_in(
      dir_->path, {"mbr.E01", "mbr.vmdk", "mbr.vhd", "mbr.img", "gpt.img", "fat32.img", "ext4.img",
                   "tree/notes.txt", "tree/alpha.bmp"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<std::string> records = test::split_lines(run.out);
  ASSERT_EQ(records.size(), 9u) << run.out;
  EXPECT_EQ(records[0], "mbr.E01: not-bmp");
  EXPECT_EQ(run.err,
            "mbr.E01: an EWF (E01) image: scan it with --image\n"
            "mbr.vmdk: a VMDK image: scan it with --image\n"
            "mbr.vhd: a VHD image: scan it with --image\n"
            "mbr.img: an MBR disk: scan it with --image\n"
            "gpt.img: a GPT disk: scan it with --image\n"
            "fat32.img: a FAT file system: scan it with --image\n"
            "ext4.img: an ext2/3/4 file system: scan it with --image\n");
}

// The Windows build has no disk-image library: --image is a usage error
// before anything is scanned.
TEST(ScanImageWindows, TheWindowsBuildRefusesImages) {
  if (!test::detector_is_windows_build()) {
    GTEST_SKIP() << "a Windows build's refusal";
  }
  const test::ScratchDir dir;
  const test::ToolRun run = test::run_scanner_process({"--image", dir.write("disk.img", "x")});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("--image is not available in this build"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace vauldry
