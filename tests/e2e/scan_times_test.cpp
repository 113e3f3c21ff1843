// File times an examiner can quote: each record's time is the true UTC
// time whatever zone the scanning machine is in. exFAT's entries carry a UTC
// offset per time, which The Sleuth Kit does not apply (`istat` shows the
// entry's local fields in any zone); a time without one is read in the FAT
// zone. ext4's times past 2038 need the epoch bits of the inode's extra
// fields, which the library leaves out.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

const char* const ZONES[] = {"UTC", "Asia/Tokyo", "America/New_York"};

// Adds empty files to an exFAT image's root folder without mounting it,
// each a File, Stream Extension and File Name entry set with its set
// checksum. Each argument: name, then the created, modified and accessed
// times (YYYYmmddHHMMSS, or 0 for a zero date), their UTC offset bytes (in
// hex) and the created and modified times' 10 ms counts.
constexpr const char* ADD_EXFAT_FILES = R"(import struct, sys
with open(sys.argv[1], 'r+b') as f:
    boot = f.read(512)
    sector = 1 << boot[108]
    cluster = sector << boot[109]
    heap = struct.unpack_from('<I', boot, 88)[0] * sector
    root = heap + (struct.unpack_from('<I', boot, 96)[0] - 2) * cluster
    f.seek(root)
    folder = bytearray(f.read(cluster))
    at = next(i for i in range(0, cluster, 32) if folder[i] == 0)
    def dos(text):
        if text == '0':
            return 0, 0
        y, mo, d, h, mi, s = (int(text[i:i + 2]) for i in range(2, 14, 2))
        return (int(text[:4]) - 1980) << 9 | mo << 5 | d, h << 11 | mi << 5 | s // 2
    for given in sys.argv[2:]:
        name, created, modified, accessed, oc, om, oa, tc, tm = given.split(',')
        entry = bytearray(32)
        entry[0], entry[1] = 0x85, 2
        struct.pack_into('<H', entry, 4, 0x20)
        for offset, text in ((8, created), (12, modified), (16, accessed)):
            date, clock = dos(text)
            struct.pack_into('<HH', entry, offset, clock, date)
        entry[20], entry[21] = int(tc), int(tm)
        entry[22], entry[23], entry[24] = int(oc, 16), int(om, 16), int(oa, 16)
        stream = bytearray(32)
        stream[0], stream[1], stream[3] = 0xC0, 0x01, len(name)
        digest = 0
        for byte in name.upper().encode('utf-16-le'):
            digest = ((digest >> 1) | ((digest & 1) << 15)) + byte & 0xFFFF
        struct.pack_into('<H', stream, 4, digest)
        label = bytearray(32)
        label[0] = 0xC1
        units = name.encode('utf-16-le')
        label[2:2 + len(units)] = units
        whole = entry + stream + label
        check = 0
        for i, byte in enumerate(whole):
            if i not in (2, 3):
                check = ((check >> 1) | ((check & 1) << 15)) + byte & 0xFFFF
        struct.pack_into('<H', whole, 2, check)
        folder[at:at + 96] = whole
        at += 96
    f.seek(root)
    f.write(folder)
)";

// The records' times by file name (what follows the path's last slash), "" for none.
using Times = std::map<std::string, std::string>;  // "mtime", "atime", "ctime", "crtime"

// With `fat_zone`, given as --fat-timezone; the summary's lines in `summary`.
std::map<std::string, Times> scan_times(const test::ScratchDir& dir, const std::string& image,
                                        const std::string& zone, const std::string& fat_zone = "",
                                        std::string* summary = nullptr) {
  const test::ToolRun run = test::run_scanner_shell(
      std::string("cd \"$3\" && TZ=\"$4\" ") + test::IMAGE_TIME_LIMIT +
          "\"$2\" --all --summary --format jsonl ${5:+--fat-timezone \"$5\"} --image \"$6\"",
      {dir.path.string(), zone, fat_zone, image});
  EXPECT_EQ(run.status, 0) << run.err;
  if (summary != nullptr) {
    *summary = run.err;
  }
  std::map<std::string, Times> times;
  for (const nlohmann::json& record : test::json_records(run.out)) {
    const std::string path = record["path"];
    Times& kept = times[path.substr(path.rfind('/') + 1)];
    for (const char* field : {"mtime", "atime", "ctime", "crtime", "time_zone", "time_zone_from"}) {
      kept[field] = record[field].is_null() ? "" : record[field].get<std::string>();
    }
  }
  return times;
}

// A local time ("2025-10-05 00:30:00") read in `zone`, as UTC ISO 8601 by
// GNU date: the truth the records' FAT times are held to.
std::string utc_of(const std::string& local, const std::string& zone) {
  const test::ToolRun converted =
      test::run_shell("date -u -d \"TZ=\\\"$2\\\" $3\" +%Y-%m-%dT%H:%M:%SZ", {zone, local});
  EXPECT_EQ(converted.status, 0) << converted.err;
  return converted.out.substr(0, converted.out.find('\n'));
}

// `istat`'s line for `label` ("Written:") of the entry `address`, read in
// `zone`: "2020-10-27 13:01:00", without the zone's name after it.
std::string istat_time(const test::ScratchDir& dir, const std::string& image,
                       const std::string& address, const std::string& zone,
                       const std::string& label) {
  const test::ToolRun stat =
      test::run_image_script(dir.path, "TZ='" + zone + "' $t istat " + image + " " + address);
  EXPECT_EQ(stat.status, 0) << stat.err;
  for (const std::string& line : test::split_lines(stat.out)) {
    if (line.starts_with(label + "\t")) {
      const std::string time = line.substr(label.size() + 1);
      return time.substr(0, time.find(" ("));
    }
  }
  ADD_FAILURE() << label << " in\n" << stat.out;
  return {};
}

// The address fls gives a name of the root folder.
std::string address_of(const test::ScratchDir& dir, const std::string& image,
                       const std::string& name) {
  const test::ToolRun listed = test::run_image_script(dir.path, "$t fls -p " + image);
  for (const std::string& line : test::split_lines(listed.out)) {
    if (line.ends_with(":\t" + name)) {
      const std::string left = line.substr(0, line.find(":\t"));
      return left.substr(left.rfind(' ') + 1);
    }
  }
  ADD_FAILURE() << name << " in\n" << listed.out;
  return "0";
}

class ScanTimes : public ::testing::Test {
 protected:
  void SetUp() override { SKIP_IMAGES_ON_A_WINDOWS_BUILD(); }
  test::ScratchDir dir_;
};

TEST_F(ScanTimes, ExfatTimesApplyEachEntrysUtcOffset) {
  dir_.write("add_exfat_files.py", ADD_EXFAT_FILES);
  struct File {
    const char* given;                   // for the script
    const char* written;                 // the entry's local modified fields, as istat shows them
    Times utc;                           // the record's times in every zone
    std::map<std::string, Times> local;  // by zone, for times without an offset
  };
  const std::vector<File> files = {
      // 0x80: UTC; a 10 ms count past one second.
      {"utc.bmp,20201027040100,20201027040100,20201027040000,80,80,80,13,113",
       "2020-10-27 04:01:01",
       {{"mtime", "2020-10-27T04:01:01.13Z"},
        {"atime", "2020-10-27T04:00:00Z"},
        {"ctime", ""},
        {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
      // 0xA4: +36 quarter hours, Tokyo's +9 h.
      {"tokyo.bmp,20201027130100,20201027130100,20201027130000,a4,a4,a4,13,13",
       "2020-10-27 13:01:00",
       {{"mtime", "2020-10-27T04:01:00.13Z"},
        {"atime", "2020-10-27T04:00:00Z"},
        {"ctime", ""},
        {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
      // 0xEC: -20 quarter hours, the 7-bit count's sign.
      {"york.bmp,20201026230100,20201026230100,20201026230000,ec,ec,ec,13,13",
       "2020-10-26 23:01:00",
       {{"mtime", "2020-10-27T04:01:00.13Z"},
        {"atime", "2020-10-27T04:00:00Z"},
        {"ctime", ""},
        {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
      // No valid offset: local, read in the machine's zone (New York keeps
      // summer time on that day).
      {"none.bmp,20201027130100,20201027130100,20201027130000,0,0,0,13,13",
       "2020-10-27 13:01:00",
       {},
       {{"UTC",
         {{"mtime", "2020-10-27T13:01:00.13Z"},
          {"atime", "2020-10-27T13:00:00Z"},
          {"ctime", ""},
          {"crtime", "2020-10-27T13:01:00.13Z"}}},
        {"Asia/Tokyo",
         {{"mtime", "2020-10-27T04:01:00.13Z"},
          {"atime", "2020-10-27T04:00:00Z"},
          {"ctime", ""},
          {"crtime", "2020-10-27T04:01:00.13Z"}}},
        {"America/New_York",
         {{"mtime", "2020-10-27T17:01:00.13Z"},
          {"atime", "2020-10-27T17:00:00Z"},
          {"ctime", ""},
          {"crtime", "2020-10-27T17:01:00.13Z"}}}}},
      // Each time with its own offset: +9 h, UTC, -5 h.
      {"mixed.bmp,20201027130100,20201027040100,20201026230000,a4,80,ec,13,13",
       "2020-10-27 04:01:00",
       {{"mtime", "2020-10-27T04:01:00.13Z"},
        {"atime", "2020-10-27T04:00:00Z"},
        {"ctime", ""},
        {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
      // Hour 31 is no time (not the next day's); the others still are.
      {"hour.bmp,20201027040100,20201027310100,20201027040000,80,80,80,13,13",
       "2020-10-27 00:01:00",
       {{"mtime", ""},
        {"atime", "2020-10-27T04:00:00Z"},
        {"ctime", ""},
        {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
      // A zero date with no offset beside times with offsets: the record's
      // times are all from their offsets, whatever the machine's zone.
      {"zacc.bmp,20201027040100,20201027040100,0,80,80,0,13,13",
       "2020-10-27 04:01:00",
       {{"mtime", "2020-10-27T04:01:00.13Z"},
        {"atime", ""},
        {"ctime", ""},
        {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
      // Zero dates with only the 10 ms count set: no time.
      {"zero.bmp,20201027040100,0,0,80,80,80,13,22",
       "0000-00-00 00:00:00",
       {{"mtime", ""}, {"atime", ""}, {"ctime", ""}, {"crtime", "2020-10-27T04:01:00.13Z"}},
       {}},
  };
  std::string script =
      "$t truncate -s 8M exfat.img; $t mkfs.exfat exfat.img >/dev/null\n"
      "$t python3 add_exfat_files.py exfat.img";
  for (const File& file : files) {
    script += std::string(" '") + file.given + "'";
  }
  const test::ToolRun made =
      test::run_image_script(dir_.path, script + "\n$t fsck.exfat -n exfat.img");
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  for (const char* zone : ZONES) {
    SCOPED_TRACE(zone);
    const std::map<std::string, Times> records = scan_times(dir_, "exfat.img", zone);
    for (File file : files) {
      const std::string name = std::string(file.given).substr(0, std::string(file.given).find(','));
      SCOPED_TRACE(name);
      // Offsets give UTC; a file with a time without one names the zone.
      const bool local = !file.local.empty();
      Times& want = local ? file.local.at(zone) : file.utc;
      want["time_zone"] = local ? zone : "UTC";
      want["time_zone_from"] = local ? "TZ on this computer" : "the file system's UTC offsets";
      // The library reads the entry's local fields and ignores the offset:
      // istat shows them as written in every zone.
      EXPECT_EQ(
          istat_time(dir_, "exfat.img", address_of(dir_, "exfat.img", name), zone, "Written:"),
          file.written);
      const auto record = records.find(name);
      ASSERT_NE(record, records.end());
      EXPECT_EQ(record->second, want);
    }
  }
}

TEST_F(ScanTimes, ExtTimesAreTheKernelsReading) {
  std::filesystem::create_directories(dir_.path / "tree");
  dir_.write("tree/late.bmp", "late");
  struct Inode {
    const char* mke2fs;                        // inode size option
    std::vector<const char*> fields;           // debugfs set_inode_field arguments
    const char* istat_field;                   // an istat line showing the library's reading
    const char* istat_shows;                   // in UTC
    std::map<std::string, std::string> times;  // the record's, in every zone
  };
  const std::vector<Inode> inodes = {
      // 256-byte inodes: 2200 takes an epoch bit; 1960 none, a signed
      // field; a nanosecond count of 2^30 - 1 is no fraction of a second.
      {"-I 256",
       {"mtime 22000101000000", "atime @-315619200", "ctime @1600000000", "ctime_extra 0xFFFFFFFC",
        "crtime @1900000000", "crtime_extra 0x773593FC"},
       "File Modified:",
       "2063-11-24 17:31:44.000000000",
       {{"mtime", "2200-01-01T00:00:00.000000000Z"},
        {"atime", "1960-01-01T00:00:00.000000000Z"},
        {"ctime", "2020-09-13T12:26:40Z"},
        {"crtime", "2030-03-17T17:46:40.499999999Z"}}},
      // 128-byte inodes: signed 32-bit seconds, no creation time.
      {"-I 128",
       {"mtime @1600000000", "atime @-315619200", "ctime @2000000000"},
       "Accessed:",
       "2096-02-06 06:28:16",
       {{"mtime", "2020-09-13T12:26:40Z"},
        {"atime", "1960-01-01T00:00:00Z"},
        {"ctime", "2033-05-18T03:33:20Z"},
        {"crtime", ""}}},
  };
  for (const Inode& inode : inodes) {
    SCOPED_TRACE(inode.mke2fs);
    std::string script = std::string("rm -f ext4.img; $t mke2fs -q -t ext4 ") + inode.mke2fs +
                         " -d tree ext4.img 8M 2>/dev/null\n";
    for (const char* field : inode.fields) {
      script +=
          std::string("$t debugfs -w -R 'sif /late.bmp ") + field + "' ext4.img 2>/dev/null\n";
    }
    const test::ToolRun made = test::run_image_script(dir_.path, script);
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string address = address_of(dir_, "ext4.img", "late.bmp");
    for (const char* zone : ZONES) {
      SCOPED_TRACE(zone);
      if (std::string(zone) == "UTC") {
        EXPECT_TRUE(istat_time(dir_, "ext4.img", address, zone, inode.istat_field)
                        .starts_with(inode.istat_shows));
      }
      const std::map<std::string, Times> records = scan_times(dir_, "ext4.img", zone);
      const auto record = records.find("late.bmp");
      ASSERT_NE(record, records.end());
      Times want = inode.times;
      want["time_zone"] = "UTC";
      want["time_zone_from"] = "the file system";
      EXPECT_EQ(record->second, want);
    }
  }
}

// FAT keeps local times with no zone: each is istat's local reading (the
// fields as written) turned into UTC in the zone the scan reads FAT in, TZ's
// or --fat-timezone's, which every record and the summary name. The access
// day is a date in every zone: read as a time at local midnight, east of
// UTC it fell on the day before.
TEST_F(ScanTimes, FatTimesAreReadInTheZoneEachOutputNames) {
  dir_.write("a.bmp", "BM");
  // Z.BMP's creation date zeroed, its 10 ms count left set: no time.
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    TZ=UTC touch -d "2025-10-05 00:30:00" a.bmp
    $t truncate -s 2M fat.img; $t mkfs.fat fat.img >/dev/null
    TZ=UTC $t mcopy -m -i fat.img a.bmp ::A.BMP
    TZ=UTC $t mcopy -m -i fat.img a.bmp ::Z.BMP
    python3 - <<'PY'
with open('fat.img', 'r+b') as f:
    image = bytearray(f.read())
    at = image.find(b'Z       BMP')
    image[at + 13] = 0x22
    image[at + 14:at + 18] = bytes(4)
    f.seek(0)
    f.write(image)
PY
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string address = address_of(dir_, "fat.img", "A.BMP");
  struct Run {
    const char* tz;
    const char* fat_zone;  // --fat-timezone, or empty
    const char* read_in;
    const char* from;
  };
  const Run runs[] = {
      {"UTC", "", "UTC", "TZ on this computer"},
      {"Asia/Tokyo", "", "Asia/Tokyo", "TZ on this computer"},
      {"America/New_York", "", "America/New_York", "TZ on this computer"},
      {"Asia/Tokyo", "Europe/Berlin", "Europe/Berlin", "option --fat-timezone"},
      // A TZ glibc does not know is UTC, and said so, not sworn to as named.
      {"Europe/Berln", "", "UTC", "TZ on this computer names no zone (Europe/Berln): UTC"},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(std::string(run.tz) + " " + run.fat_zone);
    std::string summary;
    const std::map<std::string, Times> records =
        scan_times(dir_, "fat.img", run.tz, run.fat_zone, &summary);
    const auto record = records.find("A.BMP");
    ASSERT_NE(record, records.end());
    const std::string written = istat_time(dir_, "fat.img", address, run.read_in, "Written:");
    EXPECT_EQ(written, "2025-10-05 00:30:00");
    const std::string accessed = istat_time(dir_, "fat.img", address, run.read_in, "Accessed:");
    const std::string created = istat_time(dir_, "fat.img", address, run.read_in, "Created:");
    const Times want = {{"mtime", utc_of(written, run.read_in)},
                        {"atime", accessed.substr(0, 10)},
                        {"ctime", ""},
                        {"crtime", utc_of(created, run.read_in).insert(19, ".00")},
                        {"time_zone", run.read_in},
                        {"time_zone_from", run.from}};
    EXPECT_EQ(record->second, want);
    EXPECT_EQ(
        istat_time(dir_, "fat.img", address_of(dir_, "fat.img", "Z.BMP"), run.read_in, "Created:"),
        "0000-00-00 00:00:00");
    ASSERT_TRUE(records.contains("Z.BMP"));
    EXPECT_EQ(records.at("Z.BMP").at("crtime"), "");
    EXPECT_EQ(records.at("Z.BMP").at("mtime"), want.at("mtime"));
    EXPECT_NE(summary.find(std::string("vauldry-scan: FAT local times read in ") + run.read_in +
                           " (from " + run.from + ")\n"),
              std::string::npos)
        << summary;
  }
}

}  // namespace
}  // namespace vauldry
