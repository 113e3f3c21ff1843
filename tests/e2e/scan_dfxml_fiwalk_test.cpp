// The DFXML of an image scan lines up with fiwalk's (The Sleuth Kit's own
// DFXML writer) on the same image: for every regular file the scan
// reports, the same file object by name inside the volume of its file
// system, with the same inode, size, byte runs and digests, and the same
// facts of the volume; a partition's number, description and first sector
// are those mmls gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// Reads fiwalk's DFXML (argv[1]) and the scan's (argv[2]) and holds them
// against each other; argv[3], when given, is `mmls`'s listing of the
// image. Prints "ok N" (N: the file objects compared).
//
// Byte runs: fiwalk gives each run's `fs_offset` (in the file system) and
// `img_offset` (in the image: `fs_offset` plus the volume's
// `partition_offset`); the scan gives `img_offset` only. Both give a run's
// `len` as the file's bytes in it (the last cluster's slack left out), so
// runs are compared as (file_offset, img_offset, len), and fiwalk's
// fs_offset + partition_offset is held to the scan's img_offset. A
// resident NTFS run is `type="resident"` in both; fiwalk writes 0 for its
// offsets, the scan none, so only its file_offset and len are compared.
//
// Differences allowed, each for a reason:
// - fiwalk lists folders, "." and "..", NTFS's $-metadata files, FAT's
//   virtual $MBR/$FAT1/$FAT2 and $OrphanFiles; the scan reports regular
//   files (its records): only fiwalk's allocated regular files outside
//   those are required among the scan's.
// - fiwalk's <partition> in a file object is its own count of the file
//   systems it opened (1, 2, ...); the scan's vauldry:partition is the
//   partition's entry as mmls numbers it, which is compared with mmls.
// - fiwalk gives no digests for an empty file; the scan gives those of no
//   bytes. fiwalk gives a file's default data only; the scan gives each
//   named stream a record of its own ("$UpCase:$Info"), which fiwalk has
//   no file object for.
// - The scan's own fields (vauldry:*) and its sha256 have no fiwalk
//   counterpart; fiwalk's parent_object, id, name_type, meta_type, mode,
//   nlink, uid, gid, seq and libmagic have none in the scan.
// - fiwalk gives a volume's sector_size for FAT only; the scan gives the
//   image's sector size for every file system.
// - Times are not compared here (FAT's local times, their precision
//   attributes): tests/e2e/scan_times_test.cpp holds them to istat's.
const char* const COMPARE = R"PY(
import sys, xml.etree.ElementTree as tree
DFXML = '{http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML}'
OURS = '{urn:vauldry:scan:record:1}'
theirs_root = tree.parse(sys.argv[1]).getroot()
ours_root = tree.parse(sys.argv[2]).getroot()
def text(element, name, space=DFXML):
    found = element.find(space + name)
    return None if found is None else found.text
def runs(fileobject):
    found = []
    for run in fileobject.findall(DFXML + 'byte_runs/' + DFXML + 'byte_run'):
        resident = run.get('type') == 'resident'
        found.append((run.get('file_offset'), None if resident else run.get('img_offset'),
                      run.get('len'), run.get('type')))
    return found
def digests(fileobject):
    return {d.get('type'): d.text for d in fileobject.findall(DFXML + 'hashdigest')
            if d.get('type') in ('md5', 'sha1')}
GEOMETRY = ['partition_offset', 'sector_size', 'block_size', 'ftype', 'ftype_str',
            'block_count', 'first_block', 'last_block']
theirs_volumes = theirs_root.findall(DFXML + 'volume')
ours_volumes = [v for v in ours_root.findall(DFXML + 'volume') if v.get('offset') is not None]
assert len(theirs_volumes) == len(ours_volumes) == 1, (len(theirs_volumes), len(ours_volumes))
theirs_volume, ours_volume = theirs_volumes[0], ours_volumes[0]
assert theirs_volume.get('offset') == ours_volume.get('offset')
for name in GEOMETRY:
    if name != 'sector_size' or text(theirs_volume, name) is not None:
        assert text(theirs_volume, name) == text(ours_volume, name), (name, text(ours_volume, name))
partition_offset = int(text(theirs_volume, 'partition_offset'))
# Every file object of the image's file system is inside its volume; none
# stands outside but the records no file system names.
for fileobject in ours_root.findall(DFXML + 'fileobject'):
    assert text(fileobject, 'fs_offset', OURS) is None or text(fileobject, 'verdict', OURS) == 'error', \
        text(fileobject, 'path', OURS)
theirs = {text(f, 'filename'): f for f in theirs_volume.findall(DFXML + 'fileobject')}
ours = {text(f, 'filename'): f for f in ours_volume.findall(DFXML + 'fileobject')
        if text(f, 'stream', OURS) is None}
for name, fileobject in theirs.items():
    regular = text(fileobject, 'name_type') == 'r' and text(fileobject, 'meta_type') == '1'
    special = name.startswith('$') or '/$' in name
    if regular and not special and text(fileobject, 'alloc') == '1':
        assert name in ours, (name, sorted(ours))
hidden = 0
for name, fileobject in ours.items():
    assert name in theirs, (name, sorted(theirs))
    other = theirs[name]
    assert text(fileobject, 'path', OURS) == text(ours_volume, 'path', OURS) + '/' + name
    for element in ('inode', 'filesize'):
        assert text(fileobject, element) == text(other, element), (name, element)
    # fiwalk says an unallocated file with <unalloc>1</unalloc>, the scan
    # with <alloc>0</alloc>: DFXML readers take either.
    assert text(fileobject, 'alloc') == ('0' if text(other, 'unalloc') == '1' else text(other, 'alloc')), name
    assert runs(fileobject) == runs(other), (name, runs(fileobject), runs(other))
    for run in other.findall(DFXML + 'byte_runs/' + DFXML + 'byte_run'):
        if run.get('type') != 'resident':
            assert int(run.get('fs_offset')) + partition_offset == int(run.get('img_offset')), name
    EMPTY = {'md5': 'd41d8cd98f00b204e9800998ecf8427e',
             'sha1': 'da39a3ee5e6b4b0d3255bfef95601890afd80709'}
    expected = digests(other) if text(other, 'filesize') != '0' else EMPTY
    assert digests(fileobject) == expected, (name, digests(fileobject), digests(other))
    assert len(digests(fileobject)) == 2, name
    hidden += text(fileobject, 'verdict', OURS) == 'hidden'
assert hidden == 1, hidden
residents = sum(run[3] == 'resident' for f in ours.values() for run in runs(f)
                if not text(f, 'filename').startswith('$'))
users = [name for name in ours if not name.startswith('$')]
print('ok', len(users), 'resident', residents)
if len(sys.argv) > 3:
    # mmls: "002:  000:000   0000002048   0000043007   0000040960   Win95 FAT32 (0x0c)"
    rows = [line.split(None, 5) for line in open(sys.argv[3]) if line[:3].isdigit()]
    rows = {int(r[0].rstrip(':')): r for r in rows if r[1] not in ('Meta', '-------')}
    number = int(text(ours_volume, 'partition', OURS))
    row = rows[number]
    assert text(ours_volume, 'partition_type', OURS) == row[5].strip(), row
    assert int(text(ours_volume, 'start_sector', OURS)) == int(row[2]), row
    assert partition_offset == int(row[2]) * int(text(ours_volume, 'sector_size')), row
    assert text(ours_volume, 'path', OURS).endswith('/vol' + str(number))
    for fileobject in ours_volume.findall(DFXML + 'fileobject'):
        assert text(fileobject, 'partition', OURS) == str(number)
        assert text(fileobject, 'partition_type', OURS) == row[5].strip()
        assert text(fileobject, 'partition_start', OURS) == row[2].lstrip('0')
    # The case's facts, and the digests of the media as read before those
    # a container stores: a reader taking the first md5 takes the media's.
    metadata = ours_root.find(DFXML + 'metadata')
    assert text(metadata, 'creator', '{http://purl.org/dc/elements/1.1/}') == 'A. Examiner'
    assert text(metadata, 'examiner', OURS) == 'A. Examiner'
    assert text(metadata, 'case', OURS) == 'CASE-7'
    environment = ours_root.find(DFXML + 'creator/' + DFXML + 'execution_environment')
    assert text(environment, 'fat_timezone', OURS).startswith('Europe/Berlin (')
    source = ours_root.find(DFXML + 'source')
    first = source.find(DFXML + 'hashdigest')
    assert first.get('type') == 'md5' and first.get(OURS + 'of') == 'the media as read'
    print('media', first.text)
)PY";

class ScanDfxmlFiwalk : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_IMAGES_ON_A_WINDOWS_BUILD();
    std::filesystem::create_directories(dir_.path / "tree" / "photos");
    dir_.write("tree/photos/carrier.bmp",
               test::make_carrier({.width = 64, .height = 8}, "meet at noon"));
    dir_.write("tree/plain.bmp", test::make_bmp({.width = 40, .height = 30}));
    dir_.write("tree/note.txt", "a small note\n");  // resident on NTFS
    dir_.write("tree/photos/list.txt", std::string(9000, 'x'));
    dir_.write("compare.py", COMPARE);
  }

  // Scans `image` and runs fiwalk on it, then compares the two; the
  // comparer's output.
  test::ToolRun compare(const std::string& image, const std::vector<std::string>& extra = {},
                        const std::string& mmls = "") const {
    std::vector<std::string> args{"-q",  "--all",   "--hash-all",       "--image",
                                  image, "--dfxml", image + ".ours.xml"};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ToolRun scan = test::run_scanner_in(dir_.path, args);
    EXPECT_EQ(scan.status, 1) << scan.err;  // a finding
    const test::ToolRun fiwalk =
        test::run_image_script(dir_.path, "$t fiwalk -X " + image + ".fiwalk.xml " + image);
    EXPECT_EQ(fiwalk.status, 0) << fiwalk.err;
    return test::run_image_script(dir_.path, "xmllint --noout " + image + ".ours.xml\n" +
                                                 "python3 compare.py " + image + ".fiwalk.xml " +
                                                 image + ".ours.xml " + mmls);
  }

  test::ScratchDir dir_;
};

TEST_F(ScanDfxmlFiwalk, FileObjectsAreFiwalksOnEachFileSystem) {
  struct Case {
    const char* image;
    const char* script;  // builds the image from the folder "tree"
    int residents;       // resident byte runs the scan gives
  };
  const Case cases[] = {
      {"fat32.img",
       R"($t truncate -s 40M fat32.img; $t mkfs.fat -F 32 fat32.img >/dev/null
          $t mcopy -s -i fat32.img tree/* ::/)",
       0},
      {"ntfs.img",
       R"($t truncate -s 16M ntfs.img; $t mkntfs -q -F -f ntfs.img >/dev/null 2>&1
          for f in plain.bmp note.txt photos/carrier.bmp photos/list.txt; do
            $t ntfscp -q ntfs.img tree/$f $(basename $f)
          done)",
       1},
      {"ext4.img", R"($t mke2fs -q -t ext4 -d tree ext4.img 8M)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const test::ToolRun made = test::run_image_script(dir_.path, c.script);
    ASSERT_EQ(made.status, 0) << made.err;
    const test::ToolRun compared = compare(c.image);
    EXPECT_EQ(compared.status, 0) << compared.err << compared.out;
    EXPECT_EQ(compared.out, "ok 4 resident " + std::to_string(c.residents) + "\n") << compared.err;
  }
}

// A FAT32 volume in the first partition of an MBR (and a second partition
// with nothing in it): the volume and its files give the partition as mmls
// lists it, and the run's case facts are in the metadata.
TEST_F(ScanDfxmlFiwalk, APartitionIsTheOneMmlsLists) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"(
    $t truncate -s 80M disk.img
    printf 'label: dos\nstart=2048, size=81920, type=c\nstart=86016, type=83\n' |
      $t sfdisk -q disk.img
    $t truncate -s 40M fat.img; $t mkfs.fat -F 32 fat.img >/dev/null
    $t mcopy -s -i fat.img tree/* ::/
    dd if=fat.img of=disk.img bs=512 seek=2048 conv=notrunc status=none
    $t mmls disk.img > mmls.txt)");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun compared = compare("disk.img",
                                         {"--verify", "--examiner", "A. Examiner", "--case",
                                          "CASE-7", "--fat-timezone", "Europe/Berlin"},
                                         "mmls.txt");
  ASSERT_EQ(compared.status, 0) << compared.err << compared.out;
  const test::ToolRun md5 = test::run_image_script(dir_.path, "md5sum disk.img | cut -c1-32");
  EXPECT_EQ(compared.out, "ok 4 resident 0\nmedia " + md5.out) << compared.err;

  // The report's row for the partition says mmls's entry: its number, its
  // description and its start sector.
  const test::ToolRun reported =
      test::run_scanner_in(dir_.path.string(), {"--report", "page.html", "--image", "disk.img"});
  ASSERT_EQ(reported.status, 1) << reported.err;
  std::string entry;
  for (const std::string& line : test::split_lines(test::read_file(dir_.path_of("mmls.txt")))) {
    entry = line.starts_with("002:") ? line : entry;
  }
  ASSERT_FALSE(entry.empty());
  std::istringstream fields(entry);
  std::string slot, start, end, length, description;
  fields >> slot >> slot >> start >> end >> length;
  std::getline(fields >> std::ws, description);
  const std::string row = "Partition</th><td>2, <code>" + description + "</code>, from sector " +
                          std::to_string(std::stoull(start)) + "</td>";
  EXPECT_NE(test::read_file(dir_.path_of("page.html")).find(row), std::string::npos) << row;
}

}  // namespace
}  // namespace vauldry
