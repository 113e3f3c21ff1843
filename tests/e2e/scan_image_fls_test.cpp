// Every file an image holds: for each file system, the scan's records are
// the regular-file entries that The Sleuth Kit's own `fls -r -p` lists
// (allocated, deleted and orphan names, every data stream of files and
// folders), with the same deleted marks and inodes, and each record's
// findings are those of the bytes `icat` gives for its entry.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

nlohmann::json without_origin(nlohmann::json record) {
  for (const char* field :
       {"path", "image", "fs_offset", "inode", "deleted", "stream", "partition", "partition_type",
        "partition_start", "mtime", "atime", "ctime", "crtime", "time_zone", "time_zone_from"}) {
    record.erase(field);
  }
  return record;
}

// The times `istat` gives an entry (in UTC, its first block: NTFS's
// standard information), under the record's names, as "YYYY-MM-DDTHH:MM:SS"
// with the second's fraction less its trailing zeros; none for a time the
// file system does not keep (0).
std::map<std::string, std::string> istat_times(const std::string& listing) {
  const std::map<std::string, std::string> fields{
      {"Written", "mtime"},        {"File Modified", "mtime"}, {"Accessed", "atime"},
      {"Inode Modified", "ctime"}, {"MFT Modified", "ctime"},  {"Created", "crtime"},
      {"File Created", "crtime"}};
  std::map<std::string, std::string> times;
  for (const std::string& line : test::split_lines(listing)) {
    const std::size_t colon = line.find(":\t");
    const auto field = fields.find(line.substr(0, colon));
    if (colon == std::string::npos || field == fields.end() || times.contains(field->second)) {
      continue;
    }
    std::string time = line.substr(colon + 2, line.find(" (") - colon - 2);
    time[10] = 'T';
    // An NTFS time of 0 (none kept) is what the library's 32-bit
    // conversion shows as 2076-11-29 08:54:34.
    const bool none = time.starts_with("0000") || time.starts_with("2076-11-29T08:54:34");
    times[field->second] = none ? "" : time;
  }
  return times;
}

// A time with its second's fraction less its trailing zeros.
std::string trimmed_fraction(std::string time) {
  if (time.find('.') != std::string::npos) {
    time.erase(time.find_last_not_of('0') + 1);
    if (time.back() == '.') {
      time.pop_back();
    }
  }
  return time;
}

// A record's time in the same form.
std::string record_time(const nlohmann::json& time) {
  if (time.is_null()) {
    return "";
  }
  std::string text = time.get<std::string>();
  if (!text.ends_with('Z')) {
    return text + "T00:00:00";  // a day alone (FAT's access date), as istat gives it in UTC
  }
  text.pop_back();  // the Z
  return trimmed_fraction(text);
}

struct Case {
  const char* image;
  const char* script;                  // builds the image from the folder "tree"
  std::vector<std::string> must_list;  // entries the premise needs fls to list
  std::size_t findings;                // hidden records
  const char* summary;                 // in the summary line, or ""
};

class ScanImageFls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::detector_is_windows_build()) {
      GTEST_SKIP() << "the Windows build refuses --image (see its own test)";
    }
    std::filesystem::create_directories(dir_.path / "tree" / "sub");
    dir_.write("tree/top.bmp", test::make_carrier({.width = 48, .height = 4}, "top"));
    dir_.write("tree/plain.bmp", test::make_bmp({.width = 20, .height = 3}));
    dir_.write("tree/sub/a.bmp", test::make_carrier({.width = 64, .height = 6}, "in sub"));
    dir_.write("tree/sub/b.bmp", test::make_carrier({.width = 32, .height = -3}, "bee"));
    dir_.write("tree/sub/notes.txt", "notes\n");
  }
  // Runs an image script in the scratch folder, NTFS_EDIT naming the
  // helper that edits NTFS images as Windows would.
  test::ToolRun make_image(std::string script) const {
    const std::string helper = std::string("'") + VAULDRY_NTFS_EDIT + "'";
    for (std::size_t at = script.find("NTFS_EDIT"); at != std::string::npos;
         at = script.find("NTFS_EDIT", at + helper.size())) {
      script.replace(at, 9, helper);
    }
    return test::run_image_script(dir_.path, script);
  }

  test::ScratchDir dir_;
};

TEST_F(ScanImageFls, RecordsAreTheRegularFileEntriesOfFls) {
  const Case cases[] = {
      // Windows' way of deleting (the entry freed, its sequence number
      // raised); streams on a folder and on the root; a file's stream; the
      // empty entries the format reserves, listed as orphans.
      {"ntfs.img",
       R"($t truncate -s 16M ntfs.img; $t mkntfs -q -F -f ntfs.img >/dev/null 2>&1
          $t NTFS_EDIT ntfs.img mkdir /sub
          $t ntfscp -q ntfs.img tree/sub/a.bmp sub/gone.bmp
          $t ntfscp -q ntfs.img tree/sub/b.bmp sub/b.bmp
          $t ntfscp -q ntfs.img tree/plain.bmp plain.bmp
          $t ntfscp -q ntfs.img tree/sub/notes.txt notes.txt
          $t ntfscp -q -N photo.bmp ntfs.img tree/top.bmp notes.txt
          $t NTFS_EDIT ntfs.img folder-stream /sub hidden.bmp tree/top.bmp
          $t NTFS_EDIT ntfs.img folder-stream / root.bmp tree/sub/b.bmp
          $t NTFS_EDIT ntfs.img delete /sub/gone.bmp)",
       {"sub/gone.bmp", "sub:hidden.bmp", ".:root.bmp", "notes.txt:photo.bmp",
        "$OrphanFiles/OrphanFile-16", "$Secure:$SDS"},
       5,
       ""},
      // A card quick-formatted over its old tree: the old folder's files
      // are orphans; then a new file, and one deleted by name.
      {"fat32.img",
       R"($t truncate -s 40M fat32.img; $t mkfs.fat -F 32 -n OLD fat32.img >/dev/null
          head -c 65536 /dev/zero > pad.bin  # the clusters the new files take
          $t mcopy -i fat32.img pad.bin ::/
          $t mcopy -s -i fat32.img tree/* ::/
          $t mkfs.fat -F 32 -n NEW fat32.img >/dev/null
          $t mcopy -i fat32.img tree/plain.bmp ::/new.bmp
          $t mcopy -i fat32.img tree/top.bmp ::/gone.bmp
          $t mdel -i fat32.img ::/gone.bmp)",
       {"$OrphanFiles/a.bmp", "$OrphanFiles/b.bmp", "_one.bmp", "new.bmp"},
       3,
       "1 volume labels"},
      // An inode freed and its folder cleared, so no name leads to it (an
      // orphan); a name unlinked while its inode stays in use (reallocated).
      {"ext4.img",
       R"(cp -r tree ext4-tree; cp tree/top.bmp ext4-tree/sub/kept.bmp
          $t mke2fs -q -t ext4 -d ext4-tree ext4.img 8M
          lost=$($t debugfs -R "stat /sub/a.bmp" ext4.img 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
          sub=$($t debugfs -R "stat /sub" ext4.img 2>/dev/null | sed -n 's/^Inode: \([0-9]*\).*/\1/p')
          $t debugfs -w -R "unlink /plain.bmp" ext4.img 2>/dev/null
          for c in "unlink /sub/a.bmp" "freei <$lost>" "set_inode_field <$lost> links_count 0" \
                   "unlink /sub" "clri <$sub>" "freei <$sub>"; do
            $t debugfs -w -R "$c" ext4.img 2>/dev/null
          done)",
       {"$OrphanFiles/OrphanFile-", "top.bmp"},
       2,
       "1 deleted names of reallocated metadata"},
      {"exfat.img",
       R"($t truncate -s 8M exfat.img; $t mkfs.exfat -L CARD exfat.img >/dev/null)",
       {"$ALLOC_BITMAP"},
       0,
       "1 volume labels"},
      {"iso.img", R"($t genisoimage -quiet -R -J -o iso.img tree)", {"sub/a.bmp"}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const test::ToolRun made = make_image(c.script);
    ASSERT_EQ(made.status, 0) << made.err;
    const test::ToolRun listed =
        test::run_image_script(dir_.path, std::string("$t fls -r -p ") + c.image);
    ASSERT_EQ(listed.status, 0) << listed.err;
    const std::vector<test::FlsEntry> entries = test::fls_regular_entries(listed.out);
    for (const std::string& wanted : c.must_list) {
      bool listed_it = false;
      for (const test::FlsEntry& entry : entries) {
        listed_it = listed_it || entry.path.starts_with(wanted);
      }
      EXPECT_TRUE(listed_it) << wanted << " in\n" << listed.out;
    }

    // Each entry's bytes as icat gives them, as files of a folder; a file
    // without a data attribute (an NTFS entry that only has its standard
    // information) is an empty one, which icat refuses to read.
    const std::string bytes = std::string("bytes-") + c.image;
    std::filesystem::create_directories(dir_.path / bytes);
    std::string extract;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string name = std::to_string(i);
      name.insert(0, 6 - name.size(), '0');  // files of the folder in entry order
      const std::string file = bytes + "/" + name;
      extract += std::string("$t icat ") + c.image + " " + entries[i].address + " > " + file +
                 " 2>/dev/null || : > " + file + "\n";
    }
    const test::ToolRun icat = test::run_image_script(dir_.path, extract);
    ASSERT_EQ(icat.status, 0) << icat.err;
    const std::vector<nlohmann::json> expected =
        test::json_records(test::scan_jsonl_in(dir_.path, {"--all", bytes}).out);
    ASSERT_EQ(expected.size(), entries.size());

    // Each entry's times as istat gives them.
    std::string stat_script;
    for (const test::FlsEntry& entry : entries) {
      stat_script += std::string("echo @@; TZ=UTC $t istat ") + c.image + " " +
                     entry.address.substr(0, entry.address.find('-')) + "\n";
    }
    const test::ToolRun stats = test::run_image_script(dir_.path, stat_script);
    ASSERT_EQ(stats.status, 0) << stats.err;
    std::vector<std::string> stat_blocks;
    for (std::size_t at = stats.out.find("@@\n"); at != std::string::npos;) {
      const std::size_t next = stats.out.find("@@\n", at + 3);
      stat_blocks.push_back(stats.out.substr(at + 3, next - at - 3));
      at = next;
    }
    ASSERT_EQ(stat_blocks.size(), entries.size());

    const test::ToolRun run = test::scan_jsonl_in(
        dir_.path, {"--all", "--summary", "--fat-timezone", "UTC", "--image", c.image});
    EXPECT_EQ(run.status, c.findings > 0 ? 1 : 0) << run.err;
    EXPECT_NE(run.err.find(c.summary), std::string::npos) << run.err;
    std::map<std::string, nlohmann::json> records;
    std::size_t findings = 0;
    for (const nlohmann::json& record : test::json_records(run.out)) {
      const std::string path = record["path"];
      ASSERT_TRUE(path.starts_with(std::string(c.image) + "/")) << path;
      EXPECT_TRUE(records.emplace(path.substr(std::string(c.image).size() + 1), record).second)
          << "twice: " << path;
      findings += record["verdict"] == "hidden" ? 1 : 0;
    }
    EXPECT_EQ(findings, c.findings) << run.out;
    std::set<std::string> unlisted;
    for (const auto& [path, record] : records) {
      unlisted.insert(path);
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const test::FlsEntry& entry = entries[i];
      SCOPED_TRACE(entry.path);
      unlisted.erase(entry.path);
      const auto found = records.find(entry.path);
      if (found == records.end()) {
        ADD_FAILURE() << "no record for " << entry.address << " " << entry.path;
        continue;
      }
      EXPECT_EQ(found->second["deleted"], entry.deleted);
      EXPECT_EQ(found->second["inode"], std::stoull(entry.address));
      if (entry.path != "$BadClus:$Bad") {  // all hole: icat gives none of its bytes
        // The same findings, and for a finding the same digests.
        EXPECT_EQ(without_origin(found->second), without_origin(expected[i]));
      }
      const std::map<std::string, std::string> times = istat_times(stat_blocks[i]);
      EXPECT_TRUE(times.contains("mtime")) << stat_blocks[i];
      for (const char* field : {"mtime", "atime", "ctime", "crtime"}) {
        const auto wanted = times.find(field);
        EXPECT_EQ(record_time(found->second[field]),
                  wanted == times.end() ? "" : trimmed_fraction(wanted->second))
            << field << "\n"
            << stat_blocks[i];
      }
    }
    EXPECT_TRUE(unlisted.empty()) << "records fls does not list: " << *unlisted.begin();
  }
}

// NTFS keeps its times as 64-bit counts from 1601: a time before 1970 or
// after 2106 is given as stored (the library's own conversion keeps 32 bits
// of seconds), and a time of 0 as none.
TEST_F(ScanImageFls, NtfsTimesAreReadAsStored) {
  const test::ToolRun made = make_image(R"(
    $t truncate -s 16M times.img; $t mkntfs -q -F -f times.img >/dev/null 2>&1
    for name in old far none; do $t ntfscp -q times.img tree/top.bmp $name.bmp; done
    $t NTFS_EDIT times.img times /old.bmp 94354848000000000   # 1900-01-01
    $t NTFS_EDIT times.img times /far.bmp 189025920000000001  # 2200-01-01, 100 ns on
    $t NTFS_EDIT times.img times /none.bmp 0)");
  ASSERT_EQ(made.status, 0) << made.err;
  const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--image", "times.img"});
  std::map<std::string, nlohmann::json> records;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    records[record["path"]] = record;
  }
  const std::pair<const char*, nlohmann::json> expected[] = {
      {"times.img/old.bmp", "1900-01-01T00:00:00.0000000Z"},
      {"times.img/far.bmp", "2200-01-01T00:00:00.0000001Z"},
      {"times.img/none.bmp", nullptr},
  };
  for (const auto& [path, time] : expected) {
    ASSERT_TRUE(records.contains(path)) << path << "\n" << run.out;
    for (const char* field : {"mtime", "atime", "ctime", "crtime"}) {
      EXPECT_EQ(records[path][field], time) << path << " " << field;
    }
  }
}

// Edits a hostile author can make that must hide no carrier: a live name
// whose index entry's sequence number is off by one, a stream named like
// the unnamed one, a compressed format's signature over a disk's boot code
// or over the first KiB an ext4 volume leaves unused.
TEST_F(ScanImageFls, HostileEditsHideNothing) {
  struct Hostile {
    const char* image;
    const char* script;
    const char* finding;  // the path of the carrier's record
  };
  const Hostile cases[] = {
      {"sequence.img",
       R"($t truncate -s 16M sequence.img; $t mkntfs -q -F -f sequence.img >/dev/null 2>&1
          $t NTFS_EDIT sequence.img mkdir /sub
          $t ntfscp -q sequence.img tree/top.bmp sub/hidden.bmp
          # The index entry: its file reference's sequence number at byte 6,
          # its name 0x52 bytes in.
          perl -0777 -pi -e 'my $n = join("\0", split(//, "hidden.bmp")) . "\0";
            my $i = index($_, $n) - 0x52 + 6; die if $i < 6;
            substr($_, $i, 1) = chr(ord(substr($_, $i, 1)) + 1)' sequence.img)",
       "sequence.img/sub/hidden.bmp"},
      {"data-named.img",
       R"($t truncate -s 16M data-named.img; $t mkntfs -q -F -f data-named.img >/dev/null 2>&1
          $t ntfscp -q data-named.img tree/plain.bmp x.bmp
          $t ntfscp -q -N '$Data' data-named.img tree/top.bmp x.bmp)",
       "data-named.img/x.bmp:$Data"},
      {"zip-boot.img",
       R"($t truncate -s 20M zip-boot.img
          printf 'label: dos\nstart=2048, size=20480, type=6\n' | $t sfdisk -q zip-boot.img
          $t truncate -s 10M fat.part; $t mkfs.fat -F 16 fat.part >/dev/null
          $t mcopy -i fat.part tree/top.bmp ::/top.bmp
          $t dd if=fat.part of=zip-boot.img bs=512 seek=2048 conv=notrunc status=none
          printf 'PK\003\004' | dd of=zip-boot.img conv=notrunc status=none)",
       "zip-boot.img/vol2/top.bmp"},
      {"gzip-ext4.img",
       R"(mkdir -p top-only; cp tree/top.bmp top-only/
          $t mke2fs -q -t ext4 -d top-only gzip-ext4.img 8M
          printf '\037\213' | dd of=gzip-ext4.img conv=notrunc status=none)",
       "gzip-ext4.img/top.bmp"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.image);
    const test::ToolRun made = make_image(c.script);
    ASSERT_EQ(made.status, 0) << made.err;
    const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--only-hidden", "--image", c.image});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<nlohmann::json> found = test::json_records(run.out);
    ASSERT_EQ(found.size(), 1u) << run.out;
    EXPECT_EQ(found[0]["path"], c.finding);
    EXPECT_EQ(found[0]["preview"], "top");
  }
}

}  // namespace
}  // namespace vauldry
