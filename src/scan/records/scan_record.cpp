/*
 * Turns what was read of one path into a ScanRecord and gives the words and numbers that records
 * are shown with. The header facts are stored first, then fill_findings decodes the pixel window,
 * and triage picks the verdict from both. The second opinion comes last, since it is formed for
 * hidden findings alone. A path that could not be scanned gets a record through refused_record,
 * with a reason in place of findings. The functions share no state: what they work on comes in as
 * arguments.
 */
#include "scan/records/scan_record.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>

namespace vauldry::scan {

// The depth and geometry are taken even when the signature is absent; triage looks at the
// signature before it uses the depth.
HeaderFacts header_facts(HeaderPrefix prefix) {
  return {.signature = has_bmp_signature(prefix),
          .bits_per_pixel = bits_per_pixel_of(prefix),
          .geometry = geometry_of(prefix)};
}

TriageVerdict triage(const HeaderFacts& header, std::size_t window_bytes,
                     EmbeddingCapacity capacity, EmbeddedLength length) {
  if (!header.signature) {
    return TriageVerdict::not_bmp;
  }
  if (header.bits_per_pixel != 24) {
    return TriageVerdict::not_24_bit;
  }
  // Fewer bytes than the length field: its "length" would come from the
  // header or from nothing.
  if (window_bytes < LENGTH_FIELD_WINDOW_BYTES) {
    return TriageVerdict::truncated;
  }
  // This has to come before the zero test below, which is reached by lengths that fit and so tells
  // just 0 from a finding.
  if (!length_fits(capacity, length)) {
    return TriageVerdict::none;
  }
  return length == 0 ? TriageVerdict::zero_length : TriageVerdict::hidden;
}

void fill_findings(ScanRecord& record, const PixelWindow& window, std::size_t window_bytes) {
  record.capacity = compute_capacity(record.header.geometry);
  record.length = decode_embedded_length(window);
  for (std::uint32_t i = 0; i < DATA_BYTES; ++i) {
    record.data[i] = embedded_byte(window, DATA_FIRST_BYTE + i);
  }
  // Embedded byte n comes from window bytes 6n to 6n + 5.
  const std::size_t whole_pairs = window_bytes / PAIR_BYTES;
  // A window of 100 bytes holds 16 whole pairs, so 16 - 4 = 12 data bytes were really read; 216
  // bytes or more give all 32. The comparison keeps the unsigned subtraction from wrapping when
  // the window ends before the data, which would then count as fully read.
  record.data_read = std::min<std::size_t>(
      DATA_BYTES, whole_pairs > DATA_FIRST_BYTE ? whole_pairs - DATA_FIRST_BYTE : 0);
  record.verdict = triage(record.header, window_bytes, record.capacity, record.length);
  if (record.verdict == TriageVerdict::hidden) {
    record.opinion = second_opinion(window, window_bytes, record.header.geometry, record.length);
  }
}

std::string_view verdict_name(TriageVerdict verdict) {
  switch (verdict) {
    case TriageVerdict::not_bmp:
      return "not-bmp";
    case TriageVerdict::not_24_bit:
      return "not-24-bit";
    case TriageVerdict::truncated:
      return "truncated";
    case TriageVerdict::none:
      return "none";
    case TriageVerdict::zero_length:
      return "zero-length";
    case TriageVerdict::hidden:
      return "hidden";
    case TriageVerdict::error:
      // Shares the return after the switch, which also catches a value outside the enumeration.
      break;
  }
  return "error";
}

std::string_view detector_verdict_name(const ScanRecord& record) {
  return length_fits(record.capacity, record.length) ? "fits" : "exceeds";
}

std::string error_text(int error_number) {
  return std::generic_category().message(error_number);
}

namespace {

// `value` in decimal, at least `width` digits (zeros before it).
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  out.append(count < width ? width - count : 0, '0');
  out.append(digits, count);
}

}  // namespace

void append_iso_time(std::string& out, const FileTime& time) {
  // The civil date of a day count from 1970-01-01 (H. Hinnant's algorithm),
  // in 64 bits: any second count has its date.
  constexpr std::int64_t DAY = 86400;
  // Division truncates toward zero, so a negative remainder takes one more day off: -1 second is
  // day -1 at second 86399, 1969-12-31T23:59:59.
  const std::int64_t days = time.seconds / DAY - (time.seconds % DAY < 0 ? 1 : 0);
  const std::int64_t second_of_day = time.seconds - days * DAY;
  // Days are counted from 0000-03-01, which puts the leap day at the end of the counted year. Day
  // 0 becomes 719468: era 4, day 135080 of it, year 369, day of year 306, month index 10, and so
  // 1970-01-01.
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t day_of_era = shifted - era * 146097;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_index = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  // ISO 8601 writes a year beyond 0000 to 9999 with its sign.
  if (year < 0 || year > 9999) {
    out += year < 0 ? '-' : '+';
  }
  const auto magnitude = [](std::int64_t value) {
    // Negating as unsigned is defined for the lowest value too.
    return value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  };
  append_padded(out, magnitude(year), 4);
  out += '-';
  append_padded(out, static_cast<std::uint64_t>(month), 2);
  out += '-';
  append_padded(out, static_cast<std::uint64_t>(day), 2);
  if (time.date_only) {
    return;
  }
  out += 'T';
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 3600), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
  out += ':';
  append_padded(out, static_cast<std::uint64_t>(second_of_day % 60), 2);
  if (time.digits > 0) {
    char fraction[9];
    // The remainder keeps the fraction to nine digits. They are filled from the right and then
    // cut, not rounded: 123456789 with 7 digits gives ".1234567".
    std::uint32_t rest = time.nanoseconds % 1000000000u;
    for (std::size_t i = std::size(fraction); i-- > 0; rest /= 10) {
      fraction[i] = static_cast<char>('0' + rest % 10);
    }
    out += '.';
    out.append(fraction, static_cast<std::size_t>(std::min(time.digits, 9)));
  }
  out += 'Z';
}

std::string iso_time(const FileTime& time) {
  std::string iso;
  append_iso_time(iso, time);
  return iso;
}

std::string record_number_text(RecordNumber number, std::size_t width) {
  std::string text;
  append_padded(text, number.position, width);
  if (number.member > 0) {
    text += '.';
    // Width 0 adds no zeros, so position 12, member 3 at width 4 reads "0012.3".
    append_padded(text, number.member, 0);
  }
  return text;
}

ScanRecord error_record(std::string path, int error_number) {
  return refused_record(std::move(path), error_text(error_number));
}

ScanRecord refused_record(std::string path, std::string reason) {
  ScanRecord record;
  record.path = std::move(path);
  record.verdict = TriageVerdict::error;
  record.error = std::move(reason);
  return record;
}

}  // namespace vauldry::scan
