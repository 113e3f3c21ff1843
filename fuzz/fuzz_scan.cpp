// Fuzz target: the scanner and the detector on the same bytes. The
// scanner's record, made by its two positioned reads, must carry exactly the
// numbers the detector's report prints; and every output format must hold
// any name: one line of text, JSON that parses, and a name that comes back
// whole from path_base64. A finding's evidence from the same bytes: the
// hidden bytes taken from its top row are the detector's data bytes, and
// its thumbnail fits the bounds or says why there is none. Anything else
// aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/front_end.h"
#include "scan/evidence/extraction.h"
#include "scan/file_scan.h"
#include "scan/records/output_format.h"
#include "support/report_findings.h"

namespace {

// The abort is what turns a mismatch into a crash that the fuzzer notices and keeps the input for;
// a mere return would let the run go on.
[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "scanner and detector disagree: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Gathers six bits per character and emits a byte whenever eight or more are waiting. "TWE=" gives
// 19, 22 and 4: after two characters 12 bits wait and the top eight make 77 ('M'), after the third
// 10 wait and make 97 ('a'), and the "=" ends the loop.
std::string from_base64(const std::string& text) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    const std::size_t value = alphabet.find(c);
    if (value == std::string::npos) {
      break;
    }
    // The group is never cleared: bytes already emitted drift upwards and fall off the unsigned
    // top, and the 0xFF mask below hides them until then.
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return bytes;
}

// Runs the whole detector on the same bytes and reads its findings back out of the printed report,
// so numbers are compared as the text a user would see.
void compare_with_detector(const std::string& input, const vauldry::scan::ScanRecord& record) {
  std::istringstream in(input);
  std::ostringstream report;
  vauldry::analyse(in, report);
  const vauldry::test::DetectorFindings found = vauldry::test::detector_findings(report.str());
  // The depth is compared only as 24-bit or not, so two other depths, such as 8 and 32, count as
  // equal here.
  if (record.header.signature != found.signature ||
      (record.header.bits_per_pixel == 24) != found.depth_24) {
    fail("warnings", report.str());
  }
  if (std::to_string(record.capacity) != found.capacity ||
      std::to_string(record.length) != found.length ||
      vauldry::scan::detector_verdict_name(record) != found.detector_verdict) {
    fail("capacity, length or verdict", report.str());
  }
  if (vauldry::scan::data_hex(record.data) != found.data_hex) {
    fail("data bytes", report.str());
  }
}

// Takes the record by value because its path is replaced by the name under test; the caller's
// record keeps its own.
void check_formats(vauldry::scan::ScanRecord record, const std::string& name) {
  using vauldry::scan::OutputFormat;
  record.path = name;
  const std::string text = vauldry::scan::format_record(record, OutputFormat::text);
  // The first newline must also be the last character, so a newline from the name that got through
  // unescaped is caught.
  if (text.find('\n') != text.size() - 1) {
    fail("a text record takes more than one line", text);
  }
  const std::string line = vauldry::scan::format_record(record, OutputFormat::jsonl);
  if (line.find('\n') != line.size() - 1 || !nlohmann::json::accept(line)) {
    fail("a JSON record that does not parse", line);
  }
  const auto json = nlohmann::json::parse(line);
  // A record with path_base64 is judged by that field alone; without it, the plain path must
  // already equal the name byte for byte.
  const std::string exact = json.contains("path_base64") ? from_base64(json["path_base64"])
                                                         : json["path"].get<std::string>();
  if (exact != name) {
    fail("the name does not come back whole", line);
  }
  // Only the ending is checked, so line breaks further inside the row pass.
  const std::string row = vauldry::scan::format_record(record, OutputFormat::csv);
  if (!row.ends_with("\r\n")) {
    fail("a CSV row without its line end", row);
  }
}

void check_evidence(const vauldry::scan::FileScan& scan) {
  using namespace vauldry::scan;
  const RgbImage& image = scan.evidence.thumbnail.image;
  // Exactly one of the problem text and the pixels may be empty. The pixels must fill three bytes
  // for each of width x height, so a thumbnail that failed has to have a zero side as well.
  if (scan.evidence.thumbnail.problem.empty() != !image.rgb.empty() ||
      image.width > THUMBNAIL_SIDE || image.height > THUMBNAIL_SIDE ||
      image.rgb.size() != std::size_t{3} * image.width * image.height) {
    fail("a thumbnail out of bounds", scan.evidence.thumbnail.problem);
  }
  const TopRowMessage message =
      top_row_message(scan.evidence.top_row, scan.record.header.geometry.width, scan.record.length);
  // Only the bytes both sides hold are compared: a 5-byte message compares 5, a longer one stops
  // at DATA_BYTES.
  const std::size_t compared = std::min<std::size_t>(message.bytes.size(), DATA_BYTES);
  if (!std::equal(message.bytes.begin(),
                  message.bytes.begin() + static_cast<std::ptrdiff_t>(compared),
                  scan.record.data.begin()) ||
      message.complete != (message.bytes.size() == scan.record.length)) {
    // Also reached when the complete flag is wrong: it must be set exactly when as many bytes were
    // extracted as the length field claims.
    fail("extracted bytes", data_hex(scan.record.data));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // Stands in for a file and answers as pread does: a short count near the end and 0 from the end
  // on. With 100 bytes of input, a 1024-byte read at offset 54 gives 46.
  const vauldry::scan::PositionedRead from_memory = [&input](std::int64_t offset,
                                                             std::span<std::uint8_t> destination) {
    // Has to come before the subtraction below, which is unsigned and would wrap to a huge count
    // for an offset past the end.
    if (offset >= static_cast<std::int64_t>(input.size())) {
      return std::int64_t{0};
    }
    const std::size_t count =
        std::min(destination.size(), input.size() - static_cast<std::size_t>(offset));
    std::memcpy(destination.data(), input.data() + offset, count);
    return static_cast<std::int64_t>(count);
  };
  const vauldry::scan::FileScan scan = vauldry::scan::scan_positioned(
      {.path = "input", .named = true}, static_cast<std::int64_t>(size), false, from_memory,
      {.top_row = true, .thumbnail = true});
  compare_with_detector(input, scan.record);
  // Evidence is checked for hidden verdicts alone; the other checks run on every input.
  if (scan.record.verdict == vauldry::scan::TriageVerdict::hidden) {
    check_evidence(scan);
  }
  // The input's last bytes stand for a hostile name.
  check_formats(scan.record, input.substr(size > 40 ? size - 40 : 0));
  return 0;
}
