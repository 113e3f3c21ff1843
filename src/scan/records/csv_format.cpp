// CSV records (RFC 4180, CR LF line ends): one list of columns gives the
// header and every row. The layer columns the scan's sources declare come
// last, so every other column sits where a folder scan has it.
#include <string>
#include <string_view>

#include "scan/records/output_format.h"
#include "scan/records/record_parts.h"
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

// What a CSV column holds.
enum class Field {
  path,
  size,
  signature,
  bits_per_pixel,
  width,
  height,
  top_down,
  pixel_data_offset,
  capacity,
  length,
  detector_verdict,
  verdict,
  data_hex,
  preview,
  error,
  extracted,
  extracted_bytes,
  complete,
  sha256,
  preview_missing,
  time,
  time_zone,
  time_zone_from,
  digest,
  plausibility,
  payload_text,
  payload_signature,
  lowbit_noise,
  lowbit_pairs,
  known,
  payload_repeats,
  lowbit_chance,
  tail_noise,
  tail_pairs,
  layer,
};

struct Column {
  std::string_view name;
  Field field;
  std::size_t which = 0;         // of a time (named_times' order) or a digest (md5, sha1, sha256)
  std::string_view absent = {};  // a layer column's cell where the record has no such fact
};

// The columns every scan has, and those --extract adds after `error`.
constexpr Column LEADING_COLUMNS[] = {
    {"path", Field::path},
    {"size", Field::size},
    {"signature", Field::signature},
    {"bits_per_pixel", Field::bits_per_pixel},
    {"width", Field::width},
    {"height", Field::height},
    {"top_down", Field::top_down},
    {"pixel_data_offset", Field::pixel_data_offset},
    {"capacity", Field::capacity},
    {"length", Field::length},
    {"detector_verdict", Field::detector_verdict},
    {"verdict", Field::verdict},
    {"data_hex", Field::data_hex},
    {"preview", Field::preview},
    {"error", Field::error},
};
constexpr Column EXTRACTION_COLUMNS[] = {
    {"extracted", Field::extracted},
    {"extracted_bytes", Field::extracted_bytes},
    {"complete", Field::complete},
    {"sha256", Field::sha256},
};
constexpr Column FILE_FACT_COLUMNS[] = {
    {"preview_missing", Field::preview_missing},
    {"mtime", Field::time, 0},
    {"atime", Field::time, 1},
    {"ctime", Field::time, 2},
    {"crtime", Field::time, 3},
    {"time_zone", Field::time_zone},
    {"time_zone_from", Field::time_zone_from},
    {"file_md5", Field::digest, 0},
    {"file_sha1", Field::digest, 1},
    {"file_sha256", Field::digest, 2},
    {"plausibility", Field::plausibility},
    {"payload_text", Field::payload_text},
    {"payload_signature", Field::payload_signature},
    {"lowbit_noise", Field::lowbit_noise},
    {"lowbit_pairs", Field::lowbit_pairs},
    // Columns added later go here, after those before them and before the
    // layer columns, so no column of an older scan moves but the layers'.
    {"known", Field::known},
    {"payload_repeats", Field::payload_repeats},
    {"lowbit_chance", Field::lowbit_chance},
    {"tail_noise", Field::tail_noise},
    {"tail_pairs", Field::tail_pairs},
};

// Every CSV column of a scan with these columns, in order: the one list the
// header and each row are written from. The layer columns come last, so
// every other column sits where a folder scan has it.
template <typename Visit>
void for_each_column(const RecordColumns& columns, Visit visit) {
  for (const Column& column : LEADING_COLUMNS) {
    visit(column);
  }
  if (columns.extraction) {
    for (const Column& column : EXTRACTION_COLUMNS) {
      visit(column);
    }
  }
  for (const Column& column : FILE_FACT_COLUMNS) {
    visit(column);
  }
  for (const LayerColumn& layer : columns.layers) {
    visit(Column{layer.key, Field::layer, 0, layer.absent});
  }
}

// A layer column's cell: the record's innermost fact of that key.
void put_layer_cell(std::string& out, const ScanRecord& record, const Column& column) {
  const LayerFact* fact = find_fact(record.layers, column.name);
  if (fact == nullptr) {
    out.append(column.absent);
    return;
  }
  switch (fact->type) {
    case FactType::none:
      break;
    case FactType::number:
      put_number(out, fact->number);
      break;
    case FactType::flag:
      out += fact->flag ? "true" : "false";
      break;
    case FactType::text:
    case FactType::path:
      put_csv_field(out, fact->text);
      break;
  }
}

void put_opinion_cell(std::string& out, const ScanRecord& record, Field field) {
  const std::optional<SecondOpinion>& opinion = record.opinion;
  if (!opinion) {
    return;
  }
  const bool judged = opinion->plausibility != Plausibility::undecided;
  switch (field) {
    case Field::plausibility:
      out.append(plausibility_name(opinion->plausibility));
      break;
    case Field::payload_text:
      if (judged) {
        put_decimal(out, opinion->payload_text);
      }
      break;
    case Field::payload_signature:
      put_csv_field(out, opinion->payload_signature);
      break;
    case Field::lowbit_noise:
      if (judged && opinion->lowbit_pairs > 0) {
        put_decimal(out, opinion->lowbit_noise);
      }
      break;
    case Field::payload_repeats:
      if (judged) {
        put_decimal(out, opinion->payload_repeats);
      }
      break;
    case Field::lowbit_chance:
      if (judged && opinion->lowbit_pairs > 0) {
        put_decimal(out, opinion->lowbit_chance);
      }
      break;
    case Field::tail_noise:
      if (judged && opinion->tail_noise && opinion->tail_pairs > 0) {
        put_decimal(out, *opinion->tail_noise);
      }
      break;
    case Field::tail_pairs:
      if (judged && opinion->tail_noise) {
        put_number(out, static_cast<std::uint64_t>(opinion->tail_pairs));
      }
      break;
    default:
      if (judged) {
        put_number(out, static_cast<std::uint64_t>(opinion->lowbit_pairs));
      }
  }
}

// One cell; a record with an error has only its path, error, size, the
// extraction's and the layers' cells.
void put_csv_cell(std::string& out, const ScanRecord& record, const Column& column,
                  const FatZone& fat_zone) {
  const bool scanned = record.verdict != TriageVerdict::error;
  const HeaderFacts& header = record.header;
  const std::optional<Extraction>& extraction = record.extraction;
  const auto number = [&](std::uint64_t value) {
    if (scanned) {
      put_number(out, value);
    }
  };
  const auto boolean = [&](bool value) {
    if (scanned) {
      out += value ? "true" : "false";
    }
  };
  switch (column.field) {
    case Field::path:
      return put_csv_field(out, record.path);
    case Field::size:
      return record.size ? put_number(out, *record.size) : void();
    case Field::signature:
      return boolean(header.signature);
    case Field::bits_per_pixel:
      return number(header.bits_per_pixel);
    case Field::width:
      return number(header.geometry.width);
    case Field::height:
      return number(header.geometry.height);
    case Field::top_down:
      return boolean(header.geometry.top_down);
    case Field::pixel_data_offset:
      return number(static_cast<std::uint64_t>(header.geometry.pixel_data_offset));
    case Field::capacity:
      return number(static_cast<std::uint64_t>(record.capacity));
    case Field::length:
      return number(static_cast<std::uint64_t>(record.length));
    case Field::detector_verdict:
      return scanned ? out.append(detector_verdict_name(record)), void() : void();
    case Field::verdict:
      out.append(verdict_name(record.verdict));
      return;
    case Field::data_hex:
      return scanned ? append_hex_text(out, record.data) : void();
    case Field::preview:
      if (record.verdict == TriageVerdict::hidden) {
        std::string preview;
        put_preview(preview, record);
        put_csv_field(out, preview);
      }
      return;
    case Field::error:
      return put_csv_field(out, record.error);
    case Field::extracted:
      return extraction ? put_csv_field(out, extraction->name) : void();
    case Field::extracted_bytes:
      return extraction ? put_number(out, extraction->bytes) : void();
    case Field::complete:
      return extraction ? out.append(extraction->complete ? "true" : "false"), void() : void();
    case Field::sha256:
      return extraction ? out.append(extraction->sha256), void() : void();
    case Field::preview_missing:
      if (record.verdict == TriageVerdict::hidden) {
        put_number(out, static_cast<std::uint64_t>(preview_missing(record)));
      }
      return;
    case Field::time:
      if (const auto& time = named_times(record.times)[column.which].time; scanned && time) {
        append_iso_time(out, *time);
      }
      return;
    case Field::time_zone:
      if (scanned) {
        put_csv_field(out, time_zone_said(record.times, fat_zone).name);
      }
      return;
    case Field::time_zone_from:
      if (scanned) {
        put_csv_field(out, time_zone_said(record.times, fat_zone).from);
      }
      return;
    case Field::digest:
      if (scanned && record.hashes) {
        const std::string* digests[] = {&record.hashes->md5, &record.hashes->sha1,
                                        &record.hashes->sha256};
        out += *digests[column.which];
      }
      return;
    case Field::known:
      return scanned ? put_csv_field(out, record.known) : void();
    case Field::layer:
      return put_layer_cell(out, record, column);
    default:
      return put_opinion_cell(out, record, column.field);
  }
}

}  // namespace

void put_csv_record(std::string& out, const ScanRecord& record, const RecordColumns& columns) {
  bool first = true;
  for_each_column(columns, [&](const Column& column) {
    if (!first) {
      out += ',';
    }
    first = false;
    put_csv_cell(out, record, column, columns.fat_zone);
  });
  out += "\r\n";
}

std::string format_preamble(OutputFormat format, const RecordColumns& columns) {
  if (format != OutputFormat::csv) {
    return {};
  }
  std::string header;
  for_each_column(columns, [&header](const Column& column) {
    if (!header.empty()) {
      header += ',';
    }
    header.append(column.name);
  });
  return header + "\r\n";
}

}  // namespace vauldry::scan
