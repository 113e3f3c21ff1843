// The scanner's JSON Lines output as records, one per line; its CSV rows
// without the file facts that end them.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/report_text.h"

namespace vauldry::test {

inline std::vector<nlohmann::json> json_records(const std::string& jsonl) {
  std::vector<nlohmann::json> parsed;
  for (const std::string& line : split_lines(jsonl)) {
    parsed.push_back(nlohmann::json::parse(line));
  }
  return parsed;
}

// The records by their paths.
inline std::map<std::string, nlohmann::json> records_by_path(const std::string& jsonl) {
  std::map<std::string, nlohmann::json> records;
  for (const nlohmann::json& record : json_records(jsonl)) {
    records[record["path"].get<std::string>()] = record;
  }
  return records;
}

// A CSV row (or header) without its last twenty-eight cells: the file's
// times, their zone and digests, a finding's second opinion, its known set,
// the opinion's comparison and the member columns, which never hold a comma for a file that is no
// member.
inline std::string without_file_facts(std::string row) {
  for (int i = 0; i < 28; ++i) {
    row.erase(row.rfind(','));
  }
  return row;
}

// A CSV row's cells, split at every comma: for rows none of whose cells
// holds one (quoted cells are not read as such).
inline std::vector<std::string> csv_cells(const std::string& row) {
  std::vector<std::string> cells;
  std::size_t at = 0;
  for (std::size_t comma; (comma = row.find(',', at)) != std::string::npos; at = comma + 1) {
    cells.push_back(row.substr(at, comma - at));
  }
  cells.push_back(row.substr(at));
  return cells;
}

}  // namespace vauldry::test
