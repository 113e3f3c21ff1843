/*
 * Turns one scan record into a JSON line, a CSV row or a line of text, and holds the byte-level
 * helpers these share. format_record picks the writer by format, and format_preamble gives what
 * goes before the first record, which is empty except for CSV. A path is raw bytes that may not be
 * UTF-8: JSON replaces the bad sequences and adds the original in base64, text escapes them, and
 * CSV passes them through with only its own quoting. utf8_sequence_at is the one place that judges
 * UTF-8, and the other helpers step through a string by its result. Nothing is kept between calls,
 * so the CSV header and row agree only because both functions list the same columns in the same
 * order.
 */
#include "output_format.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "platform.h"

namespace vauldry::scan {
namespace {

constexpr std::string_view HEX_DIGITS = "0123456789abcdef";
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

void append_hex_byte(std::string& text, unsigned char byte) {
  text += HEX_DIGITS[byte >> 4];
  text += HEX_DIGITS[byte & 0xF];
}

// The character of the well-formed sequence of `length` bytes at `at`.
char32_t code_point_at(std::string_view bytes, std::size_t at, int length) {
  // Indexed by length, so entry 0 only fills the gap. Each mask strips the length marker from the
  // lead byte, and each later byte adds six bits: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9. The
  // caller must pass a positive length from utf8_sequence_at.
  constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t character = static_cast<unsigned char>(bytes[at]) & LEAD_BITS[length];
  for (int i = 1; i < length; ++i) {
    character = (character << 6) |
                (static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]) & 0x3Fu);
  }
  return character;
}

// Characters that could hide or reorder what a terminal shows. ASCII controls are not covered
// here; display_path tests for those itself.
bool invisible_character(char32_t character) {
  return (character >= 0x80 && character <= 0x9F) ||      // C1 controls (U+009B: CSI)
         character == 0x2028 || character == 0x2029 ||    // line and paragraph separators
         (character >= 0x202A && character <= 0x202E) ||  // embeddings and overrides
         (character >= 0x2066 && character <= 0x2069) ||  // isolates
         character == 0x200E || character == 0x200F || character == 0x061C;  // marks
}

// A cell a spreadsheet would take for a formula (= + - @, or a tab or
// carriage return before one) gets a leading apostrophe, which spreadsheets
// show as text and do not evaluate.
bool formula_like(std::string_view value) {
  return !value.empty() &&
         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

// The apostrophe goes on before the quoting, so it ends up inside the quotes: =a,b becomes
// "'=a,b". Inner quotes are doubled, and a cell without a comma, quote or line break stays bare.
std::string csv_field(std::string_view value) {
  std::string cell;
  if (formula_like(value)) {
    cell += '\'';
  }
  cell += value;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    return cell;
  }
  std::string quoted = "\"";
  for (const char c : cell) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + '"';
}

// ordered_json keeps the keys in the order they are set here.
nlohmann::ordered_json json_of(const ScanRecord& record, bool extraction_fields) {
  bool replaced = false;
  nlohmann::ordered_json json;
  json["path"] = valid_utf8(record.path, replaced);
  // The replacement character loses the original bytes, so only then is the exact path added.
  if (replaced) {
    json["path_base64"] = base64(record.path);
  }
  // An error record ends here, so its unset header fields are not written as if they had been
  // measured.
  if (record.verdict == TriageVerdict::error) {
    json["verdict"] = "error";
    json["error"] = record.error;
    return json;
  }
  // Wrapping the value gives both arms one type, so a missing size becomes JSON null rather than
  // 0.
  json["size"] = record.size ? nlohmann::ordered_json(*record.size) : nullptr;
  json["signature"] = record.header.signature;
  json["bits_per_pixel"] = record.header.bits_per_pixel;
  json["width"] = record.header.geometry.width;
  json["height"] = record.header.geometry.height;
  json["top_down"] = record.header.geometry.top_down;
  json["pixel_data_offset"] = record.header.geometry.pixel_data_offset;
  json["capacity"] = record.capacity;
  json["length"] = record.length;
  json["detector_verdict"] = detector_verdict_name(record);
  json["verdict"] = verdict_name(record.verdict);
  json["data_hex"] = data_hex(record.data);
  if (record.verdict == TriageVerdict::hidden) {
    json["preview"] = preview_text(record);
    json["preview_missing"] = preview_missing(record);
  }
  // A finding without an extraction still gets these keys, as nulls, so findings in one output
  // share the same keys.
  if (extraction_fields && record.verdict == TriageVerdict::hidden) {
    const std::optional<Extraction>& extraction = record.extraction;
    json["extracted"] = extraction ? nlohmann::ordered_json(extraction->name) : nullptr;
    json["extracted_bytes"] = extraction ? nlohmann::ordered_json(extraction->bytes) : nullptr;
    json["complete"] = extraction ? nlohmann::ordered_json(extraction->complete) : nullptr;
    json["sha256"] = extraction ? nlohmann::ordered_json(extraction->sha256) : nullptr;
  }
  // A finding whose hidden bytes could not be extracted says why.
  json["error"] = record.error.empty() ? nullptr : nlohmann::ordered_json(record.error);
  return json;
}

std::string format_text(const ScanRecord& record) {
  // Escaping the path keeps a line break in a file name from splitting the record over two lines.
  std::string line = display_path(record.path);
  line += ": ";
  line += verdict_name(record.verdict);
  if (record.verdict == TriageVerdict::error) {
    line += ": " + record.error;
  } else if (record.verdict == TriageVerdict::hidden) {
    line += ", length " + std::to_string(record.length) + ": \"" + preview_text(record) + '"';
    if (const std::size_t missing = preview_missing(record); missing > 0) {
      line += " (" + std::to_string(missing) + " bytes missing: the file ends first)";
    }
    if (record.extraction) {
      line += ", extracted " + display_path(record.extraction->name) + " (";
      line += std::to_string(record.extraction->bytes) + " bytes, ";
      line += record.extraction->complete ? "complete" : "partial";
      line += ", sha256 " + record.extraction->sha256 + ")";
    } else if (!record.error.empty()) {
      line += ", not extracted: " + record.error;
    }
  }
  return line + TEXT_LINE_END;
}

std::string format_csv(const ScanRecord& record, bool extraction_fields) {
  // An error row keeps every column but leaves the scanned ones empty, so a default 0 or false is
  // not taken for a result. The size depends only on whether the record has one.
  const bool scanned = record.verdict != TriageVerdict::error;
  const auto number = [scanned](std::uint64_t value) {
    return scanned ? std::to_string(value) : std::string();
  };
  const auto boolean = [scanned](bool value) {
    return scanned ? std::string(value ? "true" : "false") : std::string();
  };
  // The order must match the header in format_preamble. Only cells whose text could hold a comma,
  // quote or formula start go through csv_field.
  const std::string fields[] = {
      csv_field(record.path),
      record.size ? std::to_string(*record.size) : std::string(),
      boolean(record.header.signature),
      number(record.header.bits_per_pixel),
      number(record.header.geometry.width),
      number(record.header.geometry.height),
      boolean(record.header.geometry.top_down),
      number(record.header.geometry.pixel_data_offset),
      number(record.capacity),
      number(record.length),
      scanned ? std::string(detector_verdict_name(record)) : std::string(),
      std::string(verdict_name(record.verdict)),
      scanned ? data_hex(record.data) : std::string(),
      record.verdict == TriageVerdict::hidden ? csv_field(preview_text(record)) : std::string(),
      csv_field(record.error),
  };
  std::string row = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) {
    row += ',' + fields[i];
  }
  // These cells are added for every row, empty without an extraction, to keep rows as wide as the
  // header.
  if (extraction_fields) {
    const std::optional<Extraction>& extraction = record.extraction;
    row += ',' + (extraction ? csv_field(extraction->name) : std::string());
    row += ',' + (extraction ? std::to_string(extraction->bytes) : std::string());
    row +=
        ',' + (extraction ? std::string(extraction->complete ? "true" : "false") : std::string());
    row += ',' + (extraction ? extraction->sha256 : std::string());
  }
  row += ',' + (record.verdict == TriageVerdict::hidden ? std::to_string(preview_missing(record))
                                                        : std::string());
  return row + "\r\n";
}

}  // namespace

// Gives the length of the well-formed sequence at `at`, or minus the number of bytes to skip as
// one bad unit. `at` must be inside `bytes`. For E2 82 41 the third byte fails, so the result is
// -2 and the 41 is then read afresh as a letter.
int utf8_sequence_at(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) {
    return 1;
  }
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the second byte's range; later ones are 80..BF
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
    high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    // Lead bytes 80..C1 and F5..FF: stray continuation bytes, leads that could only start overlong
    // forms, and values past the Unicode range.
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t position = at + static_cast<std::size_t>(i);
    // A sequence cut off by the end counts just the bytes present, so a caller that skips them
    // lands exactly on the end.
    if (position >= bytes.size()) {
      return -i;
    }
    const auto byte = static_cast<unsigned char>(bytes[position]);
    if (byte < low || byte > high) {
      return -i;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

// Gives printable ASCII only. A backslash is doubled so that a literal \x in the data cannot be
// mistaken for an escaped byte.
std::string preview_text(const ScanRecord& record) {
  // This comes to the smallest of length, DATA_BYTES and data_read. preview_missing is at most the
  // first term, so the subtraction cannot wrap.
  const std::size_t count =
      std::min<std::size_t>(record.length, DATA_BYTES) - preview_missing(record);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = record.data[i];
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += static_cast<char>(byte);
    } else {
      text += "\\x";
      append_hex_byte(text, byte);
    }
  }
  return text;
}

std::size_t preview_missing(const ScanRecord& record) {
  const std::size_t claimed = std::min<std::size_t>(record.length, DATA_BYTES);
  // The inner min covers more bytes read than claimed, which would otherwise wrap the unsigned
  // result. A claim of 5 with 3 read gives 2; with 8 read it gives 0.
  return claimed - std::min(claimed, record.data_read);
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) {
    append_hex_byte(text, byte);
  }
  return text;
}

std::string data_hex(const DataBytes& data) {
  return hex_text(data);
}

// Each bad unit becomes one replacement character, so a, E2, 82, b gives a, one replacement, b.
// `replaced` is reset here, whatever the caller left in it.
std::string valid_utf8(std::string_view bytes, bool& replaced) {
  replaced = false;
  std::string text;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int length = utf8_sequence_at(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text += REPLACEMENT_CHARACTER;
      replaced = true;
      // A negative length is at least one byte, so the loop always advances.
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

std::string base64(std::string_view bytes) {
  constexpr std::string_view ALPHABET =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t take = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      // A short last group is filled with zero bits to keep the shifts below the same.
      const std::uint32_t byte = i < take ? static_cast<unsigned char>(bytes[at + i]) : 0u;
      group = (group << 8) | byte;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // `take` bytes need take + 1 characters, and padding fills the rest. The single byte 0x41
      // makes group 0x410000, whose first two indexes are both 16, giving QQ==.
      text += i <= take ? ALPHABET[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return text;
}

// False for ASCII, controls included, and for malformed bytes.
bool invisible_character_at(std::string_view bytes, std::size_t at) {
  const int length = utf8_sequence_at(bytes, at);
  return length > 1 && invisible_character(code_point_at(bytes, at, length));
}

// A plain path comes back unchanged, even with spaces, quotes or backslashes. Otherwise the whole
// path is written in the shell's $'...' form, where backslashes and single quotes are escaped too.
std::string display_path(std::string_view path) {
  // Whether every byte is printable ASCII or part of a visible character.
  bool plain = true;
  for (std::size_t at = 0; at < path.size() && plain;) {
    const auto byte = static_cast<unsigned char>(path[at]);
    const int length = utf8_sequence_at(path, at);
    // The length test must come before code_point_at, which would index its mask table with a
    // negative length for a malformed sequence.
    plain = length > 0 && byte != 0x7F && byte >= 0x20 &&
            !(length > 1 && invisible_character(code_point_at(path, at, length)));
    at += static_cast<std::size_t>(length > 0 ? length : 1);
  }
  if (plain) {
    return std::string(path);
  }
  std::string quoted = "$'";
  std::size_t at = 0;
  while (at < path.size()) {
    const auto byte = static_cast<unsigned char>(path[at]);
    const int length = utf8_sequence_at(path, at);
    // Malformed bytes do not enter here; they fall through to the \x branch and are escaped one at
    // a time.
    if (byte >= 0x80 && length > 0) {
      const char32_t character = code_point_at(path, at, length);
      if (invisible_character(character)) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(character));
        quoted += escape;
      } else {
        quoted.append(path.substr(at, static_cast<std::size_t>(length)));  // a whole character
      }
      at += static_cast<std::size_t>(length);
      continue;
    }
    if (byte == '\\' || byte == '\'') {
      quoted += '\\';
      quoted += static_cast<char>(byte);
    } else if (byte == '\n') {
      quoted += "\\n";
    } else if (byte == '\t') {
      quoted += "\\t";
    } else if (byte == '\r') {
      quoted += "\\r";
    } else if (byte < 0x20 || byte >= 0x7F) {
      quoted += "\\x";
      append_hex_byte(quoted, byte);
    } else {
      quoted += static_cast<char>(byte);
    }
    ++at;
  }
  return quoted + '\'';
}

std::string format_preamble(OutputFormat format, bool extraction_fields) {
  if (format != OutputFormat::csv) {
    return {};
  }
  std::string header =
      "path,size,signature,bits_per_pixel,width,height,top_down,pixel_data_offset,capacity,"
      "length,detector_verdict,verdict,data_hex,preview,error";
  if (extraction_fields) {
    header += ",extracted,extracted_bytes,complete,sha256";
  }
  // Last even after the extraction columns, as in format_csv.
  header += ",preview_missing";
  return header + "\r\n";
}

std::string format_record(const ScanRecord& record, OutputFormat format, bool extraction_fields) {
  switch (format) {
    case OutputFormat::jsonl:
      // Valid UTF-8 throughout, so dumping never meets a byte it rejects.
      return json_of(record, extraction_fields)
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
             '\n';
    case OutputFormat::csv:
      return format_csv(record, extraction_fields);
    case OutputFormat::text:
      break;
  }
  // Text is also what a format value outside the cases gets.
  return format_text(record);
}

}  // namespace vauldry::scan
