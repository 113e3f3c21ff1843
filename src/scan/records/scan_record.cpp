#include <algorithm>
#include <chrono>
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
  using namespace std::chrono;
  const sys_seconds at{seconds{time.seconds}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss clock{at - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string iso = text;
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
