#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "scan/records/scan_record.h"

namespace vauldry::scan {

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

std::string iso_time(const FileTime& time) {
  // The civil date of a day count from 1970-01-01 (H. Hinnant's algorithm),
  // in 64 bits: any second count has its date.
  constexpr std::int64_t DAY = 86400;
  const std::int64_t days = time.seconds / DAY - (time.seconds % DAY < 0 ? 1 : 0);
  const std::int64_t second_of_day = time.seconds - days * DAY;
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
  char text[96];
  std::snprintf(text, sizeof text, year < 0 || year > 9999 ? "%+05lld" : "%04lld",
                static_cast<long long>(year));
  std::string iso = text;
  std::snprintf(
      text, sizeof text, "-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(month),
      static_cast<long long>(day), static_cast<long long>(second_of_day / 3600),
      static_cast<long long>(second_of_day / 60 % 60), static_cast<long long>(second_of_day % 60));
  iso += text;
  if (time.digits > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09u", time.nanoseconds % 1000000000u);
    iso += '.';
    iso.append(fraction, static_cast<std::size_t>(std::min(time.digits, 9)));
  }
  return iso + 'Z';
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
