#include "scan/records/record_parts.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <span>

#include "scan/records/output_format.h"
#include "scan/text/text.h"

namespace vauldry::scan {

void put_number(std::string& out, std::uint64_t value) {
  char digits[24];
  // The largest 64-bit value has 20 digits, so 24 characters always hold it.
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
}

double rounded(double share) {
  // Halves round away from zero: 0.0625 becomes 62.5, then 63, then 0.063.
  return std::round(share * 1000) / 1000;
}

void put_decimal(std::string& out, double share) {
  char digits[32];
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), rounded(share),
                                   std::chars_format::fixed, 3)
                         .ptr);
}

namespace {

// The code point of the well-formed UTF-8 sequence of `length` bytes at
// the start of `bytes`.
char32_t code_point(std::string_view bytes, int length) {
  const auto byte = [&](std::size_t at) { return static_cast<char32_t>(bytes[at]) & 0xFF; };
  char32_t point = byte(0) & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < static_cast<std::size_t>(length); ++i) {
    point = (point << 6) | (byte(i) & 0x3F);
  }
  return point;
}

// Characters that show nothing of themselves, so a preview would hide them
// in what it shows: format and invisible characters (soft hyphen,
// zero-width ones, word joiners, invisible operators, fillers, variation
// selectors, the byte-order mark, interlinear annotation, tags) and
// noncharacters.
bool shows_nothing(char32_t point) {
  constexpr std::pair<char32_t, char32_t> RANGES[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F}, {0x061C, 0x061C},   {0x115F, 0x1160},
      {0x17B4, 0x17B5}, {0x180B, 0x180F}, {0x200B, 0x200F},   {0x2060, 0x206F},
      {0x3164, 0x3164}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},
      {0xFFA0, 0xFFA0}, {0xFFF0, 0xFFFB}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  if ((point & 0xFFFE) == 0xFFFE) {
    return true;  // U+FFFE and U+FFFF of every plane
  }
  for (const auto& [first, last] : RANGES) {
    if (point >= first && point <= last) {
      return true;
    }
  }
  return false;
}

}  // namespace

void put_preview(std::string& out, const ScanRecord& record) {
  const std::size_t count =
      std::min<std::size_t>(record.length, DATA_BYTES) - preview_missing(record);
  const std::string_view bytes(reinterpret_cast<const char*>(record.data.data()), count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto byte = static_cast<std::uint8_t>(bytes[i]);
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else if (const int length = byte >= 0x80 ? utf8_sequence_at(bytes, i) : 0;
               length > 1 && !invisible_character_at(bytes, i) &&
               !shows_nothing(code_point(bytes.substr(i), length))) {
      // A whole UTF-8 character the preview holds, that shows as itself.
      out.append(bytes.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length) - 1;
    } else {
      out += "\\x";
      append_hex_text(out, std::span(&byte, 1));
    }
  }
}

}  // namespace vauldry::scan
