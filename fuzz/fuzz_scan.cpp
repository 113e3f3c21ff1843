// Fuzz target: the scanner and the detector on the same bytes. The
// scanner's record, made by its two positioned reads, must carry exactly the
// numbers the detector's report prints; and every output format must hold
// any name: one line of text, JSON that parses, and a name that comes back
// whole from path_base64. Anything else aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/front_end.h"
#include "scan/file_reader.h"
#include "scan/output_format.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "scanner and detector disagree: %s\n%s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Hex of the bytes spelled by dump digits, least significant bit first.
std::string hex_of_bits(const std::string& bits) {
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
    group = (group << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes += static_cast<char>((group >> bits) & 0xFF);
    }
  }
  return bytes;
}

void compare_with_detector(const std::string& input, const vauldry::scan::ScanRecord& record) {
  std::istringstream in(input);
  std::ostringstream report;
  vauldry::analyse(in, report);
  const std::vector<std::string> lines = lines_of(report.str());
  std::size_t at = 0;
  const bool signature = lines.at(at) != "Not a BMP file";
  at += signature ? 0 : 1;
  const bool depth_24 = lines.at(at) != "Colour depth should be 24 bits";
  at += depth_24 ? 0 : 1;
  const std::string capacity = lines.at(at).substr(10, lines.at(at).find('+') - 10);
  const std::string verdict = lines.at(at + 1);
  const bool fits = verdict.starts_with("length of embedded data: ");
  const std::size_t from = verdict.find(": ") + 2;
  const std::string length = verdict.substr(from, verdict.find(' ', from) - from);
  const std::string data = hex_of_bits(lines.at(at + 4) + lines.at(at + 5));
  if (record.header.signature != signature || (record.header.bits_per_pixel == 24) != depth_24) {
    fail("warnings", report.str());
  }
  if (std::to_string(record.capacity) != capacity || std::to_string(record.length) != length ||
      (vauldry::scan::detector_verdict_name(record) == "fits") != fits) {
    fail("capacity, length or verdict", report.str());
  }
  if (vauldry::scan::data_hex(record.data) != data) {
    fail("data bytes", report.str());
  }
}

void check_formats(vauldry::scan::ScanRecord record, const std::string& name) {
  using vauldry::scan::OutputFormat;
  record.path = name;
  const std::string text = vauldry::scan::format_record(record, OutputFormat::text);
  if (text.find('\n') != text.size() - 1) {
    fail("a text record takes more than one line", text);
  }
  const std::string line = vauldry::scan::format_record(record, OutputFormat::jsonl);
  if (line.find('\n') != line.size() - 1 || !nlohmann::json::accept(line)) {
    fail("a JSON record that does not parse", line);
  }
  const auto json = nlohmann::json::parse(line);
  const std::string exact = json.contains("path_base64") ? from_base64(json["path_base64"])
                                                         : json["path"].get<std::string>();
  if (exact != name) {
    fail("the name does not come back whole", line);
  }
  const std::string row = vauldry::scan::format_record(record, OutputFormat::csv);
  if (!row.ends_with("\r\n")) {
    fail("a CSV row without its line end", row);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const vauldry::scan::PositionedRead from_memory = [&input](std::int64_t offset,
                                                             std::span<std::uint8_t> destination) {
    if (offset >= static_cast<std::int64_t>(input.size())) {
      return std::int64_t{0};
    }
    const std::size_t count =
        std::min(destination.size(), input.size() - static_cast<std::size_t>(offset));
    std::memcpy(destination.data(), input.data() + offset, count);
    return static_cast<std::int64_t>(count);
  };
  const vauldry::scan::FileScan scan = vauldry::scan::scan_positioned(
      {.path = "input", .named = true}, static_cast<std::int64_t>(size), false, from_memory);
  compare_with_detector(input, scan.record);
  // The input's last bytes stand for a hostile name.
  check_formats(scan.record, input.substr(size > 40 ? size - 40 : 0));
  return 0;
}
