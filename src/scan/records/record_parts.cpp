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
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
}

double rounded(double share) {
  return std::round(share * 1000) / 1000;
}

void put_decimal(std::string& out, double share) {
  char digits[32];
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), rounded(share),
                                   std::chars_format::fixed, 3)
                         .ptr);
}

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
               length > 1 && !invisible_character_at(bytes, i)) {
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
