/*
 * Turns raw bytes into text fit for output: hex, base64, repaired UTF-8, quoted paths and sizes
 * with units. The UTF-8 parts rest on one scanner whose result is either the length of a
 * well-formed sequence, which may then be decoded, or a negative count of bytes to step over.
 * Repair puts U+FFFD in place of malformed bytes and so loses them, while path quoting writes them
 * as escapes that keep their values. Nothing is kept between calls.
 */
#include "scan/text/text.h"

#include <algorithm>
#include <cstdio>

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
  // Indexed by sequence length, these masks strip the length marker from the lead. E2 82 AC starts
  // as 2, becomes 0x82, then 0x20AC.
  constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t character = static_cast<unsigned char>(bytes[at]) & LEAD_BITS[length];
  for (int i = 1; i < length; ++i) {
    character = (character << 6) |
                (static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]) & 0x3Fu);
  }
  return character;
}

// These characters can reorder or disturb a displayed line without being seen. All lie below
// U+10000, so the four-digit escape in append_display_path can hold each of them; a higher one
// added here would need a longer escape.
bool invisible_character(char32_t character) {
  return (character >= 0x80 && character <= 0x9F) ||      // C1 controls (U+009B: CSI)
         character == 0x2028 || character == 0x2029 ||    // line and paragraph separators
         (character >= 0x202A && character <= 0x202E) ||  // embeddings and overrides
         (character >= 0x2066 && character <= 0x2069) ||  // isolates
         character == 0x200E || character == 0x200F || character == 0x061C;  // marks
}

}  // namespace

// Returns the length of the well-formed sequence at `at`, or minus the number of bytes that were
// acceptable before it broke. The result is never 0, so callers that step by its size always
// advance. `at` must be inside `bytes`. The byte that broke the sequence is not counted: E2 82 41
// gives -2, and 41 is then read on its own.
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
    // A continuation byte without a lead, C0 and C1 (which could only start overlong forms), or F5
    // and above.
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t position = at + static_cast<std::size_t>(i);
    if (position >= bytes.size()) {
      return -i;
    }
    const auto byte = static_cast<unsigned char>(bytes[position]);
    if (byte < low || byte > high) {
      return -i;
    }
    // Only the second byte has a narrowed range. Without this reset, E0 A0 80 would be refused at
    // its third byte.
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
  std::string text;
  append_hex_text(text, bytes);
  return text;
}

void append_hex_text(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Grown once and then filled in place; what `out` already held stays in front.
  out.resize(start + 2 * bytes.size());
  char* digit = out.data() + start;
  for (const std::uint8_t byte : bytes) {
    *digit++ = HEX_DIGITS[byte >> 4];
    *digit++ = HEX_DIGITS[byte & 0xF];
  }
}

// `replaced` speaks of this call alone, and stays false for a U+FFFD that was already in the
// input. A broken sequence gets one replacement for its whole acceptable prefix: 61 E2 82 62
// becomes 'a', one U+FFFD, 'b'.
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
      const std::uint32_t byte = i < take ? static_cast<unsigned char>(bytes[at + i]) : 0u;
      group = (group << 8) | byte;
    }
    for (std::size_t i = 0; i < 4; ++i) {
      // `take` input bytes need take + 1 digits, and '=' fills the rest. The single byte 4D makes
      // the group 0x4D0000, whose digits 19 and 16 give "TQ==".
      text += i <= take ? ALPHABET[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return text;
}

bool invisible_character_at(std::string_view bytes, std::size_t at) {
  const int length = utf8_sequence_at(bytes, at);
  // A length of 1 is ASCII and a negative one is malformed; neither may be decoded here, so ASCII
  // control characters answer false.
  return length > 1 && invisible_character(code_point_at(bytes, at, length));
}

std::string display_path(std::string_view path) {
  return display_path(path, false);
}

std::string display_path(std::string_view path, bool always_quoted) {
  std::string shown;
  append_display_path(shown, path, always_quoted);
  return shown;
}

// Appends the path unchanged when it is plain, otherwise the whole of it in the shell's $'...'
// form. One control character, malformed byte or invisible character is enough to quote
// everything, while a space, quote or backslash alone is not. An empty path adds nothing unless
// `always_quoted` is set, which gives $''.
void append_display_path(std::string& quoted, std::string_view path, bool always_quoted) {
  // Whether every byte is printable ASCII or part of a visible character.
  bool plain = !always_quoted;
  for (std::size_t at = 0; at < path.size() && plain;) {
    const auto byte = static_cast<unsigned char>(path[at]);
    const int length = utf8_sequence_at(path, at);
    plain = length > 0 && byte != 0x7F && byte >= 0x20 &&
            !(length > 1 && invisible_character(code_point_at(path, at, length)));
    at += static_cast<std::size_t>(length > 0 ? length : 1);
  }
  if (plain) {
    quoted.append(path);
    return;
  }
  quoted += "$'";
  std::size_t at = 0;
  while (at < path.size()) {
    const auto byte = static_cast<unsigned char>(path[at]);
    const int length = utf8_sequence_at(path, at);
    // Malformed bytes fail this test and fall through one at a time to the \x escape, so a stray
    // FF is shown as \xff.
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
    // Inside $'...' a bare quote would end the text and a bare backslash would start an escape.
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
      // Always two digits, so a hex letter that follows in the name cannot be read as part of the
      // escape.
      append_hex_byte(quoted, byte);
    } else {
      quoted += static_cast<char>(byte);
    }
    ++at;
  }
  quoted += '\'';
}

std::string command_line_text(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) {
    if (!line.empty()) {
      line += ' ';
    }
    line += display_path(word, false);
  }
  return line;
}

// Below 1024 the count is exact; above, it is rounded to one decimal, so 1536 gives "1.5 KiB".
std::string human_bytes(std::uint64_t bytes) {
  constexpr const char* UNITS[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " bytes";
  }
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes only grow the number: 2048 TiB stays "2048.0 TiB".
  while (value >= 1024 && unit + 1 < std::size(UNITS)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

}  // namespace vauldry::scan
