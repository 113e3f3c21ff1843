#include "scan/records/plausibility.h"

#include <algorithm>
#include <array>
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
// a header.
bool bmp_header(std::span<const std::uint8_t> payload) {
  if (payload.size() < 14 || payload[0] != 'B' || payload[1] != 'M') {
    return false;
  }
  const std::uint32_t offset = std::uint32_t{payload[10]} | (std::uint32_t{payload[11]} << 8) |
                               (std::uint32_t{payload[12]} << 16) |
                               (std::uint32_t{payload[13]} << 24);
  return payload[6] == 0 && payload[7] == 0 && payload[8] == 0 && payload[9] == 0 && offset >= 26 &&
         offset < (1u << 20);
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
  return {};
}

double printable_share(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    return 0;
  }
  return std::max({utf8_share(bytes), utf16_share(bytes, true), utf16_share(bytes, false)});
}

SecondOpinion second_opinion(const PixelWindow& window, std::size_t window_bytes,
                             const BitmapGeometry& geometry, EmbeddedLength length) {
  SecondOpinion opinion;
  // Only the top row holds hidden bytes: the window may run past it.
  const std::size_t row_bytes = std::size_t{3} * geometry.width;
  const std::size_t usable = std::min({window_bytes, row_bytes, window.size()});
  constexpr std::size_t LENGTH_BYTES = LENGTH_FIELD_BITS / 8;
  const std::size_t pairs_held = usable / PAIR_BYTES;
  opinion.payload_bytes =
      std::min<std::size_t>(length, pairs_held > LENGTH_BYTES ? pairs_held - LENGTH_BYTES : 0);
  if (opinion.payload_bytes < FEWEST_JUDGED) {
    return opinion;
  }
  std::vector<std::uint8_t> payload(opinion.payload_bytes);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    payload[i] = embedded_byte(window, static_cast<std::uint32_t>(LENGTH_BYTES + i));
  }
  opinion.payload_text = printable_share(payload);
  opinion.payload_signature = payload_signature(payload);
  // The payload's pixels, neighbour by neighbour: the bits the layout
  // leaves alone (red above bit 1, green and blue above bit 0) and the four
  // it uses.
  const std::size_t first = 2 * LENGTH_BYTES;
  const std::size_t end = first + 2 * opinion.payload_bytes;
  std::uint32_t differ = 0;
  for (std::size_t pixel = first; pixel + 1 < end; ++pixel) {
    const std::uint8_t* a = window.data() + 3 * pixel;
    const std::uint8_t* b = a + 3;
    const bool alike =
        (a[0] >> 1) == (b[0] >> 1) && (a[1] >> 1) == (b[1] >> 1) && (a[2] >> 2) == (b[2] >> 2);
    if (alike) {
      ++opinion.lowbit_pairs;
      differ += (a[0] & 1) != (b[0] & 1) || (a[1] & 1) != (b[1] & 1) || (a[2] & 3) != (b[2] & 3);
    }
  }
  opinion.lowbit_noise =
      opinion.lowbit_pairs == 0 ? 0 : static_cast<double>(differ) / opinion.lowbit_pairs;
  const bool likely = opinion.payload_text >= TEXT_LIKELY || !opinion.payload_signature.empty() ||
                      opinion.lowbit_pairs < FEWEST_PAIRS || opinion.lowbit_noise >= NOISE_LIKELY;
  opinion.plausibility = likely ? Plausibility::likely : Plausibility::cover_like;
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
