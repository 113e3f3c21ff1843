/*
 * Converts file names between UTF-16 units and WTF-8 bytes, in both directions and with no state
 * kept between calls. One direction joins each surrogate pair into a single code point before
 * encoding it; the other splits code points above U+FFFF back into a pair. A lone surrogate passes
 * through both as an ordinary three-byte value, so a name that began as UTF-16 comes back unit for
 * unit. Malformed bytes are replaced, not reported.
 */
#include "scan/sources/wtf8.h"

#include <cstdint>

namespace vauldry::scan {
namespace {

void append_code_point(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool is_high_surrogate(std::uint32_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool is_low_surrogate(std::uint32_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::string wtf8_of(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    const std::uint32_t unit = utf16[i];
    if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
      const std::uint32_t low = utf16[++i];
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_code_point(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    } else {
      append_code_point(out, unit);  // a lone surrogate keeps its three bytes
    }
  }
  return out;
}

std::u16string utf16_of(std::string_view wtf8) {
  std::u16string out;
  std::size_t at = 0;
  while (at < wtf8.size()) {
    const auto lead = static_cast<unsigned char>(wtf8[at]);
    const std::size_t length = lead < 0x80    ? 1
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC0 ? 2
                                              : 0;
    bool whole = length > 0 && at + length <= wtf8.size();
    // The mask drops the length marker from the lead: for three bytes, 0xFF >> 4 keeps the low
    // four bits.
    std::uint32_t code = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (std::size_t i = 1; whole && i < length; ++i) {
      const auto next = static_cast<unsigned char>(wtf8[at + i]);
      whole = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (!whole || code > 0x10FFFF) {
      out += u'\xFFFD';
      // Only the lead is given up, so the bytes after it are tried again: E2 41 becomes U+FFFD and
      // then 'A'.
      ++at;
      continue;
    }
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
    at += length;
  }
  return out;
}

}  // namespace vauldry::scan
