/*
 * Checks a report line by line against the one layout accepted, and cross-checks the numbers that
 * appear twice. The result is the first fault found, or an empty string when the report passes.
 * The checks run in order, as later ones index lines and use values that earlier ones have
 * established.
 */
#include "report_shape.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vauldry::test {
namespace {

constexpr std::string_view LENGTH_TRAILER = " <-- 32 length bits (LSB ... MSB)";
constexpr std::string_view TITLE = "First two blocks of embedded data (2 x 128 bits)";
constexpr std::string_view RULER =
    "1234567890123456789012345678901234567890123456789012345678901234567890 <-- ruler";
constexpr std::string_view EXCEEDS =
    "File does not contain any vauldry hidden data. (length exceeds capacity: ";
constexpr std::string_view FITS = "length of embedded data: ";

// A count as the report writes it: digits, no leading zero, at most 2^32 - 1.
std::optional<std::uint32_t> count_of(std::string_view text) {
  // Ten digits are enough for 4294967295, and the limit also keeps the 64-bit sum below from
  // overflowing.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > UINT32_MAX)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

bool is_bits(std::string_view text, std::size_t count) {
  return text.size() == count && text.find_first_not_of("01") == std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string report_shape_fault(const std::string& report) {
  if (report.empty() || report.back() != '\n')
    return "report does not end with a newline";
  std::vector<std::string_view> lines;
  std::string_view rest = report;
  while (!rest.empty()) {
    // The last character is known to be a newline, so find succeeds for every piece and end + 1
    // stays within rest.
    const std::size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  std::size_t at = 0;
  // Each warning may appear once and only in this order; a repeated or swapped one is left over
  // and breaks the count of 7.
  if (at < lines.size() && lines[at] == "Not a BMP file")
    ++at;
  if (at < lines.size() && lines[at] == "Colour depth should be 24 bits")
    ++at;
  if (lines.size() - at != 7)
    return "expected 7 lines after the warnings";

  const std::string_view capacity_line = lines[at];
  constexpr std::string_view capacity_prefix = "capacity: ";
  constexpr std::string_view capacity_suffix = "+8 bytes";
  // The size test comes before the subtractions, which would wrap on a line too short for both
  // prefix and suffix.
  if (!starts_with(capacity_line, capacity_prefix) ||
      capacity_line.size() < capacity_prefix.size() + capacity_suffix.size() ||
      capacity_line.substr(capacity_line.size() - capacity_suffix.size()) != capacity_suffix) {
    return "bad capacity line";
  }
  // What lies between them must be a plain count: "capacity: 236+8 bytes" gives 236.
  const auto capacity = count_of(
      capacity_line.substr(capacity_prefix.size(),
                           capacity_line.size() - capacity_prefix.size() - capacity_suffix.size()));
  if (!capacity)
    return "bad capacity number";

  const std::string_view verdict = lines[at + 1];
  std::optional<std::uint32_t> length;
  if (starts_with(verdict, FITS)) {
    length = count_of(verdict.substr(FITS.size()));
    // A length equal to the capacity still fits; the other verdict needs one strictly above it.
    if (!length || *length > *capacity)
      return "length line with a length above the capacity";
  } else if (starts_with(verdict, EXCEEDS) && verdict.back() == ')') {
    // Drops the closing bracket, leaving for example "300 > 236".
    const std::string_view numbers =
        verdict.substr(EXCEEDS.size(), verdict.size() - EXCEEDS.size() - 1);
    const std::size_t gt = numbers.find(" > ");
    if (gt == std::string_view::npos)
      return "bad exceeds line";
    length = count_of(numbers.substr(0, gt));
    const auto shown_capacity = count_of(numbers.substr(gt + 3));
    // The capacity repeated here must match the capacity line. A number that did not parse is an
    // empty optional and so differs from it.
    if (!length || shown_capacity != capacity || *length <= *capacity)
      return "bad exceeds numbers";
  } else {
    return "bad verdict line";
  }

  const std::string_view length_line = lines[at + 2];
  if (length_line.size() != 32 + LENGTH_TRAILER.size() || !is_bits(length_line.substr(0, 32), 32) ||
      length_line.substr(32) != LENGTH_TRAILER) {
    return "bad length bits line";
  }
  // The leftmost digit is bit 0, so 57 = 1 + 8 + 16 + 32 reads "100111" followed by 26 zeros.
  std::uint32_t spelled = 0;
  for (std::uint32_t k = 0; k < 32; ++k) {
    spelled |= static_cast<std::uint32_t>(length_line[k] - '0') << k;
  }
  if (spelled != *length)
    return "length bits do not spell the verdict's length";
  if (lines[at + 3] != TITLE)
    return "bad title";
  if (!is_bits(lines[at + 4], 128) || !is_bits(lines[at + 5], 128))
    return "bad block line";
  if (lines[at + 6] != RULER)
    return "bad ruler";
  return {};
}

}  // namespace vauldry::test
