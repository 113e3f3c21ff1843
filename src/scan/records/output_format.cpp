#include "scan/records/output_format.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iterator>
#include <utility>

#include "scan/records/record_parts.h"
#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

// Records are written straight into the caller's buffer, field by field:
// no object tree, no string per field, numbers without locale.

// A JSON number: the shortest digits that read back as the same double,
// with ".0" after a whole number.
void put_json_double(std::string& out, double value) {
  char digits[32];
  const char* end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  const std::string_view text(digits, static_cast<std::size_t>(end - digits));
  out.append(text);
  if (text.find_first_of(".eEn") == std::string_view::npos) {
    out += ".0";
  }
}

// A JSON string of `bytes`: quotes, backslashes and control characters
// escaped (\uHHHH in lowercase hex where there is no short form), every
// other character as it is, each ill-formed UTF-8 sequence as U+FFFD.
// `replaced` says whether any was.
void put_json_string(std::string& out, std::string_view bytes, bool& replaced) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  replaced = false;
  out += '"';
  for (std::size_t at = 0; at < bytes.size();) {
    // A stretch of characters that stand as they are, in one append.
    std::size_t plain = at;
    while (plain < bytes.size() && static_cast<unsigned char>(bytes[plain]) >= 0x20 &&
           static_cast<unsigned char>(bytes[plain]) < 0x80 && bytes[plain] != '"' &&
           bytes[plain] != '\\') {
      ++plain;
    }
    out.append(bytes.substr(at, plain - at));
    at = plain;
    if (at == bytes.size()) {
      break;
    }
    const auto byte = static_cast<unsigned char>(bytes[at]);
    if (byte >= 0x80) {
      const int length = utf8_sequence_at(bytes, at);
      if (length > 0) {
        out.append(bytes.substr(at, static_cast<std::size_t>(length)));
        at += static_cast<std::size_t>(length);
      } else {
        out += "\xEF\xBF\xBD";
        replaced = true;
        at += static_cast<std::size_t>(-length);
      }
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += HEX[byte >> 4];
          out += HEX[byte & 0xF];
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++at;
  }
  out += '"';
}

void put_json_string(std::string& out, std::string_view bytes) {
  bool replaced = false;
  put_json_string(out, bytes, replaced);
}

// `"name":`, after a comma unless it is the object's first member.
void put_key(std::string& out, std::string_view name) {
  if (out.back() != '{') {
    out += ',';
  }
  out += '"';
  out.append(name);
  out += "\":";
}

void put_json_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}

void put_null(std::string& out) {
  out += "null";
}

// `"name":` and the value `put` writes, or null where there is none.
template <typename Put>
void put_member_or_null(std::string& out, std::string_view name, bool present, Put put) {
  put_key(out, name);
  if (present) {
    put();
  } else {
    put_null(out);
  }
}

void put_json_time(std::string& out, const std::optional<FileTime>& time) {
  if (!time) {
    put_null(out);
    return;
  }
  out += '"';
  append_iso_time(out, *time);
  out += '"';
}

template <typename Number>
void put_json_optional(std::string& out, const std::optional<Number>& value) {
  if (value) {
    put_number(out, *value);
  } else {
    put_null(out);
  }
}

void put_fact_value(std::string& out, const LayerFact& fact) {
  switch (fact.type) {
    case FactType::none:
      put_null(out);
      break;
    case FactType::number:
      put_number(out, fact.number);
      break;
    case FactType::flag:
      put_json_bool(out, fact.flag);
      break;
    case FactType::text:
    case FactType::path:
      put_json_string(out, fact.text);
      break;
  }
}

// Where the file lies: each fact of its layers as a member, outermost layer
// first. A key that a layer inside repeats (a member of a member) is given
// once, with the innermost value, as CSV gives it; the whole chain then
// follows as `layers`, each layer its `kind` and its facts.
void put_layers(std::string& out, const ScanRecord& record, const RecordColumns& columns) {
  // A declared column with a value for records without its layer (`carved`:
  // false) gives JSON that value too, so the two formats say the same.
  for (const LayerColumn& column : columns.layers) {
    if (!column.absent.empty() && find_fact(record.layers, column.key) == nullptr) {
      put_key(out, column.key);
      out += column.absent;
    }
  }
  if (!record.layers) {
    return;
  }
  const std::vector<const Layer*> layers = layers_of(record.layers);
  bool repeated = false;
  for (const Layer* layer : layers) {
    for (const LayerFact& fact : layer->facts) {
      if (find_fact(record.layers, fact.key) != &fact) {
        repeated = true;  // a layer inside says it again
        continue;
      }
      put_key(out, fact.key);
      put_fact_value(out, fact);
    }
  }
  if (!repeated) {
    return;
  }
  put_key(out, "layers");
  out += '[';
  for (const Layer* layer : layers) {
    out += layer == layers.front() ? "{" : ",{";
    put_key(out, "kind");
    put_json_string(out, layer->kind);
    for (const LayerFact& fact : layer->facts) {
      put_key(out, fact.key);
      put_fact_value(out, fact);
    }
    out += '}';
  }
  out += ']';
}

// The case record's facts of a scanned file: its times, and its digests
// where they were taken.
void put_file_facts(std::string& out, const ScanRecord& record, const FatZone& fat_zone) {
  for (const NamedTime& named : named_times(record.times)) {
    put_key(out, named.field);
    put_json_time(out, named.time);
  }
  const TimeZoneSaid zone = time_zone_said(record.times, fat_zone);
  put_member_or_null(out, "time_zone", !zone.name.empty(),
                     [&] { put_json_string(out, zone.name); });
  put_member_or_null(out, "time_zone_from", !zone.from.empty(),
                     [&] { put_json_string(out, zone.from); });
  const std::optional<FileHashes>& hashes = record.hashes;
  for (const auto& named :
       {std::pair{"file_md5", &FileHashes::md5}, std::pair{"file_sha1", &FileHashes::sha1},
        std::pair{"file_sha256", &FileHashes::sha256}}) {
    put_member_or_null(out, named.first, hashes.has_value(),
                       [&] { put_json_string(out, *hashes.*named.second); });
  }
  put_member_or_null(out, "known", !record.known.empty(),
                     [&] { put_json_string(out, record.known); });
}

// A finding's second opinion: its plausibility and the measures behind it
// (null where the window holds too few hidden bytes to judge, and the
// noise where no pixels of the payload's region are alike but their low
// bits).
void put_opinion(std::string& out, const ScanRecord& record) {
  if (!record.opinion) {
    return;
  }
  const SecondOpinion& opinion = *record.opinion;
  const bool judged = opinion.plausibility != Plausibility::undecided;
  put_key(out, "plausibility");
  put_json_string(out, plausibility_name(opinion.plausibility));
  put_member_or_null(out, "payload_text", judged,
                     [&] { put_json_double(out, rounded(opinion.payload_text)); });
  put_member_or_null(out, "payload_signature", !opinion.payload_signature.empty(),
                     [&] { put_json_string(out, opinion.payload_signature); });
  put_member_or_null(out, "lowbit_noise", judged && opinion.lowbit_pairs > 0,
                     [&] { put_json_double(out, rounded(opinion.lowbit_noise)); });
  put_member_or_null(out, "lowbit_pairs", judged,
                     [&] { put_number(out, static_cast<std::uint64_t>(opinion.lowbit_pairs)); });
  put_member_or_null(out, "payload_repeats", judged,
                     [&] { put_json_double(out, rounded(opinion.payload_repeats)); });
  put_member_or_null(out, "lowbit_chance", judged && opinion.lowbit_pairs > 0,
                     [&] { put_json_double(out, rounded(opinion.lowbit_chance)); });
  // The row past the payload, where the top row's first 4 KiB reach it.
  const bool tail = judged && opinion.tail_noise.has_value();
  put_member_or_null(out, "tail_noise", tail && opinion.tail_pairs > 0,
                     [&] { put_json_double(out, rounded(*opinion.tail_noise)); });
  put_member_or_null(out, "tail_pairs", tail,
                     [&] { put_number(out, static_cast<std::uint64_t>(opinion.tail_pairs)); });
}

void put_jsonl(std::string& out, const ScanRecord& record, const RecordColumns& columns) {
  const bool extraction_fields = columns.extraction;
  out += '{';
  put_key(out, "path");
  bool replaced = false;
  put_json_string(out, record.path, replaced);
  if (replaced) {
    put_key(out, "path_base64");
    out += '"';
    out += base64(record.path);
    out += '"';
  }
  if (record.verdict == TriageVerdict::error) {
    put_key(out, "verdict");
    out += "\"error\"";
    put_key(out, "error");
    put_json_string(out, record.error);
    put_layers(out, record, columns);
    out += "}\n";
    return;
  }
  put_key(out, "size");
  put_json_optional(out, record.size);
  put_key(out, "signature");
  put_json_bool(out, record.header.signature);
  put_key(out, "bits_per_pixel");
  put_number(out, static_cast<std::uint64_t>(record.header.bits_per_pixel));
  put_key(out, "width");
  put_number(out, std::uint64_t{record.header.geometry.width});
  put_key(out, "height");
  put_number(out, std::uint64_t{record.header.geometry.height});
  put_key(out, "top_down");
  put_json_bool(out, record.header.geometry.top_down);
  put_key(out, "pixel_data_offset");
  put_number(out, static_cast<std::uint64_t>(record.header.geometry.pixel_data_offset));
  put_key(out, "capacity");
  put_number(out, static_cast<std::uint64_t>(record.capacity));
  put_key(out, "length");
  put_number(out, static_cast<std::uint64_t>(record.length));
  put_key(out, "detector_verdict");
  put_json_string(out, detector_verdict_name(record));
  put_key(out, "verdict");
  put_json_string(out, verdict_name(record.verdict));
  put_key(out, "data_hex");
  out += '"';
  append_hex_text(out, record.data);
  out += '"';
  if (record.verdict == TriageVerdict::hidden) {
    put_key(out, "preview");
    std::string preview;
    put_preview(preview, record);
    put_json_string(out, preview);
    put_key(out, "preview_missing");
    put_number(out, static_cast<std::uint64_t>(preview_missing(record)));
  }
  if (extraction_fields && record.verdict == TriageVerdict::hidden) {
    const std::optional<Extraction>& extraction = record.extraction;
    const bool extracted = extraction.has_value();
    put_member_or_null(out, "extracted", extracted,
                       [&] { put_json_string(out, extraction->name); });
    put_member_or_null(out, "extracted_bytes", extracted,
                       [&] { put_number(out, static_cast<std::uint64_t>(extraction->bytes)); });
    put_member_or_null(out, "complete", extracted,
                       [&] { put_json_bool(out, extraction->complete); });
    put_member_or_null(out, "sha256", extracted, [&] { put_json_string(out, extraction->sha256); });
  }
  // A finding whose hidden bytes could not be extracted says why.
  put_member_or_null(out, "error", !record.error.empty(),
                     [&] { put_json_string(out, record.error); });
  put_layers(out, record, columns);
  put_file_facts(out, record, columns.fat_zone);
  put_opinion(out, record);
  out += "}\n";
}

// The marks a record's layers set (" (deleted)", " (carved)"), as the text
// format writes them after the path; each key once, its innermost fact.
void put_marks(std::string& out, const ScanRecord& record) {
  for_each_fact(record.layers, [&](const Layer&, const LayerFact& fact) {
    if (fact.shown == Shown::mark && fact.type == FactType::flag && fact.flag &&
        find_fact(record.layers, fact.key) == &fact) {
      out += " (";
      out.append(fact.key);
      out += ')';
    }
  });
}

// " (known: SET)": the --known set that holds the record's digest.
void put_known_mark(std::string& out, const ScanRecord& record) {
  if (!record.known.empty()) {
    out += " (known: ";
    append_display_path(out, record.known, false);
    out += ')';
  }
}

void put_text(std::string& out, const ScanRecord& record) {
  // A name that holds a mark is quoted, so a live "a.bmp (deleted)" (or
  // "a.bmp (deleted) ") never reads as a deleted "a.bmp".
  const bool like_a_mark = std::any_of(
      std::begin(TEXT_MARKS), std::end(TEXT_MARKS),
      [&](std::string_view mark) { return record.path.find(mark) != std::string::npos; });
  append_display_path(out, record.path, like_a_mark);
  put_marks(out, record);
  out += ": ";
  out.append(verdict_name(record.verdict));
  if (record.verdict == TriageVerdict::error) {
    out += ": ";
    out += record.error;
  } else if (record.verdict == TriageVerdict::hidden) {
    if (record.opinion) {
      out += " (";
      out.append(plausibility_name(record.opinion->plausibility));
      out += ')';
    }
    put_known_mark(out, record);
    out += ", length ";
    put_number(out, static_cast<std::uint64_t>(record.length));
    out += ": \"";
    put_preview(out, record);
    out += '"';
    if (const std::size_t missing = preview_missing(record); missing > 0) {
      out += " (";
      put_number(out, static_cast<std::uint64_t>(missing));
      out += " bytes missing: the file ends first)";
    }
    if (record.extraction) {
      out += ", extracted ";
      append_display_path(out, record.extraction->name, false);
      out += " (";
      put_number(out, static_cast<std::uint64_t>(record.extraction->bytes));
      out += " bytes, ";
      out += record.extraction->complete ? "complete" : "partial";
      out += ", sha256 ";
      out += record.extraction->sha256;
      out += ')';
    } else if (!record.error.empty()) {
      out += ", not extracted: ";
      out += record.error;
    }
  } else {
    put_known_mark(out, record);  // a file hashed for --hash-all
  }
  out += TEXT_LINE_END;
}

// A bodyfile name: as `fls -m` prints one, every control character as '^';
// '|' too, which would end the field.
void put_body_name(std::string& out, std::string_view name) {
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F || c == '|' ? '^' : c;
  }
}

// A time as the bodyfile has it: whole seconds since the epoch, 0 for none;
// a date alone (FAT's access day) as the library gives it, that day's
// midnight in the FAT zone, which is the zone the process reads in.
void put_body_time(std::string& out, const std::optional<FileTime>& time) {
  if (!time) {
    out += '0';
    return;
  }
  std::int64_t seconds = time->seconds;
  if (time->date_only) {
    const std::chrono::year_month_day date{std::chrono::sys_days{
        std::chrono::floor<std::chrono::days>(std::chrono::seconds{seconds})}};
    std::tm local{};
    local.tm_year = static_cast<int>(date.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    local.tm_isdst = -1;
    if (const time_t midnight = std::mktime(&local); midnight != static_cast<time_t>(-1)) {
      seconds = static_cast<std::int64_t>(midnight);
    }
  }
  if (seconds < 0) {
    out += '-';
    put_number(out, static_cast<std::uint64_t>(-(seconds + 1)) + 1);
  } else {
    put_number(out, static_cast<std::uint64_t>(seconds));
  }
}

// One bodyfile line, as `fls -m` writes a file's: the name carries the
// layers' marks (" (deleted)", " (carved)") as the text format gives them,
// then the verdict the same way (and " (known: SET)" for a file in a --known
// set), so a timeline shows what the scan found where it shows the file.
// The scan keeps no owner nor permissions: the mode is a regular file's
// with the permissions left as fls leaves those it does not know, UID and
// GID 0. A path that could not be scanned is
// kept, size 0 and the reason in the name's tail: mactime reads it and
// shows it at the file's times where they are known (a file of an image
// whose bytes failed), and leaves a line with no time out as it leaves
// fls's; the file itself still holds it for grep and other readers.
void put_body(std::string& out, const ScanRecord& record) {
  const bool error = record.verdict == TriageVerdict::error;
  if (record.hashes && !record.hashes->md5.empty()) {
    out += record.hashes->md5;
  } else {
    out += '0';
  }
  out += '|';
  put_body_name(out, record.path);
  put_marks(out, record);
  out += " (";
  out.append(verdict_name(record.verdict));
  if (error) {
    out += ": ";
    put_body_name(out, record.error);
  }
  out += ')';
  if (!record.known.empty()) {
    out += " (known: ";
    put_body_name(out, record.known);
    out += ')';
  }
  out += '|';
  const LayerFact* inode = find_fact(record.layers, "inode");
  put_number(
      out, inode != nullptr && inode->type == FactType::number ? inode->number : std::uint64_t{0});
  out += record.size ? "|r/r---------|0|0|" : "|-/----------|0|0|";
  put_number(out, error ? std::uint64_t{0} : record.size.value_or(0));
  for (const std::optional<FileTime>* time : {&record.times.accessed, &record.times.modified,
                                              &record.times.changed, &record.times.created}) {
    out += '|';
    put_body_time(out, *time);
  }
  out += '\n';
}
}  // namespace

TimeZoneSaid time_zone_said(const FileTimes& times, const FatZone& fat_zone) {
  bool any = false;
  for (const NamedTime& named : named_times(times)) {
    any = any || named.time.has_value();
  }
  if (!any) {
    return {};
  }
  switch (times.basis) {
    case TimeBasis::utc:
      return {.name = "UTC", .from = "the file system"};
    case TimeBasis::utc_offsets:
      return {.name = "UTC", .from = "the file system's UTC offsets"};
    case TimeBasis::fat_zone:
      return {.name = fat_zone.name, .from = fat_zone.from};
    case TimeBasis::unknown:
      break;
  }
  return {};
}

std::string preview_text(const ScanRecord& record) {
  std::string text;
  put_preview(text, record);
  return text;
}

std::size_t preview_missing(const ScanRecord& record) {
  const std::size_t claimed = std::min<std::size_t>(record.length, DATA_BYTES);
  return claimed - std::min(claimed, record.data_read);
}

std::string data_hex(const DataBytes& data) {
  return hex_text(data);
}
void append_record(std::string& out, const ScanRecord& record, OutputFormat format,
                   const RecordColumns& columns) {
  switch (format) {
    case OutputFormat::jsonl:
      put_jsonl(out, record, columns);
      return;
    case OutputFormat::csv:
      put_csv_record(out, record, columns);
      return;
    case OutputFormat::body:
      put_body(out, record);
      return;
    case OutputFormat::text:
      break;
  }
  put_text(out, record);
}

std::string format_record(const ScanRecord& record, OutputFormat format,
                          const RecordColumns& columns) {
  std::string line;
  append_record(line, record, format, columns);
  return line;
}

}  // namespace vauldry::scan
