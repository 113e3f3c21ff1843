#include "scan/records/output_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <utility>

#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

// Records are written straight into the caller's buffer, field by field:
// no object tree, no string per field, numbers without locale.

void put_number(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
}

// A share to three decimals, as every format writes it.
double rounded(double share) {
  return std::round(share * 1000) / 1000;
}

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

// A CSV or text share: three decimals.
void put_decimal(std::string& out, double share) {
  char digits[32];
  out.append(digits, std::to_chars(std::begin(digits), std::end(digits), rounded(share),
                                   std::chars_format::fixed, 3)
                         .ptr);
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

void put_json_optional_string(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    put_json_string(out, *value);
  } else {
    put_null(out);
  }
}

// The first min(length, 32) hidden bytes as preview_text gives them.
void put_preview(std::string& out, const ScanRecord& record) {
  const std::size_t count =
      std::min<std::size_t>(record.length, DATA_BYTES) - preview_missing(record);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = record.data[i];
    if (byte == '\\') {
      out += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      append_hex_text(out, std::span(&byte, 1));
    }
  }
}

// A cell a spreadsheet would take for a formula (= + - @, or a tab or
// carriage return before one) gets a leading apostrophe, which spreadsheets
// show as text and do not evaluate.
bool formula_like(std::string_view value) {
  return !value.empty() &&
         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

void put_csv_field(std::string& out, std::string_view value) {
  const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
  if (quoted) {
    out += '"';
  }
  if (formula_like(value)) {
    out += '\'';
  }
  if (!quoted) {
    out.append(value);
    return;
  }
  for (const char c : value) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  out += '"';
}

// Where a file of a disk image lies, on records of files in images.
void put_origin(std::string& out, const ScanRecord& record) {
  if (!record.origin) {
    return;
  }
  const ImageOrigin& origin = *record.origin;
  put_key(out, "image");
  put_json_string(out, origin.image);
  put_key(out, "fs_offset");
  put_json_optional(out, origin.fs_offset);
  put_key(out, "inode");
  put_json_optional(out, origin.inode);
  put_key(out, "deleted");
  put_json_bool(out, origin.deleted);
  put_key(out, "stream");
  put_json_optional_string(out, origin.stream);
  if (origin.carved) {
    put_key(out, "offset");
    put_json_optional(out, origin.offset);
    put_key(out, "carved");
    put_json_bool(out, true);
  }
}

// The case record's facts of a scanned file: its times, and its digests
// where they were taken.
void put_file_facts(std::string& out, const ScanRecord& record) {
  for (const NamedTime& named : named_times(record.times)) {
    put_key(out, named.field);
    put_json_time(out, named.time);
  }
  const std::optional<FileHashes>& hashes = record.hashes;
  for (const auto& named :
       {std::pair{"file_md5", &FileHashes::md5}, std::pair{"file_sha1", &FileHashes::sha1},
        std::pair{"file_sha256", &FileHashes::sha256}}) {
    put_member_or_null(out, named.first, hashes.has_value(),
                       [&] { put_json_string(out, *hashes.*named.second); });
  }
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
}

void put_jsonl(std::string& out, const ScanRecord& record, bool extraction_fields) {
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
    put_origin(out, record);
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
  put_origin(out, record);
  put_file_facts(out, record);
  put_opinion(out, record);
  out += "}\n";
}

void put_text(std::string& out, const ScanRecord& record) {
  // A name that holds a mark is quoted, so a live "a.bmp (deleted)" (or
  // "a.bmp (deleted) ") never reads as a deleted "a.bmp".
  const bool like_a_mark = record.path.find(" (deleted)") != std::string::npos ||
                           record.path.find(" (carved)") != std::string::npos;
  append_display_path(out, record.path, like_a_mark);
  if (record.origin && record.origin->deleted) {
    out += " (deleted)";
  }
  if (record.origin && record.origin->carved) {
    out += " (carved)";
  }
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
  }
  out += TEXT_LINE_END;
}

void put_csv(std::string& out, const ScanRecord& record, bool extraction_fields, bool image_fields,
             bool carve_fields) {
  const bool scanned = record.verdict != TriageVerdict::error;
  const auto cell = [&out] { out += ','; };
  const auto number = [&](std::uint64_t value) {
    cell();
    if (scanned) {
      put_number(out, value);
    }
  };
  const auto boolean = [&](bool value) {
    cell();
    if (scanned) {
      out += value ? "true" : "false";
    }
  };
  const auto optional_number = [&](const std::optional<std::uint64_t>& value) {
    cell();
    if (value) {
      put_number(out, *value);
    }
  };
  put_csv_field(out, record.path);
  optional_number(record.size);
  boolean(record.header.signature);
  number(static_cast<std::uint64_t>(record.header.bits_per_pixel));
  number(record.header.geometry.width);
  number(record.header.geometry.height);
  boolean(record.header.geometry.top_down);
  number(static_cast<std::uint64_t>(record.header.geometry.pixel_data_offset));
  number(static_cast<std::uint64_t>(record.capacity));
  number(static_cast<std::uint64_t>(record.length));
  cell();
  if (scanned) {
    out.append(detector_verdict_name(record));
  }
  cell();
  out.append(verdict_name(record.verdict));
  cell();
  if (scanned) {
    append_hex_text(out, record.data);
  }
  cell();
  if (record.verdict == TriageVerdict::hidden) {
    std::string preview;
    put_preview(preview, record);
    put_csv_field(out, preview);
  }
  cell();
  put_csv_field(out, record.error);
  if (extraction_fields) {
    const std::optional<Extraction>& extraction = record.extraction;
    cell();
    if (extraction) {
      put_csv_field(out, extraction->name);
    }
    optional_number(extraction ? std::optional<std::uint64_t>(extraction->bytes) : std::nullopt);
    cell();
    if (extraction) {
      out += extraction->complete ? "true" : "false";
    }
    cell();
    if (extraction) {
      out += extraction->sha256;
    }
  }
  optional_number(record.verdict == TriageVerdict::hidden
                      ? std::optional<std::uint64_t>(preview_missing(record))
                      : std::nullopt);
  if (image_fields) {
    const std::optional<ImageOrigin>& origin = record.origin;
    cell();
    if (origin) {
      put_csv_field(out, origin->image);
    }
    optional_number(origin ? origin->fs_offset : std::nullopt);
    optional_number(origin ? origin->inode : std::nullopt);
    cell();
    if (origin) {
      out += origin->deleted ? "true" : "false";
    }
    cell();
    if (origin && origin->stream) {
      put_csv_field(out, *origin->stream);
    }
  }
  if (carve_fields) {
    const bool carved = record.origin && record.origin->carved;
    optional_number(carved ? record.origin->offset : std::nullopt);
    cell();
    out += carved ? "true" : "false";
  }
  for (const NamedTime& named : named_times(record.times)) {
    cell();
    if (scanned && named.time) {
      append_iso_time(out, *named.time);
    }
  }
  for (const auto digest : {&FileHashes::md5, &FileHashes::sha1, &FileHashes::sha256}) {
    cell();
    if (scanned && record.hashes) {
      out += *record.hashes.*digest;
    }
  }
  const std::optional<SecondOpinion>& opinion = record.opinion;
  const bool judged = opinion && opinion->plausibility != Plausibility::undecided;
  cell();
  if (opinion) {
    out.append(plausibility_name(opinion->plausibility));
  }
  cell();
  if (judged) {
    put_decimal(out, opinion->payload_text);
  }
  cell();
  if (opinion) {
    put_csv_field(out, opinion->payload_signature);
  }
  cell();
  if (judged && opinion->lowbit_pairs > 0) {
    put_decimal(out, opinion->lowbit_noise);
  }
  cell();
  if (judged) {
    put_number(out, static_cast<std::uint64_t>(opinion->lowbit_pairs));
  }
  out += "\r\n";
}

}  // namespace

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

std::string format_preamble(OutputFormat format, bool extraction_fields, bool image_fields,
                            bool carve_fields) {
  if (format != OutputFormat::csv) {
    return {};
  }
  std::string header =
      "path,size,signature,bits_per_pixel,width,height,top_down,pixel_data_offset,capacity,"
      "length,detector_verdict,verdict,data_hex,preview,error";
  if (extraction_fields) {
    header += ",extracted,extracted_bytes,complete,sha256";
  }
  header += ",preview_missing";
  if (image_fields) {
    header += ",image,fs_offset,inode,deleted,stream";
  }
  if (carve_fields) {
    header += ",offset,carved";
  }
  header += ",mtime,atime,ctime,crtime,file_md5,file_sha1,file_sha256";
  header += ",plausibility,payload_text,payload_signature,lowbit_noise,lowbit_pairs";
  return header + "\r\n";
}

void append_record(std::string& out, const ScanRecord& record, OutputFormat format,
                   bool extraction_fields, bool image_fields, bool carve_fields) {
  switch (format) {
    case OutputFormat::jsonl:
      put_jsonl(out, record, extraction_fields);
      return;
    case OutputFormat::csv:
      put_csv(out, record, extraction_fields, image_fields, carve_fields);
      return;
    case OutputFormat::text:
      break;
  }
  put_text(out, record);
}

std::string format_record(const ScanRecord& record, OutputFormat format, bool extraction_fields,
                          bool image_fields, bool carve_fields) {
  std::string line;
  append_record(line, record, format, extraction_fields, image_fields, carve_fields);
  return line;
}

}  // namespace vauldry::scan
