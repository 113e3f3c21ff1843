// Extraction: the hidden bytes of the top row, byte for byte, with their
// SHA-256; partial when the row holds less than the length; never over an
// existing file; names that stay inside the folder whatever the picture's
// name.
#include "scan/evidence/extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scan/records/output_format.h"
#include "scan/scanner.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/json_records.h"
#include "support/report_text.h"
#include "support/scan_in_process.h"
#include "support/scratch_dir.h"

namespace vauldry::scan {
namespace {

// A message of `size` bytes of every value, so a wrong nibble order or pair
// shows.
std::string message_of(std::size_t size) {
  std::string message;
  for (std::size_t i = 0; i < size; ++i) {
    message += static_cast<char>((i * 37 + 11) & 0xFF);
  }
  return message;
}

TEST(Extraction, TopRowMessagesComeOutByteForByte) {
  struct Case {
    test::BmpLayout layout;
    std::size_t message_size;  // the length the picture's length field says
    std::size_t expected;      // bytes the top row holds of it
  };
  // Width 64 holds 28 bytes after the length; 400 holds 196, its row (1,200
  // bytes) running past the 1,024-byte window; 21 holds 6.
  const std::vector<Case> cases = {
      {{.width = 64, .height = 8}, 5, 5},
      {{.width = 64, .height = 8}, 28, 28},
      {{.width = 64, .height = 8}, 29, 28},
      {{.width = 400, .height = 3}, 196, 196},
      {{.width = 400, .height = -3}, 150, 150},
      {{.width = 401, .height = 5, .pixel_data_offset = 133}, 197, 196},
      {{.width = 21, .height = 9}, 40, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("width " + std::to_string(c.layout.width) + ", height " +
                 std::to_string(c.layout.height) + ", length " + std::to_string(c.message_size));
    const test::ScratchDir dir;
    const std::string message = message_of(c.message_size);
    const std::string picture = dir.write("p.bmp", test::make_carrier(c.layout, message));
    const test::ScanRun scan =
        test::scan_in_process({"--format", "jsonl", "--extract", dir.path_of("out"), picture});
    ASSERT_EQ(scan.status, EXIT_FOUND) << scan.err;
    const nlohmann::json record = test::json_records(scan.out).at(0);
    const std::string expected = message.substr(0, c.expected);
    const std::string extracted =
        test::read_file(dir.path_of("out/" + record["extracted"].get<std::string>()));
    EXPECT_EQ(extracted, expected);
    EXPECT_EQ(record["extracted_bytes"], c.expected);
    EXPECT_EQ(record["complete"], c.expected == c.message_size);
    EXPECT_EQ(record["sha256"], sha256_hex({reinterpret_cast<const std::uint8_t*>(extracted.data()),
                                            extracted.size()}));
  }
}

TEST(Extraction, Sha256IsTheStandardOne) {
  // FIPS 180-2's examples, through a whole scan: "abc" hidden in a picture.
  const test::ScratchDir dir;
  const std::string picture =
      dir.write("abc.bmp", test::make_carrier({.width = 64, .height = 8}, "abc"));
  const test::ScanRun scan =
      test::scan_in_process({"--format", "jsonl", "--extract", dir.path_of("out"), picture});
  EXPECT_EQ(test::json_records(scan.out).at(0)["sha256"],
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Extraction, EveryFormatSaysWhereTheBytesWent) {
  const test::ScratchDir dir;
  dir.write("a.bmp", test::make_carrier({.width = 64, .height = 8}, "hello"));
  dir.write("plain.bmp", test::make_flat_bmp({.width = 64, .height = 8}, 0xFF));
  const std::string out = dir.path_of("out");
  const std::string sha = sha256_hex({reinterpret_cast<const std::uint8_t*>("hello"), 5});

  const test::ScanRun text = test::scan_in_process({"--extract", out, dir.path_of("a.bmp")});
  EXPECT_EQ(text.out, dir.path_of("a.bmp") + ": hidden (likely), length 5: \"hello\", extracted " +
                          "000001-a.bmp.bin (5 bytes, complete, sha256 " + sha + ")" +
                          TEXT_LINE_END);

  const test::ScanRun csv =
      test::scan_in_process({"--format", "csv", "--extract", out, dir.path.string()});
  const std::vector<std::string> rows = test::split_lines(csv.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(test::without_file_facts(rows[0]).ends_with(
      ",error,extracted,extracted_bytes,complete,sha256,preview_missing"));
  EXPECT_TRUE(
      test::without_file_facts(rows[1]).ends_with(",,000001-a.bmp.2.bin,5,true," + sha + ",0"))
      << rows[1];
  EXPECT_NE(rows[2].find(",none,"), std::string::npos) << rows[2];
  EXPECT_TRUE(test::without_file_facts(rows[2]).ends_with(",,,,,,")) << rows[2];

  // Without --extract the records have no extraction fields.
  const test::ScanRun plain = test::scan_in_process({"--format", "csv", dir.path_of("a.bmp")});
  EXPECT_TRUE(test::without_file_facts(test::split_lines(plain.out)[0])
                  .ends_with(",preview,error,preview_missing"));
  EXPECT_EQ(
      test::json_records(test::scan_in_process({"--format", "jsonl", dir.path_of("a.bmp")}).out)
          .at(0)
          .count("sha256"),
      0u);
}

TEST(Extraction, NeverOverwritesAndNeverFollowsALink) {
  const test::ScratchDir dir;
  const std::string picture =
      dir.write("x.bmp", test::make_carrier({.width = 64, .height = 8}, "second"));
  const std::string out = dir.path_of("out");
  std::filesystem::create_directories(out);
  // An earlier run's file, and a link planted where the next name would be.
  test::write_file(out + "/000001-x.bmp.bin", "earlier evidence");
  const std::string target = dir.write("target", "not to be touched");
  std::filesystem::create_symlink(target, out + "/000001-x.bmp.2.bin");

  const test::ScanRun first =
      test::scan_in_process({"--format", "jsonl", "--extract", out, picture});
  EXPECT_EQ(test::json_records(first.out).at(0)["extracted"], "000001-x.bmp.3.bin");
  const test::ScanRun second =
      test::scan_in_process({"--format", "jsonl", "--extract", out, picture});
  EXPECT_EQ(test::json_records(second.out).at(0)["extracted"], "000001-x.bmp.4.bin");

  EXPECT_EQ(test::read_file(out + "/000001-x.bmp.bin"), "earlier evidence");
  EXPECT_EQ(test::read_file(target), "not to be touched");
  EXPECT_EQ(test::read_file(out + "/000001-x.bmp.3.bin"), "second");
  EXPECT_EQ(test::read_file(out + "/000001-x.bmp.4.bin"), "second");
}

TEST(Extraction, SafeBaseNames) {
  const std::string two_byte_character = "\xC3\xA9";  // é
  std::string long_name;
  for (int i = 0; i < 100; ++i) {
    long_name += two_byte_character;
  }
  std::string cafe = "caf";  // built with +=: g++ 12 warns falsely on "literal" + string
  cafe += two_byte_character;
  cafe += ".bmp";
  std::string x_long_name = "x";
  x_long_name += long_name;
  std::string x_cut = "x";
  x_cut += long_name.substr(0, 158);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dir/../x", "x"},
      {"../x", "x"},
      {"/evidence/.hidden", "_hidden"},
      {"..bmp", "__bmp"},
      {"a.b.bmp", "a.b.bmp"},
      {"line\nbreak.bmp", "line_break.bmp"},
      {"tab\t\x7F.bmp", "tab__.bmp"},
      {"latin1-\xE9t\xE9.bmp", "latin1-_t_.bmp"},
      {"cut-\xE2\x82.bmp", "cut-_.bmp"},  // one maximal ill-formed sequence, one "_"
      {"back\\slash.bmp", "back_slash.bmp"},
      {"<img src=x onerror=alert(1)>.bmp", "_img src=x onerror=alert(1)_.bmp"},
      {"a:b|c?d*e\"f.bmp", "a_b_c_d_e_f.bmp"},
      {cafe, cafe},
      {"dir/", "unnamed"},
      {"", "unnamed"},
      {long_name, long_name.substr(0, 160)},
      {x_long_name, x_cut},  // cut before a split character
  };
  for (const auto& [path, safe] : cases) {
    EXPECT_EQ(safe_base_name(path), safe) << display_path(path);
  }
  EXPECT_EQ(extraction_name(42, "/a/b.bmp"), "000042-b.bmp.bin");
  EXPECT_EQ(extraction_name(1234567, ".b", 3), "1234567-_b.3.bin");
}

#ifndef _WIN32
TEST(Extraction, HostileNamesGiveSafeFilesInsideTheFolder) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  const std::vector<std::string> names = {".hidden.bmp", "new\nline.bmp", "bad-\xFF\xFE.bmp", "-rf",
                                          "x'$(touch pwned)'.bmp"};
  for (const std::string& name : names) {
    dir.write("tree/" + name, test::make_carrier({.width = 64, .height = 8}, name));
  }
  const std::string out = dir.path_of("tree/out");  // inside the tree: walks leave it out
  const test::ScanRun scan =
      test::scan_in_process({"--format", "jsonl", "--extract", out, dir.path_of("tree")});
  ASSERT_EQ(scan.status, EXIT_FOUND) << scan.err;
  std::set<std::string> recorded;
  for (const nlohmann::json& record : test::json_records(scan.out)) {
    ASSERT_EQ(record["verdict"], "hidden") << record.dump();
    recorded.insert(record["extracted"].get<std::string>());
  }
  std::set<std::string> written;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    ASSERT_TRUE(entry.is_regular_file());
    const std::string name = entry.path().filename().string();
    bool replaced = false;
    valid_utf8(name, replaced);
    EXPECT_FALSE(replaced) << display_path(name);
    EXPECT_EQ(name.find_first_of("/\\\n\t"), std::string::npos) << display_path(name);
    EXPECT_NE(name.front(), '.');
    written.insert(name);
  }
  EXPECT_EQ(written, recorded);
  EXPECT_EQ(written.size(), names.size());
  EXPECT_FALSE(std::filesystem::exists(dir.path / "pwned"));
}

TEST(Extraction, AStreamGivesTheRestOfItsTopRowToo) {
  // A FIFO is read forward once: the row's bytes past the 1,024-byte window
  // come from the same pass.
  const test::ScratchDir dir;
  const std::string message = message_of(190);
  const std::string picture = test::make_carrier({.width = 400, .height = -3}, message);
  const std::string fifo = dir.path_of("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { test::write_file(fifo, picture); });
  const test::ScanRun scan =
      test::scan_in_process({"--format", "jsonl", "--extract", dir.path_of("out"), fifo});
  writer.join();
  const nlohmann::json record = test::json_records(scan.out).at(0);
  EXPECT_EQ(record["complete"], true) << scan.out;
  EXPECT_EQ(test::read_file(dir.path_of("out/" + record["extracted"].get<std::string>())), message);
}

TEST(Extraction, AFolderThatCannotBeMadeStopsTheRunBeforeTheScan) {
  const test::ScratchDir dir;
  const std::string picture =
      dir.write("x.bmp", test::make_carrier({.width = 64, .height = 8}, "x"));
  dir.write("file", "a file where the folder should be");
  const test::ScanRun scan = test::scan_in_process({"--extract", dir.path_of("file/out"), picture});
  EXPECT_EQ(scan.status, EXIT_TROUBLE);
  EXPECT_EQ(scan.out, "");
  EXPECT_EQ(scan.err, "vauldry-scan: cannot use " + dir.path_of("file/out") +
                          " for extraction: Not a directory\n");
}

// A named path is always reported: an extraction folder that is or holds
// one is refused before the scan; one inside a walked tree is skipped and
// counted; a listed path that is the folder gets an error record.
TEST(Extraction, TheFolderNeverSwallowsANamedPath) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "same/out");
  dir.write("same/a.bmp", test::make_carrier({.width = 64, .height = 8}, "found"));
  for (const std::string& folder : {dir.path_of("same"), dir.path.string()}) {
    const test::ScanRun refused = test::scan_in_process({"--extract", folder, dir.path_of("same")});
    EXPECT_EQ(refused.status, EXIT_TROUBLE) << folder;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "vauldry-scan: --extract " + folder + " is or holds " +
                               dir.path_of("same") +
                               ", which is to be scanned: choose another folder\n"
                               "Run with --help for more information.\n");
  }
  const test::ScanRun inside = test::scan_in_process(
      {"--summary", "--extract", dir.path_of("same/out"), dir.path_of("same")});
  EXPECT_EQ(inside.status, EXIT_FOUND);
  EXPECT_EQ(test::split_lines(inside.out).size(), 1u);
  EXPECT_NE(inside.err.find("done: 1 files"), std::string::npos) << inside.err;
  const std::string list = dir.write("list", dir.path_of("same/out") + "\n");
  const test::ScanRun listed =
      test::scan_in_process({"--extract", dir.path_of("same/out"), "--files-from", list});
  EXPECT_EQ(listed.status, EXIT_TROUBLE);
  EXPECT_EQ(listed.out, dir.path_of("same/out") + ": error: the extraction folder of this scan" +
                            TEXT_LINE_END);
}

// After a stop every file in the folder has its record. The first file's
// open waits until the other worker has extracted many later findings,
// then the stop comes: none of those records may be written, so none of
// their files may stay.
TEST(Extraction, AStopLeavesNoFileWithoutItsRecord) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  for (int i = 0; i < 200; ++i) {
    dir.write("tree/" + std::to_string(1000 + i) + ".bmp",
              test::make_carrier({.width = 64, .height = 2}, std::to_string(i) + " hidden"));
  }
  std::mutex mutex;
  std::condition_variable opened;
  int other_opens = 0;
  std::atomic<int> stop{0};
  FileAccess access = system_file_access();
  access.stop = [&] { return stop.load(); };
  access.open = [&](const FileTarget& file, OpenHow how) {
    std::unique_lock lock(mutex);
    if (file.name == "1000.bmp") {
      opened.wait_for(lock, std::chrono::seconds(20), [&] { return other_opens >= 30; });
      stop = SIGINT;
    } else {
      ++other_opens;
      opened.notify_all();
    }
    return system_open(file, how);
  };
  const test::ScanRun scan = test::scan_in_process(
      {"-j", "2", "--format", "jsonl", "--extract", dir.path_of("out"), dir.path_of("tree")},
      access);
  EXPECT_EQ(scan.status, 128 + SIGINT);
  EXPECT_GE(other_opens, 30);
  std::set<std::string> named;
  for (const nlohmann::json& record : test::json_records(scan.out)) {
    named.insert(record["extracted"].get<std::string>());
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path / "out")) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, named);
}
#endif

// Output that fails part way (a full disk): the files left in the folder
// are exactly those the whole records written name, at whatever byte the
// output fills.
TEST(Extraction, OutputThatFailsLeavesNoFileWithoutItsRecord) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "tree");
  for (int i = 0; i < 300; ++i) {
    dir.write("tree/" + std::to_string(1000 + i) + ".bmp",
              test::make_carrier({.width = 64, .height = 2}, std::to_string(i) + " hidden"));
  }
  for (const std::size_t room : {std::size_t{1000}, std::size_t{20000}, std::size_t{100000}}) {
    SCOPED_TRACE(room);
    const std::string out = dir.path_of("out-" + std::to_string(room));
    const test::ScanRun scan = test::scan_in_process(
        {"-j", "4", "--format", "jsonl", "--extract", out, dir.path_of("tree")},
        system_file_access(), room);
    EXPECT_EQ(scan.status, 2);
    std::set<std::string> named;
    for (const std::string& line : test::split_lines(scan.out)) {
      const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) {  // the last line may be cut
        named.insert(record["extracted"].get<std::string>());
      }
    }
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
      files.insert(entry.path().filename().string());
    }
    EXPECT_TRUE(std::includes(named.begin(), named.end(), files.begin(), files.end()))
        << files.size() << " files, " << named.size() << " named";
    EXPECT_LT(files.size(), 300u);
    if (room == 100000) {
      EXPECT_GT(files.size(), 0u);  // records flushed before the failure keep their files
    }
  }
}

}  // namespace
}  // namespace vauldry::scan
