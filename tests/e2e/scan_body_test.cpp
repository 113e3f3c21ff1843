// The bodyfile (--format body): what The Sleuth Kit's `fls -m` writes for
// the same files of an image, read back through `mactime -b`, with each
// record's verdict in the name's tail.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/image_tools.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// One line of `mactime -d`: when, which times (macb), the file's size,
// inode and name; not its mode, owner or group, which the scan does not keep.
struct TimelineEntry {
  std::string date;
  std::string size;
  std::string macb;
  std::string inode;
  std::string name;
  auto operator<=>(const TimelineEntry&) const = default;
};

void PrintTo(const TimelineEntry& entry, std::ostream* out) {
  *out << '\n'
       << entry.date << ' ' << entry.size << ' ' << entry.macb << ' ' << entry.inode << ' '
       << entry.name;
}

// `mactime -d -y` lines, `Date,Size,Type,Mode,UID,GID,Meta,"File Name"`.
std::vector<TimelineEntry> timeline_entries(const std::string& csv) {
  std::vector<TimelineEntry> entries;
  for (const std::string& line : test::split_lines(csv)) {
    if (line.starts_with("Date,")) {
      continue;
    }
    std::vector<std::string> cells;
    std::size_t at = 0;
    for (int cell = 0; cell < 7; ++cell) {
      const std::size_t comma = line.find(',', at);
      EXPECT_NE(comma, std::string::npos) << line;
      if (comma == std::string::npos) {
        return entries;
      }
      cells.push_back(line.substr(at, comma - at));
      at = comma + 1;
    }
    std::string name = line.substr(at);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    entries.push_back({cells[0], cells[1], cells[2], cells[6], name});
  }
  return entries;
}

// The name without the verdict the scanner adds last: " (hidden)".
std::string without_verdict(const std::string& name) {
  const std::size_t open = name.rfind(" (");
  EXPECT_TRUE(open != std::string::npos && name.ends_with(")")) << name;
  return open == std::string::npos ? name : name.substr(0, open);
}

class ScanBody : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (test::detector_is_windows_build()) {
      return;
    }
    dir_ = new test::ScratchDir;
    std::filesystem::create_directories(dir_->path / "tree" / "sub");
    dir_->write("tree/live.bmp", test::make_carrier({.width = 64, .height = 8}, "kept here"));
    dir_->write("tree/sub/gone.bmp", test::make_carrier({.width = 48, .height = 6}, "was here"));
    dir_->write("tree/plain.bmp", test::make_bmp({.width = 40, .height = 6}));
    dir_->write("tree/notes.txt", "nothing to see here\n");
    // Times apart from each other and from now, so each column is tested.
    const test::ToolRun made = test::run_image_script(dir_->path.string(), R"SH(
      export TZ=UTC
      touch -m -d '2021-03-04 05:06:07' tree/live.bmp
      touch -m -d '2019-11-12 13:14:16' tree/sub/gone.bmp
      touch -a -d '2022-07-08 09:10:11' tree/live.bmp tree/sub/gone.bmp
      $t truncate -s 40M fat.img; $t mkfs.fat -F 32 fat.img >/dev/null
      $t mcopy -m -s -i fat.img tree/* ::/
      $t mdel -i fat.img ::/sub/gone.bmp
      $t mke2fs -q -t ext4 -d tree ext4.img 8M
      $t debugfs -w -R 'rm sub/gone.bmp' ext4.img 2>/dev/null
    )SH");
    ASSERT_EQ(made.status, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static test::ScratchDir* dir_;
};
test::ScratchDir* ScanBody::dir_ = nullptr;

// On FAT and ext4, a live and a deleted carrier among other files: every
// record's entries in the scanner's timeline are fls's for that name
// (dates of all four times, size, inode), fls has no entry for those names that
// the scanner lacks, and the two carriers, only they, say "(hidden)".
TEST_F(ScanBody, MactimeReadsWhatFlsGivesForTheSameFilesWithTheVerdicts) {
  SKIP_IMAGES_ON_A_WINDOWS_BUILD();
  // In UTC and east of it, where FAT's access day read as a time would
  // fall on the day before: the scanner and fls read FAT's local times in
  // the same zone.
  for (const std::string zone : {"UTC", "Asia/Tokyo"})
    for (const std::string image : {"fat.img", "ext4.img"}) {
      SCOPED_TRACE(image + " in " + zone);
      const test::ToolRun scan =
          test::run_scanner_shell(std::string("cd \"$3\" && TZ=\"$4\" ") + test::IMAGE_TIME_LIMIT +
                                      "\"$2\" --format body --all --image \"$5\"",
                                  {dir_->path.string(), zone, image});
      ASSERT_EQ(scan.status, 1) << scan.err;  // findings
      dir_->write(image + ".scan.body", scan.out);
      const test::ToolRun timelines =
          test::run_image_script(dir_->path.string(), "export TZ=" + zone + "; I=" + image + R"SH(
      $t fls -m "$I/" -r "$I" > "$I.fls.body"
      $t mactime -b "$I.fls.body" -z UTC -d -y > "$I.fls.csv"
      $t mactime -b "$I.scan.body" -z UTC -d -y > "$I.scan.csv"
    )SH");
      ASSERT_EQ(timelines.status, 0) << timelines.err;
      const std::vector<TimelineEntry> scanned =
          timeline_entries(test::read_file(dir_->path_of(image + ".scan.csv")));
      const std::vector<TimelineEntry> listed =
          timeline_entries(test::read_file(dir_->path_of(image + ".fls.csv")));

      std::set<std::string> names;
      std::set<std::string> findings;
      std::multiset<TimelineEntry> ours;
      for (TimelineEntry entry : scanned) {
        if (entry.name.ends_with(" (hidden)")) {
          findings.insert(entry.name);
        }
        entry.name = without_verdict(entry.name);
        names.insert(entry.name);
        ours.insert(entry);
      }
      std::multiset<TimelineEntry> theirs;
      for (const TimelineEntry& entry : listed) {
        if (names.contains(entry.name)) {
          theirs.insert(entry);
        }
      }
      EXPECT_EQ(names.size(), 4u) << scan.out;  // three pictures and the text file
      EXPECT_EQ(ours, theirs) << scan.out;
      EXPECT_EQ(findings.size(), 2u) << scan.out;
      for (const std::string& finding : findings) {
        EXPECT_TRUE(finding.find("live.bmp") != std::string::npos ||
                    finding.ends_with(".bmp (deleted) (hidden)"))
            << finding;
      }
      // The deleted carrier is in the comparison, with a time of its own.
      EXPECT_TRUE(zone != "UTC" ||
                  std::any_of(theirs.begin(), theirs.end(),
                              [](const TimelineEntry& entry) {
                                return entry.name.ends_with(" (deleted)") &&
                                       entry.date.starts_with("2019-11-12T13:14:1") &&
                                       entry.macb[0] == 'm';
                              }))
          << test::read_file(dir_->path_of(image + ".fls.csv"));
    }
}

}  // namespace
}  // namespace vauldry
