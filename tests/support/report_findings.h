// What a report of the detector says, in the scanner's terms: the numbers a
// scanner record must carry for the same file.
#pragma once

#include <string>

namespace vauldry::test {

struct DetectorFindings {
  bool signature = true;  // no "Not a BMP file" line
  bool depth_24 = true;   // no "Colour depth should be 24 bits" line
  std::string capacity;
  std::string length;
  std::string detector_verdict;  // "fits" or "exceeds"
  std::string data_hex;          // the two 128-bit blocks, as 64 hex digits
};

// `report` starts after the line that names the file and has the right shape
// (report_shape_fault says so).
DetectorFindings detector_findings(const std::string& report);

}  // namespace vauldry::test
