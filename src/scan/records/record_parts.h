// The pieces every output format writes records with, straight into the
// caller's buffer: no object tree, no string per field, numbers without
// locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "scan/records/scan_record.h"

namespace vauldry::scan {

void put_number(std::string& out, std::uint64_t value);

// A share to three decimals, as every format writes it.
double rounded(double share);

// A CSV or text share: three decimals.
void put_decimal(std::string& out, double share);

// The first min(length, 32) hidden bytes as preview_text gives them.
void put_preview(std::string& out, const ScanRecord& record);

struct RecordColumns;

// A CSV row of the record, CR LF included (csv_format.cpp).
void put_csv_record(std::string& out, const ScanRecord& record, const RecordColumns& columns);

}  // namespace vauldry::scan
