#include "scan/records/plausibility.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vauldry::scan {
namespace {

struct Signature {
  std::string_view name;
  std::string_view bytes;
  std::size_t offset = 0;
};

// The formats people hide: archives, pictures and media, documents,
// executables, keys and encrypted containers.
constexpr std::array<Signature, 34> SIGNATURES = {{
    {"zip", {"PK\x03\x04", 4}},
    {"zip", {"PK\x05\x06", 4}},
    {"gzip", {"\x1f\x8b\x08", 3}},
    {"bzip2", {"BZh", 3}},
    {"xz",
     {"\xfd"
      "7zXZ\x00",
      6}},
    {"zstd", {"\x28\xb5\x2f\xfd", 4}},
    {"7z", {"7z\xbc\xaf\x27\x1c", 6}},
    {"rar", {"Rar!\x1a\x07", 6}},
    {"pdf", {"%PDF-", 5}},
    {"png", {"\x89PNG\r\n\x1a\n", 8}},
    {"jpeg", {"\xff\xd8\xff", 3}},
    {"gif", {"GIF87a", 6}},
    {"gif", {"GIF89a", 6}},
    {"tiff", {"II*\x00", 4}},
    {"tiff", {"MM\x00*", 4}},
    {"riff", {"RIFF", 4}},
    {"ogg", {"OggS", 4}},
    {"flac", {"fLaC", 4}},
    {"mp3", {"ID3", 3}},
    {"mp4", {"ftyp", 4}, 4},
    {"ole", {"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8}},
    {"rtf", {"{\\rtf", 5}},
    {"sqlite", {"SQLite format 3\x00", 16}},
    {"elf",
     {"\x7f"
      "ELF",
      4}},
    {"pe", {"MZ", 2}},
    {"mach-o", {"\xcf\xfa\xed\xfe", 4}},
    {"mach-o-or-java-class", {"\xca\xfe\xba\xbe", 4}},
    {"luks", {"LUKS\xba\xbe", 6}},
    {"openssl enc", {"Salted__", 8}},
    {"age", {"age-encryption.org/", 19}},
    {"pgp armor", {"-----BEGIN PGP", 14}},
    {"openssh key", {"-----BEGIN OPENSSH", 18}},
    {"keepass", {"\x03\xd9\xa2\x9a", 4}},
    {"pem", {"-----BEGIN ", 11}},
}};

// Printable code units of Latin UTF-16 in the given byte order, as a share
// of the bytes (a BOM counts as text).
double utf16_share(std::span<const std::uint8_t> bytes, bool little_endian) {
  std::size_t printable = 0;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const unsigned first = bytes[i];
    const unsigned second = bytes[i + 1];
    const unsigned unit = little_endian ? first | (second << 8) : (first << 8) | second;
    // Latin text only (up to Latin Extended-A): most other units are
    // letters of some script, which random bytes would read as text.
    const bool text = (unit >= 0x20 && unit < 0x7f) || unit == '\t' || unit == '\n' ||
                      unit == '\r' || (unit >= 0xa0 && unit < 0x180) || unit == 0xfeff;
    printable += text ? 2 : 0;
  }
  // A unit the end cuts counts as its byte reads: ASCII's low byte first,
  // Latin's zero high byte first.
  if (bytes.size() % 2 == 1) {
    const unsigned last = bytes.back();
    const bool text = little_endian ? (last >= 0x20 && last < 0x7f) || last == '\t' ||
                                          last == '\n' || last == '\r'
                                    : last <= 0x01;
    printable += text ? 1 : 0;
  }
  return static_cast<double>(printable) / static_cast<double>(bytes.size());
}

double utf8_share(std::span<const std::uint8_t> bytes) {
  std::size_t printable = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t lead = bytes[i];
    if ((lead >= 0x20 && lead < 0x7f) || lead == '\t' || lead == '\n' || lead == '\r') {
      ++printable;
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    std::size_t held = 1;
    while (length > 0 && held < length && i + held < bytes.size() &&
           (bytes[i + held] & 0xc0) == 0x80) {
      ++held;
    }
    const bool cut = i + held == bytes.size();
    // Two-byte sequences from U+00A0 only: C1 controls are not text.
    const bool control = length == 2 && lead == 0xc2 && held == 2 && bytes[i + 1] < 0xa0;
    if (length > 0 && (held == length || cut) && !control) {
      printable += held;
      i += held;
    } else {
      ++i;
    }
  }
  return static_cast<double>(printable) / static_cast<double>(bytes.size());
}

// A tar header: its numeric fields (mode, owner, group, size, time,
// checksum, at 100 to 156) in octal digits, spaces and NULs, with digits.
bool tar_header(std::span<const std::uint8_t> payload) {
  constexpr std::size_t FIELDS = 100;
  constexpr std::size_t END = 156;
  if (payload.size() < END) {
    return false;
  }
  std::size_t digits = 0;
  for (std::size_t i = FIELDS; i < END; ++i) {
    const std::uint8_t c = payload[i];
    if ((c < '0' || c > '7') && c != ' ' && c != 0) {
      return false;
    }
    digits += c >= '0' && c <= '7' ? 1 : 0;
  }
  return digits >= 24;
}

// A BMP file's header: "BM", reserved fields zero, a pixel data offset past
// a header; of a payload cut short, as much of that as it holds from its
// size field on.
bool bmp_header(std::span<const std::uint8_t> payload) {
  if (payload.size() < 8 || payload[0] != 'B' || payload[1] != 'M') {
    return false;
  }
  if (payload.size() < 14) {
    return std::all_of(payload.begin() + 6,
                       payload.begin() + std::min<std::ptrdiff_t>(10, std::ssize(payload)),
                       [](std::uint8_t reserved) { return reserved == 0; });
  }
  const std::uint32_t offset = std::uint32_t{payload[10]} | (std::uint32_t{payload[11]} << 8) |
                               (std::uint32_t{payload[12]} << 16) |
                               (std::uint32_t{payload[13]} << 24);
  return payload[6] == 0 && payload[7] == 0 && payload[8] == 0 && payload[9] == 0 && offset >= 26 &&
         offset < (1u << 20);
}

// Text in a field of NULs, as a tar header's name or a C string leaves it:
// four or more NULs to the end, and before them text of four bytes or more,
// four of them different (a flat cover's repeating half-bytes read as one
// letter over and over).
bool nul_padded_text(std::span<const std::uint8_t> payload) {
  std::size_t text_end = payload.size();
  while (text_end > 0 && payload[text_end - 1] == 0) {
    --text_end;
  }
  constexpr std::size_t FEWEST = 4;
  if (payload.size() - text_end < FEWEST || text_end < FEWEST) {
    return false;
  }
  const std::span<const std::uint8_t> text = payload.first(text_end);
  std::array<bool, 256> seen{};
  std::size_t different = 0;
  for (const std::uint8_t byte : text) {
    different += seen[byte] ? 0 : 1;
    seen[byte] = true;
  }
  return different >= FEWEST && printable_share(text) >= TEXT_LIKELY;
}

}  // namespace

std::string_view payload_signature(std::span<const std::uint8_t> payload) {
  if (bmp_header(payload)) {
    return "bmp";
  }
  if (tar_header(payload)) {
    return "tar";
  }
  for (const Signature& signature : SIGNATURES) {
    if (payload.size() >= signature.offset + signature.bytes.size() &&
        std::equal(
            signature.bytes.begin(), signature.bytes.end(),
            payload.begin() + static_cast<std::ptrdiff_t>(signature.offset),
            [](char want, std::uint8_t got) { return static_cast<std::uint8_t>(want) == got; })) {
      return signature.name;
    }
  }
  if (nul_padded_text(payload)) {
    return "nul-padded text";
  }
  return {};
}

double printable_share(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return 0;
  }
  return std::max({utf8_share(bytes), utf16_share(bytes, true), utf16_share(bytes, false)});
}

namespace {

struct LowbitCount {
  std::uint32_t pairs = 0;
  std::uint32_t differ = 0;
};

// Neighbouring pixels `first` to `end` of the row: the bits the layout
// leaves alone (red above bit 1, green and blue above bit 0) and the four
// it uses.
LowbitCount count_lowbits(std::span<const std::uint8_t> row, std::size_t first, std::size_t end) {
  LowbitCount count;
  for (std::size_t pixel = first; pixel + 1 < end; ++pixel) {
    const std::uint8_t* a = row.data() + 3 * pixel;
    const std::uint8_t* b = a + 3;
    const bool alike =
        (a[0] >> 1) == (b[0] >> 1) && (a[1] >> 1) == (b[1] >> 1) && (a[2] >> 2) == (b[2] >> 2);
    if (alike) {
      ++count.pairs;
      count.differ +=
          (a[0] & 1) != (b[0] & 1) || (a[1] & 1) != (b[1] & 1) || (a[2] & 3) != (b[2] & 3);
    }
  }
  return count;
}

// The chance that at least `repeats` of `pairs` pairs repeat, each with
// chance 1/16: the binomial tail.
double repeat_chance(std::uint32_t pairs, std::uint32_t repeats) {
  double chance = 0;
  double term = std::pow(15.0 / 16.0, pairs);  // none repeat
  for (std::uint32_t i = 0; i <= pairs; ++i) {
    if (i >= repeats) {
      chance += term;
    }
    term *= static_cast<double>(pairs - i) / static_cast<double>(i + 1) / 15.0;
  }
  return std::min(chance, 1.0);
}

constexpr std::size_t LENGTH_BYTES = LENGTH_FIELD_BITS / 8;

}  // namespace

std::size_t opinion_row_bytes(const BitmapGeometry& geometry, EmbeddedLength length) {
  const std::size_t row_bytes = std::min(std::size_t{3} * geometry.width, OPINION_ROW_BYTES);
  const std::size_t payload_end = 3 * 2 * (LENGTH_BYTES + std::size_t{length});
  // Two pixels past the payload at least, or nothing to compare.
  return payload_end + 6 <= row_bytes ? row_bytes : std::min(row_bytes, WINDOW_SIZE);
}

SecondOpinion second_opinion(const PixelWindow& window, std::size_t window_bytes,
                             const BitmapGeometry& geometry, EmbeddedLength length) {
  return second_opinion(std::span(window).first(std::min(window_bytes, window.size())), geometry,
                        length);
}

SecondOpinion second_opinion(std::span<const std::uint8_t> row, const BitmapGeometry& geometry,
                             EmbeddedLength length) {
  SecondOpinion opinion;
  // Only the top row holds hidden bytes: what was read may run past it.
  const std::size_t usable =
      std::min({row.size(), std::size_t{3} * geometry.width, OPINION_ROW_BYTES});
  row = row.first(usable);
  // The payload the window holds: the window's pairs past the length.
  const std::size_t window_pairs = std::min(usable, WINDOW_SIZE) / PAIR_BYTES;
  opinion.payload_bytes =
      std::min<std::size_t>(length, window_pairs > LENGTH_BYTES ? window_pairs - LENGTH_BYTES : 0);
  if (opinion.payload_bytes < FEWEST_JUDGED) {
    return opinion;
  }
  std::vector<std::uint8_t> payload(opinion.payload_bytes);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = pair_byte(row.subspan((LENGTH_BYTES + i) * PAIR_BYTES).first<PAIR_BYTES>());
  }
  opinion.payload_text = printable_share(payload);
  std::size_t repeated = 0;
  for (std::size_t i = 1; i < payload.size(); ++i) {
    repeated += payload[i] == payload[i - 1] ? 1 : 0;
  }
  opinion.payload_repeats = static_cast<double>(repeated) / static_cast<double>(payload.size());
  opinion.payload_signature = payload_signature(payload);
  const std::size_t first = 2 * LENGTH_BYTES;
  const LowbitCount inside = count_lowbits(row, first, first + 2 * opinion.payload_bytes);
  opinion.lowbit_pairs = inside.pairs;
  opinion.lowbit_noise = inside.pairs == 0 ? 0 : static_cast<double>(inside.differ) / inside.pairs;
  opinion.lowbit_chance = repeat_chance(inside.pairs, inside.pairs - inside.differ);
  // Past the payload's declared end, which may lie beyond what was read.
  const std::size_t pixels = usable / 3;
  const std::size_t end = 2 * (LENGTH_BYTES + std::size_t{length});
  if (end + 2 <= pixels) {
    const LowbitCount tail = count_lowbits(row, end, pixels);
    opinion.tail_pairs = tail.pairs;
    opinion.tail_noise = tail.pairs == 0 ? 0 : static_cast<double>(tail.differ) / tail.pairs;
  }
  const bool said =
      (opinion.payload_text >= TEXT_LIKELY && opinion.payload_repeats < TEXT_REPEATS) ||
      !opinion.payload_signature.empty();
  // A carrier changes the low bits exactly as far as its length says; a
  // clean picture does not change there.
  const bool compared = opinion.tail_noise && opinion.tail_pairs >= FEWEST_TAIL_PAIRS &&
                        opinion.lowbit_pairs >= FEWEST_COMPARED;
  const double step = compared ? opinion.lowbit_noise - *opinion.tail_noise : 0;
  const bool changed = compared && step >= NOISE_STEP;
  const bool repeating = opinion.lowbit_pairs > 0 && opinion.lowbit_noise < REPEATING_NOISE &&
                         opinion.lowbit_chance < REPEAT_CHANCE;
  const bool unchanged = compared && step < NOISE_STEP && opinion.lowbit_noise < UNCHANGED_NOISE;
  opinion.plausibility = said || changed || !(repeating || unchanged) ? Plausibility::likely
                                                                      : Plausibility::cover_like;
  return opinion;
}

std::string_view plausibility_name(Plausibility plausibility) {
  switch (plausibility) {
    case Plausibility::likely:
      return "likely";
    case Plausibility::cover_like:
      return "cover-like";
    case Plausibility::undecided:
      return "undecided";
  }
  return "undecided";
}

}  // namespace vauldry::scan
