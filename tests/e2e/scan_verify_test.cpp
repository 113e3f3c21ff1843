// What --verify did, said in the same words by the summary, the report and
// the DFXML: not asked for, read whole and held against the stored digests
// (or none stored), or stopped before the media were read whole.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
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

// The words each output gives for the image's verification.
void expect_said_everywhere(const test::ScratchDir& dir, const std::string& image,
                            const std::string& summary, const std::string& stem,
                            const std::string& words) {
  const std::string line = "vauldry-scan: image " + image + ": ";
  const std::size_t at = summary.find(line);
  ASSERT_NE(at, std::string::npos) << summary;
  const std::string said = summary.substr(at, summary.find('\n', at) - at);
  const std::string verification = "; verification: " + words;
  EXPECT_TRUE(said.ends_with(verification) ||
              said.find(verification + "; MD5 ") != std::string::npos)
      << words << "\n"
      << said;
  EXPECT_NE(test::read_file(dir.path_of(stem + ".html"))
                .find("<tr><th>Verification</th><td>" + words + "</td></tr>"),
            std::string::npos)
      << words;
  const std::string dfxml = test::read_file(dir.path_of(stem + ".xml"));
  EXPECT_NE(dfxml.find("<vauldry:verification>" + words + "</vauldry:verification>"),
            std::string::npos)
      << words << "\n"
      << dfxml;
}

class ScanVerify : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_IMAGES_ON_A_WINDOWS_BUILD();
    dir_.write("carrier.bmp", test::make_carrier({.width = 64, .height = 8}, "verified"));
    const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
      $t truncate -s 8M fat.img; $t mkfs.fat fat.img >/dev/null
      $t mcopy -i fat.img carrier.bmp ::/
      $t ewfacquire -u -q -c none -C CASE-1 -t case fat.img >/dev/null
    )SH");
    ASSERT_EQ(made.status, 0) << made.err;
  }

  test::ScratchDir dir_;
};

TEST_F(ScanVerify, EveryOutputSaysWhetherItWasAskedForAndWhatItFound) {
  struct Case {
    const char* image;
    bool verify;
    const char* words;
  };
  const Case cases[] = {
      {"fat.img", false, "not asked for (--verify)"},
      {"fat.img", true, "read whole; the image stores no digests to compare"},
      {"case.E01", true, "the stored digests match"},
  };
  int run = 0;
  for (const Case& given : cases) {
    const std::string stem = "run" + std::to_string(run++);
    std::vector<std::string> args{"--summary",   "--report", stem + ".html", "--dfxml",
                                  stem + ".xml", "--image",  given.image};
    if (given.verify) {
      args.insert(args.begin(), "--verify");
    }
    const test::ToolRun scan = test::run_scanner_in(dir_.path, args);
    EXPECT_EQ(scan.status, 1) << given.image << " " << scan.err;  // the carrier found
    expect_said_everywhere(dir_, given.image, scan.err, stem, given.words);
  }
}

// A stop while the media are being read leaves the verification unfinished,
// and every output says so: not "not asked for", though the command line
// asked, nor a failure, though the digests were never taken.
TEST_F(ScanVerify, AStopDuringTheReadIsSaidToHaveInterruptedIt) {
  // 16 GiB of holes: far longer to hash than the scan is given here.
  const test::ToolRun stopped = test::run_scanner_shell(R"SH(
    cd "$3"
    truncate -s 16G big.img
    timeout 120 "$2" --summary --verify --report stopped.html --dfxml stopped.xml \
      --image big.img > /dev/null 2> stopped.err &
    job=$!
    # Signalled once the scanner has read its first 16 MiB of the media.
    for _ in $(seq 2000); do
      scan=$(pgrep -P $job || true)
      read_bytes=$(awk '/^rchar/ { print $2 }' "/proc/${scan:-0}/io" 2> /dev/null || true)
      [ "${read_bytes:-0}" -gt 16777216 ] && break
      sleep 0.01
    done
    kill -INT "$scan"
    wait $job
  )SH",
                                                        {dir_.path.string()});
  EXPECT_EQ(stopped.status, 130) << stopped.err;
  const std::string summary = test::read_file(dir_.path_of("stopped.err"));
  EXPECT_NE(summary.find("\nvauldry-scan: interrupted by signal 2: "), std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("FAILED"), std::string::npos) << summary;
  expect_said_everywhere(
      dir_, "big.img", summary, "stopped",
      "interrupted: the scan was stopped before the media were read whole (--verify)");
  const std::string dfxml = test::read_file(dir_.path_of("stopped.xml"));
  EXPECT_NE(dfxml.find("--verify --report stopped.html"), std::string::npos);
  EXPECT_EQ(dfxml.find("the media as read"), std::string::npos) << "no digests were taken";
}

// A split raw set without its last segment, and a raw image cut short:
// the file system runs past the image's end, which is an error record of
// its own for the file system, besides the files that cannot be read; the
// whole set has none.
TEST_F(ScanVerify, AnImageThatEndsInsideItsFileSystemIsAnErrorOfItsOwn) {
  const test::ToolRun made = test::run_image_script(dir_.path, R"SH(
    $t truncate -s 6M d.img; $t mkfs.fat -F 12 d.img >/dev/null
    $t truncate -s 4500K filler; $t mcopy -i d.img filler carrier.bmp ::/
    $t split -b 2M -d -a 3 d.img set.; $t split -b 2M -d -a 3 d.img short.
    rm short.002; head -c 5M d.img > cut.raw
  )SH");
  ASSERT_EQ(made.status, 0) << made.err;
  struct Case {
    const char* image;
    const char* said;  // the file system's error, or empty
    bool carrier;      // within what the image holds
    int status;
  };
  const Case cases[] = {
      {"set.000", "", true, 1},
      {"short.000", "the split raw set may lack segment files after the 2 found", false, 2},
      {"cut.raw", "the image is cut short", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const test::ToolRun run = test::scan_jsonl_in(dir_.path, {"--image", c.image});
    std::vector<std::string> errors;
    bool carrier = false;
    for (const nlohmann::json& record : test::json_records(run.out)) {
      if (record["verdict"] == "error") {
        errors.push_back(record["path"].get<std::string>() + ": " +
                         record["error"].get<std::string>());
      }
      carrier = carrier || (record["path"] == std::string(c.image) + "/carrier.bmp" &&
                            record["verdict"] == "hidden");
    }
    EXPECT_EQ(carrier, c.carrier) << run.out;
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.said == 0) {
      EXPECT_TRUE(errors.empty()) << run.out;
      continue;
    }
    ASSERT_FALSE(errors.empty()) << run.out;
    EXPECT_TRUE(errors[0].starts_with(std::string(c.image) + ": the image ends at byte "))
        << errors[0];
    EXPECT_TRUE(errors[0].ends_with(c.said)) << errors[0];
  }
}

}  // namespace
}  // namespace vauldry
