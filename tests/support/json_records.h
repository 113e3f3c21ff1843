// The scanner's JSON Lines output as records, one per line.
#pragma once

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

}  // namespace vauldry::test
