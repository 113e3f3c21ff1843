// A Windows build against this one: the same tree, the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

TEST(ScanPlatforms, WindowsBuildGivesTheRecordsOfThisBuild) {
  if (!test::detector_is_windows_build()) {
    GTEST_SKIP() << "needs a Windows build ($VAULDRY_SCAN, $VAULDRY_WINDOWS_BUILD) to compare";
  }
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree/подпапка");
  const test::BmpLayout layout{.width = 90, .height = 7};
  const std::string names[] = {
      "tree/кириллица.bmp",        "tree/ελληνικά.bmp",   "tree/漢字.bmp",
      "tree/emoji \U0001F600.bmp", "tree/with blank.bmp", "tree/renamed carrier.jpg",
      "tree/подпапка/δεύτερο.BMP", "tree/plain.bmp",
  };
  int number = 0;
  for (const std::string& name : names) {
    std::string picture = test::make_bmp(layout);
    if (number++ % 2 == 0) {
      test::hide_message(picture, layout, "message " + name);
    }
    dir.write(name, picture);
  }
  dir.write("tree/notes.txt", "not a picture");
  for (const char* format : {"jsonl", "text", "csv"}) {
    SCOPED_TRACE(format);
    const test::ToolRun native = test::run_process(
        {VAULDRY_NATIVE_SCAN_PATH, "--all", "--format", format, dir.path_of("tree")});
    const test::ToolRun windows =
        test::run_scanner_process({"--all", "--format", format, dir.path_of("tree")});
    EXPECT_EQ(windows.status, native.status);
    EXPECT_EQ(windows.err, "");
    // Line ends apart (CR LF for text and CSV there, read as LF here).
    const auto lines_of = [](const std::string& text) {
      std::vector<std::string> lines = test::split_lines(text);
      for (std::string& line : lines) {
        if (line.ends_with('\r')) {
          line.pop_back();
        }
      }
      return lines;
    };
    const std::vector<std::string> expected = lines_of(native.out);
    const std::vector<std::string> got = lines_of(windows.out);
    ASSERT_EQ(got.size(), std::size(names) + (std::string(format) == "csv" ? 2 : 1));
    ASSERT_EQ(got.size(), expected.size());
    // The file's times and digests are each system's own: FILETIMEs keep
    // 100 ns and no change time, and that build has no libcrypto.
    const char* facts[] = {"mtime",    "atime",     "ctime",      "crtime",
                           "file_md5", "file_sha1", "file_sha256"};
    // In CSV the cells of those columns are left out, found by the header
    // (no cell of these records holds a comma); the times' zone goes with
    // them there (JSON keeps it: the two builds agree on it).
    const std::vector<std::string> header = test::csv_cells(expected.at(0));
    const auto without_facts = [&](const std::string& line) {
      const std::vector<std::string> cells = test::csv_cells(line);
      std::string kept;
      for (std::size_t c = 0; c < cells.size() && c < header.size(); ++c) {
        const bool fact =
            std::find(std::begin(facts), std::end(facts), header[c]) != std::end(facts) ||
            header[c] == "time_zone" || header[c] == "time_zone_from";
        if (!fact) {
          kept += cells[c] + ",";
        }
      }
      return kept;
    };
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (std::string(format) == "jsonl") {
        nlohmann::json windows_record = nlohmann::json::parse(got[i]);
        nlohmann::json native_record = nlohmann::json::parse(expected[i]);
        for (const char* fact : facts) {
          windows_record.erase(fact);
          native_record.erase(fact);
        }
        EXPECT_EQ(windows_record, native_record);
      } else if (std::string(format) == "csv") {
        EXPECT_EQ(without_facts(got[i]), without_facts(expected[i]));
      } else {
        EXPECT_EQ(got[i], expected[i]);
      }
    }
  }
}

}  // namespace
}  // namespace vauldry
