// A container member's record against the detector run on the member's own
// bytes: the two programs must give the same numbers for the same picture,
// wherever the scanner found it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "support/report_findings.h"
#include "support/run_tool.h"

namespace vauldry::test {

// The detector's report after the banner and the line naming the file.
inline std::string detector_report_body(const std::string& out) {
  const std::size_t named = out.find("Analysing file ");
  return named == std::string::npos ? std::string() : out.substr(out.find('\n', named) + 1);
}

// A scanner record's numbers against what the detector's report says.
inline void expect_record_holds(const nlohmann::json& record, const DetectorFindings& expected) {
  EXPECT_EQ(record["signature"], expected.signature);
  EXPECT_EQ(record["bits_per_pixel"] == 24, expected.depth_24);
  EXPECT_EQ(std::to_string(record["capacity"].get<std::uint32_t>()), expected.capacity);
  EXPECT_EQ(std::to_string(record["length"].get<std::uint32_t>()), expected.length);
  EXPECT_EQ(record["detector_verdict"], expected.detector_verdict);
  EXPECT_EQ(record["data_hex"], expected.data_hex);
}

// `member_file` holds the member's bytes as its container stores them
// (written by the test, or by the tool that made the container).
inline void expect_detector_agrees(const nlohmann::json& record, const std::string& member_file) {
  SCOPED_TRACE(record.value("path", std::string()));
  const ToolRun detector = run_detector_process({member_file});
  ASSERT_EQ(detector.status, 0) << detector.err;
  expect_record_holds(record, detector_findings(detector_report_body(detector.out)));
  // The whole member was read again for its digests: the same bytes.
  const ToolRun sum = run_shell("sha256sum < \"$2\" | cut -c1-64", {member_file});
  if (record.contains("file_sha256") && !record["file_sha256"].is_null()) {
    EXPECT_EQ(record["file_sha256"].get<std::string>() + "\n", sum.out);
  }
  const ToolRun size = run_shell("wc -c < \"$2\"", {member_file});
  EXPECT_EQ(std::to_string(record["size"].get<std::uint64_t>()) + "\n", size.out);
}

}  // namespace vauldry::test
