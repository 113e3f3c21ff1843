#include "scan/records/output_format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

#include <nlohmann/json.hpp>

#include "scan/text/text.h"

namespace vauldry::scan {
namespace {

// A cell a spreadsheet would take for a formula (= + - @, or a tab or
// carriage return before one) gets a leading apostrophe, which spreadsheets
// show as text and do not evaluate.
bool formula_like(std::string_view value) {
  return !value.empty() &&
         std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

std::string csv_field(std::string_view value) {
  std::string cell;
  if (formula_like(value)) {
    cell += '\'';
  }
  cell += value;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    return cell;
  }
  std::string quoted = "\"";
  for (const char c : cell) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  return quoted + '"';
}

// Where a file of a disk image lies, on records of files in images.
void add_origin(nlohmann::ordered_json& json, const ScanRecord& record) {
  if (!record.origin) {
    return;
  }
  const ImageOrigin& origin = *record.origin;
  bool replaced = false;
  json["image"] = valid_utf8(origin.image, replaced);
  json["fs_offset"] = origin.fs_offset ? nlohmann::ordered_json(*origin.fs_offset) : nullptr;
  json["inode"] = origin.inode ? nlohmann::ordered_json(*origin.inode) : nullptr;
  json["deleted"] = origin.deleted;
  json["stream"] =
      origin.stream ? nlohmann::ordered_json(valid_utf8(*origin.stream, replaced)) : nullptr;
  if (origin.carved) {
    json["offset"] = origin.offset ? nlohmann::ordered_json(*origin.offset) : nullptr;
    json["carved"] = true;
  }
}

nlohmann::ordered_json json_time(const std::optional<FileTime>& time) {
  return time ? nlohmann::ordered_json(iso_time(*time)) : nullptr;
}

// The case record's facts of a scanned file: its times, and its digests
// where they were taken.
void add_file_facts(nlohmann::ordered_json& json, const ScanRecord& record) {
  for (const NamedTime& named : named_times(record.times)) {
    json[named.field] = json_time(named.time);
  }
  const std::optional<FileHashes>& hashes = record.hashes;
  json["file_md5"] = hashes ? nlohmann::ordered_json(hashes->md5) : nullptr;
  json["file_sha1"] = hashes ? nlohmann::ordered_json(hashes->sha1) : nullptr;
  json["file_sha256"] = hashes ? nlohmann::ordered_json(hashes->sha256) : nullptr;
}

// A share to three decimals, as every format writes it.
double rounded(double share) {
  return std::round(share * 1000) / 1000;
}

std::string decimal(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", rounded(share));
  return text;
}

// A finding's second opinion: its plausibility and the measures behind it
// (null where the window holds too few hidden bytes to judge, and the
// noise where no pixels of the payload's region are alike but their low
// bits).
void add_opinion(nlohmann::ordered_json& json, const ScanRecord& record) {
  if (!record.opinion) {
    return;
  }
  const SecondOpinion& opinion = *record.opinion;
  const bool judged = opinion.plausibility != Plausibility::undecided;
  json["plausibility"] = plausibility_name(opinion.plausibility);
  json["payload_text"] = judged ? nlohmann::ordered_json(rounded(opinion.payload_text)) : nullptr;
  json["payload_signature"] = opinion.payload_signature.empty()
                                  ? nlohmann::ordered_json(nullptr)
                                  : nlohmann::ordered_json(opinion.payload_signature);
  json["lowbit_noise"] = judged && opinion.lowbit_pairs > 0
                             ? nlohmann::ordered_json(rounded(opinion.lowbit_noise))
                             : nullptr;
  json["lowbit_pairs"] = judged ? nlohmann::ordered_json(opinion.lowbit_pairs) : nullptr;
}

std::string csv_time(const std::optional<FileTime>& time) {
  return time ? iso_time(*time) : std::string();
}

nlohmann::ordered_json json_of(const ScanRecord& record, bool extraction_fields) {
  bool replaced = false;
  nlohmann::ordered_json json;
  json["path"] = valid_utf8(record.path, replaced);
  if (replaced) {
    json["path_base64"] = base64(record.path);
  }
  if (record.verdict == TriageVerdict::error) {
    json["verdict"] = "error";
    json["error"] = record.error;
    add_origin(json, record);
    return json;
  }
  json["size"] = record.size ? nlohmann::ordered_json(*record.size) : nullptr;
  json["signature"] = record.header.signature;
  json["bits_per_pixel"] = record.header.bits_per_pixel;
  json["width"] = record.header.geometry.width;
  json["height"] = record.header.geometry.height;
  json["top_down"] = record.header.geometry.top_down;
  json["pixel_data_offset"] = record.header.geometry.pixel_data_offset;
  json["capacity"] = record.capacity;
  json["length"] = record.length;
  json["detector_verdict"] = detector_verdict_name(record);
  json["verdict"] = verdict_name(record.verdict);
  json["data_hex"] = data_hex(record.data);
  if (record.verdict == TriageVerdict::hidden) {
    json["preview"] = preview_text(record);
    json["preview_missing"] = preview_missing(record);
  }
  if (extraction_fields && record.verdict == TriageVerdict::hidden) {
    const std::optional<Extraction>& extraction = record.extraction;
    json["extracted"] = extraction ? nlohmann::ordered_json(extraction->name) : nullptr;
    json["extracted_bytes"] = extraction ? nlohmann::ordered_json(extraction->bytes) : nullptr;
    json["complete"] = extraction ? nlohmann::ordered_json(extraction->complete) : nullptr;
    json["sha256"] = extraction ? nlohmann::ordered_json(extraction->sha256) : nullptr;
  }
  // A finding whose hidden bytes could not be extracted says why.
  json["error"] = record.error.empty() ? nullptr : nlohmann::ordered_json(record.error);
  add_origin(json, record);
  add_file_facts(json, record);
  add_opinion(json, record);
  return json;
}

std::string format_text(const ScanRecord& record) {
  // A name that holds a mark is quoted, so a live "a.bmp (deleted)" (or
  // "a.bmp (deleted) ") never reads as a deleted "a.bmp".
  const bool like_a_mark = record.path.find(" (deleted)") != std::string::npos ||
                           record.path.find(" (carved)") != std::string::npos;
  std::string line = display_path(record.path, like_a_mark);
  if (record.origin && record.origin->deleted) {
    line += " (deleted)";
  }
  if (record.origin && record.origin->carved) {
    line += " (carved)";
  }
  line += ": ";
  line += verdict_name(record.verdict);
  if (record.verdict == TriageVerdict::error) {
    line += ": " + record.error;
  } else if (record.verdict == TriageVerdict::hidden) {
    if (record.opinion) {
      line += " (" + std::string(plausibility_name(record.opinion->plausibility)) + ")";
    }
    line += ", length " + std::to_string(record.length) + ": \"" + preview_text(record) + '"';
    if (const std::size_t missing = preview_missing(record); missing > 0) {
      line += " (" + std::to_string(missing) + " bytes missing: the file ends first)";
    }
    if (record.extraction) {
      line += ", extracted " + display_path(record.extraction->name) + " (";
      line += std::to_string(record.extraction->bytes) + " bytes, ";
      line += record.extraction->complete ? "complete" : "partial";
      line += ", sha256 " + record.extraction->sha256 + ")";
    } else if (!record.error.empty()) {
      line += ", not extracted: " + record.error;
    }
  }
  return line + TEXT_LINE_END;
}

std::string format_csv(const ScanRecord& record, bool extraction_fields, bool image_fields,
                       bool carve_fields) {
  const bool scanned = record.verdict != TriageVerdict::error;
  const auto number = [scanned](std::uint64_t value) {
    return scanned ? std::to_string(value) : std::string();
  };
  const auto boolean = [scanned](bool value) {
    return scanned ? std::string(value ? "true" : "false") : std::string();
  };
  const std::string fields[] = {
      csv_field(record.path),
      record.size ? std::to_string(*record.size) : std::string(),
      boolean(record.header.signature),
      number(record.header.bits_per_pixel),
      number(record.header.geometry.width),
      number(record.header.geometry.height),
      boolean(record.header.geometry.top_down),
      number(record.header.geometry.pixel_data_offset),
      number(record.capacity),
      number(record.length),
      scanned ? std::string(detector_verdict_name(record)) : std::string(),
      std::string(verdict_name(record.verdict)),
      scanned ? data_hex(record.data) : std::string(),
      record.verdict == TriageVerdict::hidden ? csv_field(preview_text(record)) : std::string(),
      csv_field(record.error),
  };
  std::string row = fields[0];
  for (std::size_t i = 1; i < std::size(fields); ++i) {
    row += ',' + fields[i];
  }
  if (extraction_fields) {
    const std::optional<Extraction>& extraction = record.extraction;
    row += ',' + (extraction ? csv_field(extraction->name) : std::string());
    row += ',' + (extraction ? std::to_string(extraction->bytes) : std::string());
    row +=
        ',' + (extraction ? std::string(extraction->complete ? "true" : "false") : std::string());
    row += ',' + (extraction ? extraction->sha256 : std::string());
  }
  row += ',' + (record.verdict == TriageVerdict::hidden ? std::to_string(preview_missing(record))
                                                        : std::string());
  if (image_fields) {
    const std::optional<ImageOrigin>& origin = record.origin;
    const auto optional_number = [](const std::optional<std::uint64_t>& value) {
      return value ? std::to_string(*value) : std::string();
    };
    row += ',' + (origin ? csv_field(origin->image) : std::string());
    row += ',' + (origin ? optional_number(origin->fs_offset) : std::string());
    row += ',' + (origin ? optional_number(origin->inode) : std::string());
    row += ',' + (origin ? std::string(origin->deleted ? "true" : "false") : std::string());
    row += ',' + (origin && origin->stream ? csv_field(*origin->stream) : std::string());
  }
  if (carve_fields) {
    const bool carved = record.origin && record.origin->carved;
    row += ',' + (carved && record.origin->offset ? std::to_string(*record.origin->offset)
                                                  : std::string());
    row += ',' + std::string(carved ? "true" : "false");
  }
  for (const NamedTime& named : named_times(record.times)) {
    row += ',' + (scanned ? csv_time(named.time) : std::string());
  }
  const FileHashes none{};
  const FileHashes& digests = record.hashes ? *record.hashes : none;
  for (const std::string* digest : {&digests.md5, &digests.sha1, &digests.sha256}) {
    row += ',' + (scanned ? *digest : std::string());
  }
  const std::optional<SecondOpinion>& opinion = record.opinion;
  const bool judged = opinion && opinion->plausibility != Plausibility::undecided;
  row += ',' + (opinion ? std::string(plausibility_name(opinion->plausibility)) : std::string());
  row += ',' + (judged ? decimal(opinion->payload_text) : std::string());
  row += ',' + (opinion ? csv_field(opinion->payload_signature) : std::string());
  row +=
      ',' + (judged && opinion->lowbit_pairs > 0 ? decimal(opinion->lowbit_noise) : std::string());
  row += ',' + (judged ? std::to_string(opinion->lowbit_pairs) : std::string());
  return row + "\r\n";
}

}  // namespace

std::string preview_text(const ScanRecord& record) {
  const std::size_t count =
      std::min<std::size_t>(record.length, DATA_BYTES) - preview_missing(record);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t byte = record.data[i];
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      text += static_cast<char>(byte);
    } else {
      text += "\\x" + hex_text(std::span(&byte, 1));
    }
  }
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

std::string format_record(const ScanRecord& record, OutputFormat format, bool extraction_fields,
                          bool image_fields, bool carve_fields) {
  switch (format) {
    case OutputFormat::jsonl:
      // Valid UTF-8 throughout, so dumping never meets a byte it rejects.
      return json_of(record, extraction_fields)
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
             '\n';
    case OutputFormat::csv:
      return format_csv(record, extraction_fields, image_fields, carve_fields);
    case OutputFormat::text:
      break;
  }
  return format_text(record);
}

}  // namespace vauldry::scan
