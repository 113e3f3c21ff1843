// The scanner and the detector on the same files: every number the scanner
// gives must be the one the detector prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "scan/records/output_format.h"
#include "support/bmp_builder.h"
#include "support/embedder.h"
#include "support/member_parity.h"
#include "support/report_findings.h"
#include "support/report_text.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"

namespace vauldry {
namespace {

// The bytes a preview stands for: "\\" is a backslash, "\xHH" one byte.
std::string preview_bytes(const std::string& preview) {
  std::string bytes;
  for (std::size_t at = 0; at < preview.size(); ++at) {
    // Traced on \x41b: the digits 41 become one byte and at moves by 3, then the loop's own step
    // brings it to b. For a backslash in last place, operator[] at size() gives a null character,
    // so the comparison stays in bounds.
    if (preview[at] == '\\' && preview[at + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(preview.substr(at + 2, 2), nullptr, 16));
      at += 3;
    } else {
      bytes += preview[at];
      // An escaped backslash is consumed as a pair, so the second one cannot start a byte: \\x41
      // gives a backslash and the text x41.
      at += preview[at] == '\\' ? 1 : 0;
    }
  }
  return bytes;
}

// Shared by corpus() and the cut check in the first test, which must agree on where the top row
// starts. Its 50 pixels take 150 bytes, and with a positive height the top row is stored last, so
// a cut inside it leaves everything before it whole.
const test::BmpLayout CUT_LAYOUT{.width = 50, .height = 4};

// Pictures of every shape the two programs must agree on.
std::map<std::string, std::string> corpus() {
  // Each name is both the file name on disk and the key its bytes are looked up by; a repeated
  // name would replace the earlier picture.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VAULDRY_REGRESSIONS_DIR)) {
    files["regression-" + entry.path().filename().string()] = test::read_file(entry.path());
  }
  files["sample.bmp"] =
      test::read_file(std::string(VAULDRY_SOURCE_DIR) + "/examples/hidden-message.bmp");
  int number = 0;
  // Rows are padded to a multiple of four bytes: widths 1, 33 and 341 need one byte, 7 needs
  // three, 64 none. Three heights and five offsets make 75 pictures.
  for (const std::int32_t width : {1, 7, 33, 64, 341}) {
    for (const std::int32_t height : {1, 5, -5}) {
      for (const std::uint32_t offset : {0u, 26u, 54u, 133u, 1u << 20}) {
        const test::BmpLayout layout{.width = width, .height = height, .pixel_data_offset = offset};
        std::string picture = test::make_bmp(layout);
        test::hide_message(picture, layout, "parity " + std::to_string(number));
        files["built-" + std::to_string(number++) + ".bmp"] = picture;
      }
    }
  }
  files["black.bmp"] = test::make_flat_bmp({.width = 40, .height = 9}, 0x00);
  files["black-top-down.bmp"] = test::make_flat_bmp({.width = 40, .height = -9}, 0x00);
  std::string carrier = test::make_bmp(CUT_LAYOUT);
  test::hide_message(carrier, CUT_LAYOUT, "cut at many points");
  const std::size_t top = test::top_row_offset(CUT_LAYOUT);
  // 29 bytes split the two-byte bit depth at 28, and 53 is one short of the usual 54 bytes of
  // headers. In the top row, 24 bytes are the four pixel pairs of the length, so 23, 24 and 25
  // straddle its end, and 149 lacks the last pixel's last byte.
  for (const std::size_t cut :
       {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{29}, std::size_t{31},
        std::size_t{32}, std::size_t{33}, std::size_t{53}, top - 1, top, top + 1, top + 12,
        top + 23, top + 24, top + 25, top + 100, top + 149}) {
    files["cut-" + std::to_string(cut) + ".bmp"] = carrier.substr(0, cut);
  }
  // The fixed seed gives the same files on each run. They share one generator, so an added or
  // removed draw changes the files after it.
  std::mt19937 random(20261213);
  for (int i = 0; i < 120; ++i) {
    std::string bytes(random() % 1500, '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(random() & 0xFF);
    }
    // Every fourth file stays pure noise. The size check keeps the header writes, which reach byte
    // 29, inside the string.
    if (i % 4 != 0 && bytes.size() >= 32) {
      // Plausible headers, so windows land inside, at and past the end.
      bytes[0] = 'B';
      bytes[1] = 'M';
      test::put_le32(bytes, 10, static_cast<std::uint32_t>(random() % 200));
      test::put_le32(bytes, 18, static_cast<std::uint32_t>(random() % 40));
      test::put_le32(bytes, 22, static_cast<std::uint32_t>(static_cast<int>(random() % 60) - 30));
      test::put_le16(bytes, 28, i % 7 == 0 ? 32 : 24);
    }
    files["random-" + std::to_string(i)] = bytes;
  }
  return files;
}

TEST(ScanParity, EveryFieldIsWhatTheDetectorPrints) {
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "corpus");
  const std::map<std::string, std::string> files = corpus();
  for (const auto& [name, bytes] : files) {
    dir.write("corpus/" + name, bytes);
  }
  const test::ToolRun scan =
      test::run_scanner_process({"--all", "--format", "jsonl", dir.path_of("corpus")});
  const std::vector<std::string> records = test::split_lines(scan.out);
  // The loop below walks the records, so a file without one would go unnoticed but for this count.
  ASSERT_EQ(records.size(), files.size()) << scan.err;
  std::map<std::string, int> verdicts;
  for (const std::string& line : records) {
    const auto record = nlohmann::json::parse(line);
    const std::string path = record["path"];
    SCOPED_TRACE(path);
    const test::ToolRun detector = test::run_detector_process({path});
    ASSERT_EQ(detector.status, 0);
    const test::DetectorFindings expected =
        test::detector_findings(test::detector_report_body(detector.out));
    test::expect_record_holds(record, expected);
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_EQ(record["size"], files.at(name).size());
    ++verdicts[record["verdict"]];
    if (record["verdict"] != "hidden") {
      continue;
    }
    // The preview: a prefix of the detector's data bytes, as far as the file
    // holds them, and a count of the rest.
    const std::string shown = preview_bytes(record["preview"]);
    const std::string shown_hex =
        scan::hex_text({reinterpret_cast<const std::uint8_t*>(shown.data()), shown.size()});
    // substr stops at the end of the dump, so a preview longer than the detector's data fails here
    // too.
    EXPECT_EQ(shown_hex, expected.data_hex.substr(0, shown_hex.size()));
    // A preview covers at most 32 bytes: with a length of 100 and 20 bytes shown, 12 must be
    // counted as missing.
    const std::size_t claimed = std::min<std::size_t>(record["length"].get<std::size_t>(), 32);
    EXPECT_EQ(shown.size() + record["preview_missing"].get<std::size_t>(), claimed);
    if (name.starts_with("cut-")) {
      // Cut inside the top row: one hidden byte for each whole pixel pair
      // the file holds after the four of the length.
      const std::size_t held = std::stoul(name.substr(4)) - test::top_row_offset(CUT_LAYOUT);
      // A cut at top + 100 holds 16 whole pairs, so 12 bytes after the length. With four pairs or
      // fewer the result is 0, as the unsigned subtraction would otherwise wrap.
      EXPECT_EQ(shown.size(), std::min(claimed, held / 6 > 4 ? held / 6 - 4 : 0));
    }
  }
  // The corpus reaches every triage verdict.
  for (const char* verdict :
       {"not-bmp", "not-24-bit", "truncated", "none", "zero-length", "hidden"}) {
    EXPECT_GT(verdicts[verdict], 0) << verdict;
  }
}

// The hidden bytes the scanner extracts are those of the detector's dump,
// for every finding of the corpus, as far as the top row holds them.
TEST(ScanParity, ExtractedBytesAreTheDetectorsDataBytes) {
  if (test::detector_is_windows_build()) {
    GTEST_SKIP() << "the Windows build has no --extract";
  }
  const test::ScratchDir dir;
  std::filesystem::create_directories(dir.path / "corpus");
  for (const auto& [name, bytes] : corpus()) {
    dir.write("corpus/" + name, bytes);
  }
  // The extraction folder lies beside the corpus, not in it, so extracted files are not scanned
  // themselves.
  const test::ToolRun scan =
      test::run_scanner_process({"--only-hidden", "--format", "jsonl", "--extract",
                                 dir.path_of("out"), dir.path_of("corpus")});
  const std::vector<std::string> records = test::split_lines(scan.out);
  // A floor on the count, so that the loop cannot pass by having little or nothing to compare.
  ASSERT_GT(records.size(), 20u) << scan.err;
  for (const std::string& line : records) {
    const auto record = nlohmann::json::parse(line);
    const std::string path = record["path"];
    SCOPED_TRACE(path);
    const test::DetectorFindings expected =
        test::detector_findings(test::detector_report_body(test::run_detector_process({path}).out));
    const std::string extracted =
        test::read_file(dir.path_of("out/" + record["extracted"].get<std::string>()));
    ASSERT_EQ(extracted.size(), record["extracted_bytes"].get<std::size_t>());
    // Content is compared over the first 32 bytes at most; beyond them only the size is checked.
    const std::string extracted_hex =
        scan::hex_text({reinterpret_cast<const std::uint8_t*>(extracted.data()),
                        std::min<std::size_t>(extracted.size(), 32)});
    EXPECT_EQ(extracted_hex, expected.data_hex.substr(0, extracted_hex.size()));
    EXPECT_EQ(record["complete"], extracted.size() == record["length"].get<std::size_t>());
  }
}

}  // namespace
}  // namespace vauldry
