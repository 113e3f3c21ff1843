/*
 * Walks the report from top to bottom with one line index, stepping over the optional warnings
 * first. Numbers are kept as text, just as the report spells them.
 */
#include "report_findings.h"

#include <vector>

#include "report_text.h"

namespace vauldry::test {
namespace {

// Eight dump digits, least significant bit first, as two hex digits.
std::string hex_of_bits(const std::string& bits) {
  // The first digit is bit 0: "10110010" sets bits 0, 2, 3 and 6, which is 0x4d.
  std::string hex;
  for (std::size_t at = 0; at + 8 <= bits.size(); at += 8) {
    unsigned byte = 0;
    for (unsigned j = 0; j < 8; ++j) {
      byte |= static_cast<unsigned>(bits[at + j] - '0') << j;
    }
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

}  // namespace

DetectorFindings detector_findings(const std::string& report) {
  DetectorFindings found;
  const std::vector<std::string> lines = split_lines(report);
  std::size_t at = 0;
  if (at < lines.size() && lines[at] == "Not a BMP file") {
    found.signature = false;
    ++at;
  }
  if (at < lines.size() && lines[at] == "Colour depth should be 24 bits") {
    found.depth_24 = false;
    ++at;
  }
  const std::string capacity_line = lines.at(at++);
  // The number sits between the 10 characters of "capacity: " and the plus sign.
  found.capacity = capacity_line.substr(10, capacity_line.find('+') - 10);
  const std::string verdict = lines.at(at++);
  const std::string fits = "length of embedded data: ";
  found.detector_verdict = verdict.starts_with(fits) ? "fits" : "exceeds";
  // Both verdicts have the length after their first ": ". It ends at the space before ">" or, when
  // it fits, at the end of the line, where substr clamps the count.
  const std::size_t from = verdict.find(": ") + 2;
  found.length = verdict.substr(from, verdict.find(' ', from) - from);
  at += 2;  // the length bits (they spell the same length) and the title
  found.data_hex = hex_of_bits(lines.at(at) + lines.at(at + 1));
  return found;
}

}  // namespace vauldry::test
